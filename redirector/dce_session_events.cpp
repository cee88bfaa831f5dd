// What the session does with its connection's events: the start, the
// outcome of each attempt, the failure report or the reconnection with its
// randomised back-off.
//
// A failure or an end is logged with the party it concerns (the address
// that failed, the server or the caller that ended it), followed by what
// comes next: "Connect failed, will retry in N ms", or a "Next: " line when
// no retry follows. A scheduled retry also shows in the port's status.
#include <cstdio>

#include "chain/ssl_security.h"
#include "core/kernel_utils.h"
#include "core/registry_settings.h"
#include "platform/ke/ke.h"
#include "redirector/dce_redirector.h"
#include "serial/connection_status.h"
#include "serial/virtual_uart.h"

const char* DCERedirector::GetPortName() { return uart_ != nullptr ? uart_->PortName() : ""; }

void DCERedirector::EngineReady(bool ready) {
  SetModemStatus(ready ? static_cast<ULONG>(LINE_ENGINE_READY) : 0u, LINE_ENGINE_READY);
}

void DCERedirector::ReportState(ULONG state) {
  if (status_ != nullptr) status_->SetState(state);
}

void DCERedirector::ConnectionLost(int result) {
  linkShown_ = false;
  if (status_ != nullptr) status_->MarkDisconnected(static_cast<ULONG>(result));
}

void DCERedirector::SetNote(const char* text) {
  if (status_ != nullptr) status_->SetNote(text);
}

void DCERedirector::ReportCommErrors(ULONG errors) {
  if (channel_ != nullptr) channel_->ReportCommErrors(errors);
}

void DCERedirector::ComPortControlNegotiated(bool negotiated) {
  if (negotiated && uart_ != nullptr) uart_->TransmitChannel().EnablePacing(true);
  if (status_ != nullptr) status_->SetComPortControl(negotiated);
}

void DCERedirector::SessionConnected(int result, SocketAddress address) {
  ProxyRoute route;
  bool proxied = result == 0 && connection_.Pipe()->GetProxyRoute(&route);
  if (result == 0) {
    ULONG a = connection_.GetRemoteAddress();
    if (proxied) {
      std::snprintf(peerText_, sizeof peerText_, "%s through %s", route.server, route.proxy);
    } else {
      std::snprintf(peerText_, sizeof peerText_, "%lu.%lu.%lu.%lu:%lu", static_cast<unsigned long>(a >> 24),
                    static_cast<unsigned long>((a >> 16) & 0xFF), static_cast<unsigned long>((a >> 8) & 0xFF),
                    static_cast<unsigned long>(a & 0xFF), static_cast<unsigned long>(connection_.RemotePort()));
    }
  }
  if (status_ != nullptr) {
    SSLSecurity* security = connection_.Pipe()->GetSecurity();
    if (security != nullptr) {
      status_->SetCipher(static_cast<ULONG>(security->LastCipherStrength()), security->LastCipher());
    } else {
      status_->SetCipher(0, nullptr);
    }
    // Through a proxy the remote is the server at the tunnel's far end, and
    // the note names both it and the proxy.
    if (proxied && route.address.address != 0) address = route.address;
    status_->SetConnectResult(static_cast<ULONG>(result), &address);
    if (proxied) status_->SetNote(peerText_);
  }
  if (result != 0) return;
  linkShown_ = true;
  peerIsCaller_ = connection_.Pipe()->IsInbound();
  LogLine(peerIsCaller_ ? "Incoming connection from %s" : "Connected to %s", peerText_);
}

void DCERedirector::SessionStarted(ULONG, ULONG, ULONG) {
  framing_ = false;
  CancelReconnect();
  ArmTimer(&latencyTimer_, latency_);
  if (status_ != nullptr) status_->MarkConnected();
}

ULONG DCERedirector::LinesEmulated(LONG type) const {
  ULONG lines = 0;
  if (dsrType_ == type) lines |= LINE_DSR;
  if (dcdType_ == type) lines |= LINE_CD;
  if (ctsType_ == type) lines |= LINE_CTS;
  return lines;
}

void DCERedirector::SessionNegotiated() {
  ULONG track = LinesEmulated(EMULATE_TRACK);
  if (track != 0) SetModemStatus(track, track);
  if (status_ != nullptr) status_->MarkConnected();
  if (channel_ != nullptr && uart_ != nullptr) uart_->ReportConnectionStatus(channel_, CONNECTION_NEGOTIATED);
  firstAttempt_ = false;
  negotiated_ = true;
  EnableNetworkNotify();
  ScheduleDrain(0);
}

const char* DCERedirector::EndText(char* buffer, ULONG size) const {
  if (endReason_[0] != '\0') return endReason_;
  if (peerText_[0] == '\0') return "";
  std::snprintf(buffer, size, peerIsCaller_ ? "Connection closed by the caller %s" : "Connection closed by the server %s",
                peerText_);
  return buffer;
}

void DCERedirector::SessionClosed(ULONG status, ULONG closeCode, const char* text) {
  // A connection that ends without a reason of its own ended by the host's
  // doing (its reason was noted first) or the server's.
  char end[kPeerTextSize + 40];
  if (text == nullptr || text[0] == '\0') {
    if (incomingPort_ > 0 && endReason_[0] == '\0') Log("Connection closed by remote server");
    text = EndText(end, sizeof end);
  }
  if (text[0] != '\0') {
    Log(text);
    failureLogged_ = true;
  }
  ULONG track = LinesEmulated(EMULATE_TRACK);
  if (track != 0) SetModemStatus(0, track);
  if (status_ != nullptr) {
    // Nothing of the session outlives it in the status: a connection that
    // this side ended (no loss was reported for it) is down too.
    status_->SetComPortControl(false);
    if (linkShown_) status_->MarkDisconnected(0);
    if (peerText_[0] != '\0') status_->SetNote(nullptr);
    status_->SetClosed(closeCode, text);
  }
  linkShown_ = false;
  peerText_[0] = '\0';
  peerIsCaller_ = false;
  SessionFailed(status);
}

void DCERedirector::ListenOnIncomingPort() {
  bool ok = connection_.SetListenPort(incomingPort_);
  LogLine(ok ? "Listening on TCP port %lu" : "Unable to listen on TCP port %lu", static_cast<unsigned long>(incomingPort_));
}

void DCERedirector::LogNextStep() {
  if (removed_ || (closing_ && uart_ == nullptr)) return;  // the port itself is going
  if (outbound_) {
    Log("Next: the port dials again when it is next opened");
  } else if (incomingPort_ > 0 && !closing_) {
    LogLine("Next: the port waits for the next call on TCP port %lu", static_cast<unsigned long>(incomingPort_));
  } else if (incomingPort_ > 0) {
    Log("Next: the port listens again when it is next opened");
  }
}

void DCERedirector::ShowRetry(ULONG delay) {
  if (status_ == nullptr) return;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  char due[24];
  std::snprintf(due, sizeof due, "%llu", static_cast<unsigned long long>(now.QuadPart / 10000) + delay);
  status_->SetDetails(CONNECTION_DETAIL_RETRY, due, delay, nullptr);
}

void DCERedirector::CancelReconnect() {
  if (reconnectTimer_ == nullptr) return;
  CancelTimer(&reconnectTimer_);
  if (status_ != nullptr) status_->SetDetails(0, nullptr, 0, nullptr);
}

void DCERedirector::SessionFailed(ULONG status) {
  FlushTX();
  negotiated_ = false;
  // A connection's end runs this twice: what follows is said once.
  const bool tell = failureLogged_;
  failureLogged_ = false;
  if (!closing_) {
    bool deferred = uart_ != nullptr ? uart_->CheckDeferredPortOpen() : true;
    ULONG reported = firstAttempt_ ? status : SERVER_CONNECTION_DROPPED;
    bool pulse = false, framing = false;
    if (deferred || !autoReconnect_) {
      // Said before the port's report, which an open held for it may trace.
      if (tell) LogNextStep();
      if (channel_ != nullptr && uart_ != nullptr) uart_->ReportConnectionStatus(channel_, reported);
      if (!deferred) pulse = framing = incomingPort_ == 0;
    } else {
      if (reconnectTimer_ == nullptr) {
        ULONG delay = reconnecting_ ? backoff_ : kFirstRetry;
        ULONG n = ScheduleReconnect(delay);
        LogLine("Connect failed, will retry in %lu ms", static_cast<unsigned long>(n));
        ShowRetry(n);
        reconnecting_ = true;
        CancelTimer(&latencyTimer_);
      }
      framing = incomingPort_ == 0;
    }
    if (pulse) {
      pulseState_ = 1;
      ArmTimer(&pulseTimer_, kPulseTime);
    }
    if (framing) {
      framing_ = true;
      ArmTimer(&framingTimer_, kFramingInterval);
    }
    if (incomingPort_ > 0 && connection_.ListenPort() == 0) ListenOnIncomingPort();
    DrainToPort();
  } else if (tell) {
    LogNextStep();
  }
  firstAttempt_ = false;
  if (status_ != nullptr) status_->Reset();
}

ULONG DCERedirector::ScheduleReconnect(ULONG ms) {
  ULONG delay = ms < maxReconnectDelay_ ? ms : maxReconnectDelay_;
  ArmTimer(&reconnectTimer_, delay);
  return delay;
}

void DCERedirector::DialServers() {
  // The status shows the new attempt alone, not the last one's result.
  if (status_ != nullptr) {
    status_->Begin(nullptr);
    status_->SetState(LINK_DIALLING);
  }
  linkShown_ = false;
  peerText_[0] = '\0';
  if (connection_.Dial(text_)) return;
  // The list names no usable server (a bad bracket, port 0).
  Log(ConnectionStatusText(SERVER_PORT_INVALID));
  firstAttempt_ = true;
  SessionFailed(SERVER_PORT_INVALID);
}

void DCERedirector::OnStartTimer() {
  if (incomingPort_ == 0) connection_.SetListenPort(0);
  if (outbound_) {
    firstAttempt_ = true;
    DialServers();
  } else if (incomingPort_ > 0) {
    ListenOnIncomingPort();
  }
}

void DCERedirector::OnReconnectTimer() {
  if (!ReadServerList()) {
    Log("No server specified");
    autoReconnect_ = 0;
    firstAttempt_ = true;
    SessionFailed(SERVER_HOSTNAME_INVALID);
    return;
  }
  Lock();
  if (backoff_ == 0) {
    backoff_ = kFirstBackoff;
  } else {
    backoff_ *= 2;
    if (backoff_ > 8) {
      ULONG r = 0;
      GetRandomBytes(&r, sizeof(r));
      backoff_ -= r % (backoff_ / 8);
    }
  }
  if (backoff_ > maxReconnectDelay_) backoff_ = maxReconnectDelay_;
  Unlock();
  DialServers();
}

ULONG DCERedirector::timeoutExpired(TimerSlot* handle, ULONG cookie) {
  Lock();
  if (handle == startTimer_) {
    startTimer_ = nullptr;
    OnStartTimer();
  } else if (handle == reconnectTimer_) {
    reconnectTimer_ = nullptr;
    OnReconnectTimer();
  } else if (handle == latencyTimer_) {
    latencyTimer_ = nullptr;
    backoff_ = 0;
    reconnecting_ = false;
  } else if (handle == dtrTimer_) {
    dtrTimer_ = nullptr;
    OnDTRTimer();
  } else if (handle == pulseTimer_) {
    pulseTimer_ = nullptr;
    OnPulseTimer();
  } else if (handle == framingTimer_) {
    framingTimer_ = nullptr;
    if (framing_) {
      if (channel_ != nullptr) channel_->ReportCommErrors(CE_FRAME);
      ArmTimer(&framingTimer_, kFramingInterval);
    }
  } else if (handle == breakTimer_) {
    breakTimer_ = nullptr;
    SetModemStatus(0, LINE_BREAK);
  } else {
    Redirector::timeoutExpired(handle, cookie);
  }
  Unlock();
  return 0;
}

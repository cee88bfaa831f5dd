#include "redirector/telnet_connection.h"

#include "chain/ssl_security.h"
#include "redirector/listen_registry.h"

TelnetConnection::TelnetConnection(ConnectionOwner* owner, SocketFactory* factory, TimerTable* table,
                                   MutexHolder* lock)
    : ServerConnection(owner, table, lock) {
  pipe_ = new TelnetPipe(this, factory, table, lock);
  terminalSpeed_ = new TerminalSpeedOption(pipe_);
  terminalType_ = new TerminalTypeOption(pipe_);
  terminalSpeed_->SetSpeed(baud_);
  unregisterAtReset_ = true;
}

TelnetConnection::~TelnetConnection() {
  if (timerTable != nullptr) {
    timerTable->CancelTimer(&connectResultTimer_);
    timerTable->CancelTimer(&stateReportTimer_);
    timerTable->CancelTimer(&retryTimer_);
  }
  // The listen port must not keep a socket that is about to go.
  deferredListen_ = false;
  listenRegistry->Register(pipe_->GetTransportSocket(), 0);
  delete terminalType_;
  delete terminalSpeed_;
  delete pipe_;
}

// ---- timers -------------------------------------------------------------------------

ULONG TelnetConnection::timeoutExpired(TimerSlot* handle, ULONG cookie) {
  Lock();
  if (handle == connectResultTimer_) {
    connectResultTimer_ = nullptr;
    HandleConnectResult(static_cast<int>(cookie));
  } else if (handle == stateReportTimer_) {
    stateReportTimer_ = nullptr;
    owner_->ReportState(LINK_CONNECTED);
  } else if (handle == retryTimer_) {
    HandleBaseTimer(handle);
    if (state_ != LINK_RETRYING && state_ != LINK_CONNECTED) {
      pipe_->Close();
      ApplyDeferredListen();
    }
  } else {
    HandleBaseTimer(handle);
  }
  Unlock();
  return 0;
}

void TelnetConnection::HandleConnectResult(int result) {
  owner_->SessionConnected(result, remote_);
  if (result != 0) {
    ULONG status = 0, code = 0;
    char text[kStatusTextSize];
    MapConnectError(result, &status, &code, text, sizeof(text));
    state_ = LINK_IDLE;
    owner_->SessionClosed(status, code, text);
    owner_->SessionConnected(result, remote_);
    ApplyDeferredListen();
    return;
  }
  if (listening_) {
    StartRetry();
  } else {
    OnConnected(remote_, static_cast<USHORT>(remotePort_));
  }
}

// ---- pipe events ------------------------------------------------------------------------

int TelnetConnection::ReadyToSend() {
  owner_->RequestDrain();
  return 0;
}

int TelnetConnection::ReadyToReceive() {
  owner_->DataReceived();
  return 0;
}

int TelnetConnection::announceDebug(const char* text) {
  owner_->Log(text);
  return 0;
}

int TelnetConnection::ConnectionOpened(int status, const SocketAddress* address, USHORT port) {
  if (status == 0) {
    if (address != nullptr) remote_ = *address;
    remotePort_ = port;
    if (TelnetOnFor(port)) {
      pipe_->EnableTelnet(true);
    } else {
      pipe_->SetTransparent();
    }
    pipe_->ReceiveNotify(true, true);
  } else {
    remote_ = SocketAddress{};
    remotePort_ = 0;
  }
  if (timerTable != nullptr) {
    timerTable->SetTimer(this, &connectResultTimer_, 0, static_cast<ULONG>(status));
    WakeTimerThread(this);
  }
  return 0;
}

int TelnetConnection::ConnectionClosed(int status) {
  if (timerTable != nullptr) timerTable->CancelTimer(&stateReportTimer_);
  if (state_ == LINK_IDLE) {
    closeReason_ = nullptr;  // no end to report it with
    return 0;
  }
  if (connectResultTimer_ != nullptr) {
    // The connect result has not been handled yet: handle it first, with the
    // result it carries.
    TimerSlot* pending = connectResultTimer_;
    timeoutExpired(pending, pending->cookie);
    if (timerTable != nullptr) timerTable->CancelTimer(&pending);
  }
  owner_->ConnectionLost(status);
  OnDisconnected(status, 0);
  return 0;
}

// ---- connection set-up and end ---------------------------------------------------------

void TelnetConnection::OnConnected(const SocketAddress& remote, USHORT port) {
  if (routeFlag_ && remote.address != 0) AddRoute();
  owner_->SessionConnected(0, remote_);
  pipe_->SetNagle(nagle_ != 0);
  NegotiateOptions(remote, port);
  owner_->SessionStarted(1, baud_, baud_);
  owner_->SessionDetail1(0);
  owner_->SessionDetail2(0);
  SetState(LINK_CONNECTED);
  owner_->SessionNegotiated();
  if (timerTable != nullptr) {
    timerTable->SetTimer(this, &stateReportTimer_, kStateReportDelay, 0);
    WakeTimerThread(this);
  }
  pipe_->ReceiveNotify(true, true);
}

void TelnetConnection::NegotiateOptions(const SocketAddress&, USHORT port) {
  if (!TelnetOnFor(port)) return;
  pipe_->Hold();
  pipe_->RequestWill(telnet::OPT_TERMINAL_TYPE);
  pipe_->RequestWill(telnet::OPT_TERMINAL_SPEED);
  pipe_->RequestDo(telnet::OPT_SGA);
  pipe_->RequestWill(telnet::OPT_SGA);
  if (echoFlags_ & 1) {
    pipe_->RequestDo(telnet::OPT_ECHO);
  } else {
    pipe_->RequestDont(telnet::OPT_ECHO);
  }
  if (echoFlags_ & 2) {
    pipe_->RequestWill(telnet::OPT_ECHO);
  } else {
    pipe_->RequestWont(telnet::OPT_ECHO);
  }
  if (binaryMode_ == BINARY_ON || (binaryMode_ == BINARY_8_DATA_BITS && dataBits_ == 8)) {
    pipe_->RequestDo(telnet::OPT_BINARY);
    pipe_->RequestWill(telnet::OPT_BINARY);
  } else {
    pipe_->RequestDont(telnet::OPT_BINARY);
    pipe_->RequestWont(telnet::OPT_BINARY);
  }
  pipe_->ReleaseHold();
}

bool TelnetConnection::AcceptConnection() {
  if (state_ != LINK_RETRYING) return false;
  OnConnected(remote_, static_cast<USHORT>(remotePort_));
  return true;
}

bool TelnetConnection::Disconnect() {
  CloseAndReport(0, 0);
  return true;
}

void TelnetConnection::CloseAndReport(int result, ULONG status) {
  if (state_ != LINK_RETRYING) state_ = LINK_IDLE;
  if (pipe_->IsConnected() || pipe_->IsConnecting()) {
    pipe_->Close();
    if (connectResultTimer_ != nullptr) {
      timerTable->CancelTimer(&connectResultTimer_);
      closeReason_ = nullptr;
    } else {
      OnDisconnected(result, status);
    }
  } else {
    closeReason_ = nullptr;
    RefreshListen();
  }
}

void TelnetConnection::OnDisconnected(int result, ULONG status) {
  const char* reason = closeReason_;
  closeReason_ = nullptr;
  // The transport gave up on a connection whose data the server no longer
  // acknowledged (its user time-out): that is the host's doing too.
  if (reason == nullptr && result == SOCKERR_NETWORK && pipe_->GetLastError() == kWinsockTimedOut)
    reason = kClosedNotTaking;
  SetState(LINK_IDLE);
  owner_->SessionClosed(status, 0, reason != nullptr ? reason : "");
  owner_->SessionFailed(status);
  if (timerTable != nullptr) timerTable->CancelTimer(&stateReportTimer_);
  RemoveRoute();
  remote_.address = 0;
  ApplyDeferredListen();
  listening_ = listenPort_ != 0;
}

// ---- data ---------------------------------------------------------------------------

int TelnetConnection::Send(const void* bytes, USHORT length) {
  return state_ == LINK_CONNECTED ? pipe_->Send(bytes, length) : 0;
}

int TelnetConnection::Receive(void* buffer, USHORT length) {
  return state_ == LINK_CONNECTED ? pipe_->Receive(buffer, length) : 0;
}

void TelnetConnection::SendBreak(bool on) {
  if (on && breakCommand_ != 0 && pipe_->IsConnected()) pipe_->SendCommand(breakCommand_);
}

// ---- settings -------------------------------------------------------------------------

bool TelnetConnection::SetTelnetMode(ULONG mode) {
  if (mode > TELNET_ON_PORT_23) return false;
  telnetMode_ = mode;
  if (pipe_->IsConnected()) {
    if (mode == TELNET_OFF) {
      pipe_->SetTransparent();
    } else if (mode == TELNET_ON || pipe_->GetRemotePort() == 23) {
      pipe_->EnableTelnet(true);
    } else {
      pipe_->SetTransparent();
    }
  }
  return true;
}

bool TelnetConnection::SetBinaryMode(ULONG mode) {
  if (mode > BINARY_8_DATA_BITS) return false;
  if (pipe_->IsConnected() && mode != binaryMode_) {
    ULONG old = binaryMode_;
    bool eight = dataBits_ == 8;
    int change = 0;  // 1 on, -1 off
    if (mode == BINARY_OFF) {
      if (old == BINARY_ON || (old == BINARY_8_DATA_BITS && eight)) change = -1;
    } else if (mode == BINARY_ON) {
      if (old == BINARY_OFF || (old == BINARY_8_DATA_BITS && !eight)) change = 1;
    } else {
      if (eight && old == BINARY_OFF) change = 1;
      if (!eight && old == BINARY_ON) change = -1;
    }
    if (change > 0) {
      pipe_->RequestDo(telnet::OPT_BINARY);
      pipe_->RequestWill(telnet::OPT_BINARY);
    } else if (change < 0) {
      pipe_->RequestDont(telnet::OPT_BINARY);
      pipe_->RequestWont(telnet::OPT_BINARY);
    }
  }
  binaryMode_ = mode;
  return true;
}

void TelnetConnection::SetLineControl(ULONG dataBits, ULONG parity, ULONG stopCode) {
  bool changed = dataBits != dataBits_;
  ServerConnection::SetLineControl(dataBits, parity, stopCode);
  if (pipe_->IsConnected() && changed && binaryMode_ == BINARY_8_DATA_BITS) {
    if (dataBits >= 8) {
      pipe_->RequestDo(telnet::OPT_BINARY);
      pipe_->RequestWill(telnet::OPT_BINARY);
    } else {
      pipe_->RequestDont(telnet::OPT_BINARY);
      pipe_->RequestWont(telnet::OPT_BINARY);
    }
  }
}

void TelnetConnection::SetBaudRate(ULONG baud) {
  bool changed = baud != baud_;
  baud_ = baud;
  if (changed) terminalSpeed_->SetSpeed(baud);
}

bool TelnetConnection::SetCRMode(ULONG mode) {
  if (mode > 3) return false;
  crMode_ = mode;
  pipe_->SetCRMode(mode);
  return true;
}

bool TelnetConnection::SetNagle(ULONG value) {
  if (value > 1) return false;
  nagle_ = value;
  return true;
}

bool TelnetConnection::Reset() {
  if (!ServerConnection::Reset()) return false;
  listening_ = false;
  terminalType_->Clear();
  telnetMode_ = TELNET_ON_PORT_23;
  binaryMode_ = BINARY_OFF;
  echoFlags_ = 1;
  crMode_ = 3;
  breakCommand_ = telnet::BRK;
  listenPort_ = 0;
  defaultServerPort_ = 23;
  nagle_ = 1;
  routeFlag_ = 0;
  if (unregisterAtReset_) RegisterListen(0);
  ReloadSecurity();
  return true;
}

void TelnetConnection::ReloadSecurity() {
  // The port's own TLS settings (its key, then the global one); what a
  // caller fixed explicitly stays.
  SSLSecurity* security = pipe_->GetSecurity();
  if (security != nullptr) security->Reset(owner_->GetPortName(), false);
}

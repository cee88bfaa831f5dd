#include "redirector/cpc_connection.h"

#include <cstring>

#include "core/registry_settings.h"
#include "core/secure_wipe.h"
#include "core/tick.h"
#include "serial/connection_status.h"
#include "serial/uart_client.h"

CPCConnection::CPCConnection(ConnectionOwner* owner, SocketFactory* factory, TimerTable* table, MutexHolder* lock)
    : TelnetConnection(owner, factory, table, lock), comPort_(pipe_, this) {
  unregisterAtReset_ = false;
  SecureWipe(answer_, sizeof(answer_));
}

CPCConnection::~CPCConnection() {
  CancelSessionTimers();
  FreeMatchers();
  WipeCredentials();
}

void CPCConnection::CancelSessionTimers() {
  if (timerTable == nullptr) return;
  timerTable->CancelTimer(&negotiationTimer_);
  timerTable->CancelTimer(&terminatorTimer_);
  timerTable->CancelTimer(&loginDoneTimer_);
  timerTable->CancelTimer(&keepAliveTimer_);
  timerTable->CancelTimer(&keepAliveWatchTimer_);
}

bool CPCConnection::Reset() {
  TelnetConnection::Reset();
  CancelSessionTimers();
  crMode_ = 0;
  ULONG route = 1, reportCts = 0;
  ReadGlobalDword("UpdateRouteTable", &route, 1);
  routeFlag_ = route != 0;
  ReadGlobalDword("ReportCTS", &reportCts, 0);
  comPort_.SetReportCTS(reportCts != 0);
  ReadGlobalDword("Ignore2217Negotiation", &ignore2217_, 0);
  ReadGlobalDword("CPCKeepAliveTimer", &keepAlive_, 60000);
  // An interval of 0 would re-arm the timer at once for ever.
  if (keepAlive_ < kMinKeepAlive) keepAlive_ = kMinKeepAlive;
  ReadGlobalDword("CPCKeepAliveWatch", &keepAliveWatch_, 0);
  userPrompts_ = 0;
  answers_ = 0;
  loginEnabled_ = false;
  loggingIn_ = false;
  inbound_ = false;
  WipeCredentials();
  terminator_[0] = '\n';
  terminator_[1] = '\0';
  lastActivity_ = 0;
  FreeMatchers();
  resolved_ = false;
  return true;
}

// ---- connection set-up ---------------------------------------------------------------

char* CPCConnection::ParseServerAddress(char* text, ULONG* port) {
  char* bracket = text;
  while (*bracket != '\0' && *bracket != '[' && *bracket != '(') ++bracket;
  if (*bracket == '\0') {
    // A host list for the failover layer; only the trailing separators go.
    char* end = bracket;
    while (end > text && (end[-1] == ',' || end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
      *--end = '\0';
    return text;
  }
  char opener = *bracket;
  char closer = opener == '[' ? ']' : ')';
  *bracket = '\0';
  char* p = bracket + 1;
  ULONG value = 0;
  bool digits = false;
  while (*p >= '0' && *p <= '9') {
    digits = true;
    if (value <= 65535) value = value * 10 + static_cast<ULONG>(*p - '0');
    ++p;
  }
  while (*p == ' ' || *p == '\t') ++p;
  // A port outside 1 to 65535 names no server.
  if (*p != closer || !digits || value == 0 || value > 65535) return nullptr;
  if (p[1] == ';') p[1] = '\0';
  *port = value;
  return text;
}

void CPCConnection::OnConnected(const SocketAddress& remote, USHORT port) {
  if (routeFlag_) AddRoute();
  resolved_ = false;
  pipe_->SetNagle(nagle_ != 0);
  NegotiateOptions(remote, port);
  pipe_->SetSendBufferSize(1024);
  pipe_->SetKeepAlive(true);

  answerLength_ = 0;
  // Prompts are answered only to the servers this port dials: a caller on
  // the incoming port never hears the credentials.
  bool userReady = loginPrompts_[0] != nullptr && user_[0] != '\0';
  bool passwordReady = passwordPrompts_[0] != nullptr && password_[0] != '\0';
  if (loginEnabled_ && !inbound_ && (userReady || passwordReady)) {
    loggingIn_ = true;
    userPrompts_ = 0;
    answers_ = 0;
    Log("Waiting to authenticate to server");
    RestartMatchers();
  } else {
    loggingIn_ = false;
  }
  SetState(LINK_CONNECTED);
  owner_->SessionStarted(TelnetOnFor(port) ? 21 : 1, baud_, baud_);
  if (loggingIn_ || AwaitsComPort()) {
    if (timerTable != nullptr) {
      timerTable->SetTimer(this, &negotiationTimer_, kNegotiationTimeout, 0);
      WakeTimerThread(this);
    }
  } else {
    owner_->SessionNegotiated();
  }
  pipe_->ReceiveNotify(true, true);
}

void CPCConnection::NegotiateOptions(const SocketAddress& remote, USHORT port) {
  TelnetConnection::NegotiateOptions(remote, port);
  if (!TelnetOnFor(port)) return;
  pipe_->EnableTelnet(false);
  pipe_->RequestWill(telnet::OPT_COM_PORT);
  pipe_->RequestDo(telnet::OPT_COM_PORT);
}

void CPCConnection::ComPortControlNegotiated(bool negotiated) {
  resolved_ = true;
  if (negotiated) {
    lastActivity_ = 0;
    if (timerTable != nullptr) {
      timerTable->SetTimer(this, &keepAliveTimer_, keepAlive_, 0);
      WakeTimerThread(this);
    }
    comPort_.SetBaudRate(baud_);
    comPort_.SetLineFormat(parity_, dataBits_, stopCode_);
    // The flow settings always go out, "none" included, so that the server
    // does not keep those of an earlier client.
    ULONG flow = flow_;
    flow_ = ~flow;
    SetFlowControl(flow);
    comPort_.SetDTR(dtr_ != 0);
    if (!(flow_ & FLOW_RTS)) comPort_.SetRTS(rts_ != 0);
  }
  ServerConnection::ComPortControlNegotiated(negotiated);
  if (!loggingIn_) {
    if (timerTable != nullptr) timerTable->CancelTimer(&negotiationTimer_);
    owner_->SessionNegotiated();
    ReadyToSend();
  }
}

void CPCConnection::OnDisconnected(int result, ULONG status) {
  // A connection that ends without a status of its own: the server closed
  // it, after an answered prompt taken as a refusal of the credentials.
  if (status == 0) status = (loggingIn_ && answers_ > 0) ? SERVER_CREDENTIALS_REJECTED : SERVER_CONNECTION_DROPPED;
  loggingIn_ = false;
  CancelSessionTimers();
  lastActivity_ = 0;
  answerLength_ = 0;
  SecureWipe(answer_, sizeof(answer_));
  TelnetConnection::OnDisconnected(result, status);
}

// ---- data ---------------------------------------------------------------------------

int CPCConnection::Send(const void* bytes, USHORT length) {
  int r = 0;
  if (loggingIn_) {
    FlushCommands();
  } else if (state_ == LINK_CONNECTED) {
    r = comPort_.FlowSuspended() ? FlushCommands() : pipe_->Send(bytes, length);
  }
  lastActivity_ = GetTickMs();
  return r;
}

// Pushes out what the pipe holds queued (commands, answers) while the
// port's data waits: 0, or a socket failure.
int CPCConnection::FlushCommands() {
  int r = pipe_->Flush();
  return r < 0 ? r : 0;
}

int CPCConnection::Receive(void* buffer, USHORT length) {
  if (loggingIn_) {
    int n = pipe_->Receive(buffer, length);
    if (n > 0) ScanLoginPrompts(static_cast<const UCHAR*>(buffer), static_cast<ULONG>(n));
    return 0;
  }
  if (comPort_.ReceivePurgePending()) {
    int r = TelnetConnection::Receive(buffer, length);
    if (comPort_.ReceivePurgePending()) return r < 0 ? r : 0;
    return r;
  }
  lastActivity_ = GetTickMs();
  return TelnetConnection::Receive(buffer, length);
}

int CPCConnection::ReadyToSend() {
  if (loggingIn_ || comPort_.FlowSuspended()) {
    FlushAnswer();
    if (!pipe_->IsTransparent()) FlushCommands();
  } else {
    owner_->RequestDrain();
  }
  return 0;
}

int CPCConnection::ReadyToReceive() {
  if (timerTable != nullptr) timerTable->CancelTimer(&keepAliveWatchTimer_);
  if (!loggingIn_) {
    owner_->DataReceived();
    return 0;
  }
  UCHAR scratch[kLoginScratch];
  while (loggingIn_ && state_ == LINK_CONNECTED) {
    int n = pipe_->Receive(scratch, sizeof(scratch));
    if (n <= 0) break;
    ScanLoginPrompts(scratch, static_cast<ULONG>(n));
  }
  return 0;
}

// ---- line settings ---------------------------------------------------------------------

void CPCConnection::SetBaudRate(ULONG baud) {
  bool changed = baud != baud_;
  TelnetConnection::SetBaudRate(baud);
  if (changed && comPort_.IsNegotiated()) comPort_.SetBaudRate(baud);
}

void CPCConnection::SetLineControl(ULONG dataBits, ULONG parity, ULONG stopCode) {
  bool changed = dataBits != dataBits_ || parity != parity_ || stopCode != stopCode_;
  TelnetConnection::SetLineControl(dataBits, parity, stopCode);
  if (changed && comPort_.IsNegotiated()) comPort_.SetLineFormat(parity, dataBits, stopCode);
}

void CPCConnection::SetFlowControl(ULONG flow) {
  if (comPort_.IsNegotiated() && flow != flow_) {
    if (flow & FLOW_OUT_XON) {
      comPort_.SetOutboundFlowXonXoff();
    } else if (flow & FLOW_CTS) {
      comPort_.SetOutboundFlowHardware();
    } else if (flow & FLOW_DSR) {
      comPort_.SetOutboundFlowDSR();
    } else {
      comPort_.SetOutboundFlowNone();
    }
    if (flow & FLOW_IN_XON) {
      comPort_.SetInboundFlowXonXoff();
    } else if (flow & FLOW_RTS) {
      comPort_.SetInboundFlowHardware();
    } else if (flow & FLOW_DTR) {
      comPort_.SetInboundFlowDTR();
    } else {
      comPort_.SetInboundFlowNone();
    }
  }
  flow_ = flow;
}

void CPCConnection::SendXonXoff(ULONG code) {
  if (!comPort_.IsNegotiated()) return;
  if (code == 1) {
    comPort_.SendSetXon();
  } else if (code == 2) {
    comPort_.SendSetXoff();
  }
}

void CPCConnection::SendBreak(bool on) {
  if (comPort_.IsNegotiated()) {
    comPort_.SetBreak(on);
  } else {
    TelnetConnection::SendBreak(on);
  }
}

void CPCConnection::FlowControlSuspended(bool suspended) {
  if (suspended) {
    owner_->ReportCommErrors(CE_TXFULL);
    Log("DCE Flow OFF");
  } else {
    ReadyToSend();
    Log("DCE Flow ON");
  }
}

// ---- timers ---------------------------------------------------------------------------

ULONG CPCConnection::timeoutExpired(TimerSlot* handle, ULONG cookie) {
  Lock();
  if (handle == terminatorTimer_) {
    terminatorTimer_ = nullptr;
    QueueAnswer(terminator_, static_cast<ULONG>(std::strlen(terminator_)));
    if (cookie == 0 && timerTable != nullptr) {
      timerTable->SetTimer(this, &loginDoneTimer_, kLoginDoneDelay, 0);
      WakeTimerThread(this);
    }
  } else if (handle == loginDoneTimer_) {
    loginDoneTimer_ = nullptr;
    EndLogin();
  } else if (handle == negotiationTimer_) {
    negotiationTimer_ = nullptr;
    // The status is worked out before the connection is closed, so that the
    // port hears it.
    ULONG status = loggingIn_ ? (answers_ > 0 ? SERVER_CREDENTIALS_REJECTED : SERVER_NO_CREDENTIAL_PROMPT)
                              : SERVER_NO_TELNET_RESPONSE;
    closeReason_ = loggingIn_ ? (answers_ > 0 ? kClosedNoLogin : kClosedNoPrompt) : kClosedNoComPortControl;
    loggingIn_ = false;
    CloseAndReport(0, status);
  } else if (handle == keepAliveTimer_) {
    keepAliveTimer_ = nullptr;
    ULONG now = GetTickMs();
    if (now - lastActivity_ > keepAlive_) {
      comPort_.SetBaudRate(0);
      lastActivity_ = now;
      if (keepAliveWatch_ != 0 && keepAliveWatchTimer_ == nullptr && timerTable != nullptr)
        timerTable->SetTimer(this, &keepAliveWatchTimer_, keepAliveWatch_, 0);
    }
    if (timerTable != nullptr) timerTable->SetTimer(this, &keepAliveTimer_, keepAlive_, 0);
    WakeTimerThread(this);
  } else if (handle == keepAliveWatchTimer_) {
    keepAliveWatchTimer_ = nullptr;
    Log("Keep-Alive Watch Timeout Expired, connection to server assumed to have failed");
    closeReason_ = kClosedNoKeepAlive;
    pipe_->Close();
    TelnetConnection::ConnectionClosed(SOCKERR_NETWORK);
  } else if (handle == connectResultTimer_) {
    inbound_ = listening_;
    bool inbound = listening_ && cookie == 0;
    TelnetConnection::timeoutExpired(handle, cookie);
    if (inbound && state_ == LINK_RETRYING) AcceptConnection();
  } else {
    TelnetConnection::timeoutExpired(handle, cookie);
  }
  Unlock();
  return 0;
}

void CPCConnection::EndLogin() {
  loggingIn_ = false;
  FlushAnswer();
  if (resolved_ || !AwaitsComPort()) {
    if (timerTable != nullptr) timerTable->CancelTimer(&negotiationTimer_);
    owner_->SessionNegotiated();
    ReadyToSend();
  }
}

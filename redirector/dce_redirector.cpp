#include "redirector/dce_redirector.h"

#include <cstdarg>
#include <cstdio>

#include "core/global_heaps.h"
#include "core/registry_settings.h"
#include "core/tick.h"
#include "serial/virtual_uart.h"

void* DCERedirector::operator new(SIZE_T bytes) noexcept { return HeapAllocate(dceHeap, bytes); }
void DCERedirector::operator delete(void* p) noexcept { HeapFree(dceHeap, p); }

DCERedirector* DCERedirectorFactory::createServer(VirtualUART* uart, TimerTable* table) {
  DCERedirector* r = new DCERedirector(uart, table, next_);
  if (r != nullptr && !r->Constructed()) {
    delete r;
    r = nullptr;
  }
  return r;
}

DCERedirector::DCERedirector(VirtualUART* uart, TimerTable* table, SocketFactory* factory)
    : Redirector(uart, table), connection_(this, factory, table, &mutex_) {
  newEnviron_ = new NewEnvironOption(connection_.Pipe());
  Redirector::SetModemStatus(LINE_DSR, LINE_DSR);
  status_ = nullptr;
  receiveRing_.SetSize(kRingSize, receiveStorage_);
  secondRing_.SetSize(kRingSize, secondStorage_);
  connection_.ComPort().SetAnsweringRole(true);
  ResetState();
}

DCERedirector::~DCERedirector() {
  // The port's worker runs the connection's timers and events: it is stopped
  // (and waited for) before the connection goes.
  Lock();
  VirtualUART* u = uart_;  // the worker's PortClose sets it under the lock
  Unlock();
  if (u != nullptr) {
    u->DetachRedirector(this);
    Lock();
    uart_ = nullptr;
    channel_ = nullptr;
    Unlock();
  }
  Lock();
  if (connection_.IsActive()) {
    closing_ = true;
    removed_ = true;
    EndConnection("Connection closed: the port was removed");
  }
  if (status_ != nullptr) status_->Reset();
  CancelTimers();
  Unlock();
  delete newEnviron_;
  newEnviron_ = nullptr;
  // The connection and then the Redirector part go with the members.
}

void DCERedirector::ArmTimer(TimerSlot** handle, ULONG ms, ULONG cookie) {
  if (timerTable == nullptr) return;
  timerTable->SetTimer(this, handle, ms, cookie);
  WakeTimerThread(this);
}

void DCERedirector::CancelTimer(TimerSlot** handle) {
  if (timerTable != nullptr) timerTable->CancelTimer(handle);
}

void DCERedirector::CancelTimers() {
  CancelTimer(&dtrTimer_);
  CancelTimer(&pulseTimer_);
  CancelTimer(&breakTimer_);
  CancelReconnect();
  CancelTimer(&framingTimer_);
  CancelTimer(&startTimer_);
  CancelTimer(&latencyTimer_);
}

void DCERedirector::Log(const char* text) { Redirector::Log(text); }

void DCERedirector::LogLine(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  Log(line);
}

void DCERedirector::ResetState() {
  Lock();
  lastSend_ = GetTickMs();
  dtrState_ = 0;
  pulseState_ = 0;
  backoff_ = 0;
  latency_ = kDefaultLatency;
  reconnecting_ = false;
  firstAttempt_ = false;
  framing_ = false;
  closing_ = false;
  removed_ = false;
  negotiated_ = false;
  outbound_ = false;
  incomingPort_ = 0;
  forceThrottle_ = 0;
  maxReconnectDelay_ = kDefaultMaxReconnectDelay;
  dtrEmulation_ = 0;
  dcdDsrMask_ = 0;
  autoReconnect_ = 0;
  dsrType_ = dcdType_ = ctsType_ = EMULATE_NONE;
  fsxx_ = 0;
  Unlock();
  CancelTimers();
  if (uart_ != nullptr) uart_->TransmitChannel().EnablePacing(false);
  Redirector::SetModemStatus(LINE_DSR | LINE_CTS, LINE_DSR | LINE_CTS);
  Lock();
  connection_.Reset();
  connection_.SetTelnetMode(TELNET_OFF);
  connection_.SetBinaryMode(BINARY_OFF);
  connection_.SetCRMode(0);
  Unlock();
}

// ---- line operations from the port ----------------------------------------------------

void DCERedirector::SetBaudRate(ULONG baud) {
  Redirector::SetBaudRate(baud);
  connection_.SetBaudRate(baud);
}

void DCERedirector::SetLineControl(ULONG dataBits, ULONG parity, ULONG stopCode) {
  Redirector::SetLineControl(dataBits, parity, stopCode);
  connection_.SetLineControl(dataBits_, parity_, stopCode_);
}

void DCERedirector::SetFlowControl(ULONG flow) {
  flow_ = flow;
  connection_.SetFlowControl(flow);
}

void DCERedirector::SetXonXoff(ULONG request) {
  if (fsxx_ != 0) connection_.SendXonXoff(request);
}

LONG DCERedirector::SetRTS(ULONG on) {
  connection_.StoreRTS(on);
  connection_.ComPort().SetRTS(on != 0);
  return 0;
}

LONG DCERedirector::SetBreak(ULONG on) {
  connection_.SendBreak(on != 0);
  return 0;
}

void DCERedirector::FlushTX() {
  Redirector::FlushTX();
  connection_.ComPort().PurgeTransmit();
}

void DCERedirector::FlushRX() {
  Redirector::FlushRX();
  connection_.ComPort().PurgeReceive();
  // A full ring may have left data waiting in the pipe; with the ring empty
  // no port read asks for it again.
  ResumeReceive();
}

// ---- close, re-open, deferred open -------------------------------------------------------

void DCERedirector::EndConnection(const char* reason) {
  std::snprintf(endReason_, sizeof endReason_, "%s", reason);
  connection_.Disconnect();
  endReason_[0] = '\0';
}

bool DCERedirector::PortClose(VirtualUART* uart) {
  // The port tells whether its close delay ran out (it has let the
  // redirector go) or it closes for another reason (a failed open).
  char reason[kEndReasonSize];
  ULONG delay = uart != nullptr ? uart->CloseDelay() : 0;
  if (uart == nullptr || uart->OpenState() != UART_RELEASED) {
    std::snprintf(reason, sizeof reason, "Connection closed: the port was closed");
  } else if (delay == 0) {
    std::snprintf(reason, sizeof reason, "Connection closed: the port was closed (its close delay is 0 ms)");
  } else {
    std::snprintf(reason, sizeof reason, "Connection closed: the port's close delay of %lu ms ended",
                  static_cast<unsigned long>(delay));
  }
  EndSession(reason);
  Lock();
  Log("Port close");
  Unlock();
  return Redirector::PortClose(uart);
}

// Ends the connection (or the listening) and every timer of the session,
// with the reason the connection's end is told.
void DCERedirector::EndSession(const char* reason) {
  Lock();
  closing_ = true;
  EndConnection(reason);
  if (status_ != nullptr) status_->Reset();
  framing_ = false;
  reconnecting_ = false;
  firstAttempt_ = false;
  negotiated_ = false;
  backoff_ = 0;
  if (incomingPort_ > 0) connection_.SetListenPort(0);
  CancelTimers();
  Unlock();
}

// PASSIVE_LEVEL, from the port's removal (the port has let the UART go):
// the connection ends now, instead of at the end of the close delay; the
// close delay's end finds nothing left to close.
void DCERedirector::PortRemoved() {
  Lock();
  removed_ = true;
  Unlock();
  EndSession("Connection closed: the port was removed");
}

bool DCERedirector::PortReopen(VirtualUART* uart) {
  Lock();
  if (connection_.IsActive() || connection_.Pipe()->IsConnected()) {
    if (forceThrottle_ != 0 || connection_.ComPort().IsNegotiated()) uart->TransmitChannel().EnablePacing(true);
    Unlock();
    return true;
  }
  CancelReconnect();
  bool r = PortOpen(uart);
  Unlock();
  return r;
}

bool DCERedirector::SupportsDeferredOpen() {
  if (!open_ && uart_ != nullptr) {
    const char* name = uart_->PortName();
    ULONG value = 0;
    if (ReadPortDword(name, "AutoReconnect", &value, 0)) autoReconnect_ = value != 0;
    ULONG inbound = 1;
    ReadPortDword(name, "InboundEnabled", &inbound, 1);
    ULONG port = 0;
    if (inbound != 0) ReadPortDword(name, "IncomingPort", &port, 0);
    incomingPort_ = port;
  }
  return incomingPort_ == 0 && autoReconnect_ == 0;
}

#include "serial/virtual_uart.h"

#include "core/debug_trace.h"
#include "core/registry_settings.h"
#include "platform/ke/ob.h"
#include "serial/connection_status.h"

VirtualUART::VirtualUART(const WCHAR* portName) : receive_(this, &table_), transmit_(this, &table_) {
  timerTable = &table_;
  ULONG i = 0;
  if (portName != nullptr)
    for (; i < kPortNameSize - 1 && portName[i] != 0; ++i) portName_[i] = static_cast<char>(portName[i] & 0xFF);
  portName_[i] = '\0';
  KeInitializeEvent(&startEvent_, NotificationEvent, FALSE);
  CreateMutexObject(activityMutex_);
}

VirtualUART::~VirtualUART() {
  CancelTimer(&deferredLimitTimer_);
  CancelTimer(&scheduledOpenTimer_);
  CancelTimer(&closeDelayTimer_);
  CancelTimer(&rxIdleTimer_);
  CancelTimer(&txIdleTimer_);
  StopThread(true);
  if (thread_ != nullptr) {
    // The thread may still be leaving after it set WORKER_NONE.
    if (!OnWorkerThread()) KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_);
    thread_ = nullptr;
  }
  lock_.Lock();
  UARTClient* redirector = redirector_;
  UARTClient* port = port_;
  redirector_ = nullptr;
  port_ = nullptr;
  lock_.Unlock();
  if (redirector != nullptr) {
    redirector->DetachUART();
    receive_.ClearSource(redirector);
    transmit_.ClearSink(redirector);
  }
  if (port != nullptr) {
    port->DetachUART();
    receive_.ClearSink(port);
    transmit_.ClearSource(port);
  }
  DestroyMutexObject(activityMutex_);
}

void VirtualUART::CancelTimer(TimerSlot** handle) { table_.CancelTimer(handle); }

// Any thread; wakes the worker unless it is the caller.
void VirtualUART::ArmTimer(TimerSlot** handle, ULONG ms, ULONG cookie) {
  table_.SetTimer(this, handle, ms, cookie);
  if (!OnWorkerThread()) WakeTimerThread(this);
}

// ---- the two ends ------------------------------------------------------------------

UARTChannel* VirtualUART::AttachPort(UARTClient* port, ULONG delayMs) {
  lock_.Lock();
  port_ = port;
  lineWord_ &= ~static_cast<ULONG>(LINE_RX_DRAINED);  // nothing has been read in this open yet
  lock_.Unlock();
  receive_.SetSink(port);
  transmit_.SetSource(port);
  return Open(port, delayMs);
}

// Clears the port from both channels and forgets it; returns it.
UARTClient* VirtualUART::DetachPort() {
  lock_.Lock();
  UARTClient* port = port_;
  port_ = nullptr;
  if (port != nullptr) {
    receive_.ClearSink(port);
    transmit_.ClearSource(port);
  }
  lock_.Unlock();
  return port;
}

UARTChannel* VirtualUART::AttachRedirector(UARTClient* redirector) {
  lock_.Lock();
  redirector_ = redirector;
  UARTClient* port = port_;
  lock_.Unlock();
  receive_.SetSource(redirector);
  transmit_.SetSink(redirector);
  if (port != nullptr && !port->PortOpen(this)) {
    receive_.ClearSource(redirector);
    transmit_.ClearSink(redirector);
    return nullptr;
  }
  return &receive_;
}

// PASSIVE_LEVEL, never under the redirector's Lock: waits for the worker.
void VirtualUART::DetachRedirector(UARTClient* redirector) {
  if (redirector == nullptr || redirector != redirector_) return;
  // Every timer of the port runs on the worker under the redirector's Lock:
  // the thread ends before the redirector goes.
  StopThread(true);
  lock_.Lock();
  receive_.ClearSource(redirector);
  transmit_.ClearSink(redirector);
  redirector_ = nullptr;
  UARTClient* port = port_;
  lock_.Unlock();
  if (port != nullptr) port->PortClose(this);
}

// ---- open and close ----------------------------------------------------------------

UARTChannel* VirtualUART::Open(UARTClient* port, ULONG delayMs) {
  if (redirector_ == nullptr) return &transmit_;
  bool immediate = AtPassive() && delayMs == 0;
  Trace("Open");
  lock_.Lock();
  connectionStatus_ = 0;
  bool fresh = openState_ == UART_CLOSED || openState_ == UART_RELEASED;
  openState_ = immediate && openState_ != UART_RELEASED ? UART_OPENING : UART_OPEN_SCHEDULED;
  UARTOpenState state = openState_;
  if (state == UART_OPEN_SCHEDULED) scheduledFresh_ = fresh;
  lock_.Unlock();
  CancelTimer(&closeDelayTimer_);
  TraceSettings();

  if (state == UART_OPENING) return OpenStep(fresh, true) ? &transmit_ : nullptr;

  table_.SetTimer(this, &scheduledOpenTimer_, delayMs, fresh ? 1 : 0);
  if (!fresh) {
    WakeTimerThread(this);
    return &transmit_;
  }
  if (!StartThread()) {
    CancelTimer(&scheduledOpenTimer_);
    lock_.Lock();
    openState_ = UART_CLOSED;
    lock_.Unlock();
    UARTClient* detached = DetachPort();
    if (detached != nullptr) detached->CompleteOpen(PORT_OPEN_FAILED);
    return nullptr;
  }
  WakeTimerThread(this);
  return &transmit_;
}

// The open step: from Open in the caller's thread (fromOpen), or from the
// scheduled-open timer on the worker thread. True when the port is open.
bool VirtualUART::OpenStep(bool fresh, bool fromOpen) {
  // The worker runs before the redirector hears of a fresh open, so that the
  // timers it arms while opening fire.
  if (fresh && fromOpen && !StartThread()) {
    FailOpen(false);
    return false;
  }
  ReadPortCloseDelay();
  bool deferred = CheckDeferredPortOpen();
  if (deferred) {
    Trace("Waiting for connection negotiation before releasing COM port open request");
    ArmTimer(&deferredLimitTimer_, kDeferredOpenLimitMs, 0);
  }
  UARTClient* redirector = redirector_;
  bool ok = redirector != nullptr && (fresh ? redirector->PortOpen(this) : redirector->PortReopen(this));

  lock_.Lock();
  bool closedMeanwhile = openState_ == UART_CLOSED;  // the port closed during the call
  bool failedMeanwhile = deferred && connectionStatus_ != 0 && connectionStatus_ != CONNECTION_NEGOTIATED;
  if (!ok || closedMeanwhile || failedMeanwhile) {
    lock_.Unlock();
    FailOpen(ok);
    return false;
  }
  openState_ = UART_OPEN;
  ULONG status = connectionStatus_;
  lock_.Unlock();

  if (publisher_ != nullptr && (status == 0 || status == CONNECTION_NEGOTIATED)) {
    PublishOpenState(true);
    publisher_->SetLineState(LineWord());
  }
  if (!(fresh && deferred)) {
    UARTClient* port = port_;
    if (port != nullptr) port->CompleteOpen(CONNECTION_NEGOTIATED);
    CancelTimer(&deferredLimitTimer_);
  }
  return true;
}

// A failed open closes both ends: the redirector (when it had accepted the
// open), the port (detached, told PORT_OPEN_FAILED) and the worker thread.
void VirtualUART::FailOpen(bool redirectorOpened) {
  CancelTimer(&deferredLimitTimer_);
  lock_.Lock();
  openState_ = UART_CLOSED;
  UARTClient* redirector = redirector_;
  lock_.Unlock();
  if (redirectorOpened && redirector != nullptr) redirector->PortClose(this);
  UARTClient* port = DetachPort();
  if (port != nullptr) port->CompleteOpen(PORT_OPEN_FAILED);
  StopThread(true);
}

// PASSIVE_LEVEL.
void VirtualUART::Close(UARTClient* port) {
  lock_.Lock();
  if (port == nullptr || port != port_) {
    lock_.Unlock();
    return;
  }
  receive_.ClearSink(port);
  transmit_.ClearSource(port);
  port_ = nullptr;
  if (redirector_ == nullptr) {
    lock_.Unlock();
    return;
  }
  UARTClient* redirector = redirector_;
  switch (openState_) {
    case UART_OPEN_SCHEDULED: {
      bool fresh = scheduledFresh_;
      table_.CancelTimer(&scheduledOpenTimer_);
      openState_ = UART_CLOSED;
      lock_.Unlock();
      // A re-open scheduled during the close delay found the redirector
      // still open: it is closed now, or nothing would ever close it.
      if (!fresh) redirector->PortClose(this);
      StopThread(true);
      break;
    }
    case UART_OPEN:
      openState_ = UART_CLOSE_DELAY;
      lock_.Unlock();
      ArmTimer(&closeDelayTimer_, closeDelay_, 0);
      PublishOpenState(false);
      break;
    case UART_OPENING:
      openState_ = UART_CLOSED;
      table_.CancelTimer(&closeDelayTimer_);
      lock_.Unlock();
      PublishOpenState(false);
      break;
    default:
      lock_.Unlock();
      break;
  }
  Trace("Close");
}

// Worker thread, under the redirector's Lock.
ULONG VirtualUART::timeoutExpired(TimerSlot* handle, ULONG cookie) {
  if (handle == LoadHandle(rxIdleTimer_)) {
    StoreHandle(rxIdleTimer_, nullptr);
    if (IdleExpired(rxIdle_, &rxIdleTimer_)) PublishIdle(rxIdle_, true);
  } else if (handle == LoadHandle(txIdleTimer_)) {
    StoreHandle(txIdleTimer_, nullptr);
    if (IdleExpired(txIdle_, &txIdleTimer_)) PublishIdle(txIdle_, false);
  } else if (handle == deferredLimitTimer_) {
    deferredLimitTimer_ = nullptr;
    UARTClient* port = port_;
    if (port != nullptr) port->CompleteOpen(PORT_NOT_AVAILABLE);
  } else if (handle == scheduledOpenTimer_) {
    scheduledOpenTimer_ = nullptr;
    lock_.Lock();
    if (openState_ != UART_OPEN_SCHEDULED) {
      lock_.Unlock();
      return 0;
    }
    openState_ = UART_OPENING;
    bool noRedirector = redirector_ == nullptr;
    if (noRedirector) openState_ = UART_CLOSED;
    lock_.Unlock();
    if (noRedirector) {
      UARTClient* port = DetachPort();
      if (port != nullptr) port->CompleteOpen(PORT_NOT_AVAILABLE);
      return 0;
    }
    OpenStep(cookie != 0, false);
  } else if (handle == closeDelayTimer_) {
    closeDelayTimer_ = nullptr;
    lock_.Lock();
    if (openState_ != UART_CLOSE_DELAY) {
      lock_.Unlock();
      return 0;
    }
    openState_ = UART_RELEASED;
    UARTClient* redirector = redirector_;
    lock_.Unlock();
    if (redirector != nullptr) redirector->PortClose(this);
    if (OpenState() == UART_RELEASED) StopThread(false);
  }
  return 0;
}

// ---- status --------------------------------------------------------------------------

void VirtualUART::ReportConnectionStatus(UARTChannel* channel, ULONG status) {
  CancelTimer(&deferredLimitTimer_);
  lock_.Lock();
  bool deferred = deferredOpen_ != 0;
  connectionStatus_ = deferred ? status : CONNECTION_NEGOTIATED;
  ULONG reported = connectionStatus_;
  lock_.Unlock();
  if (deferred) {
    const char* text = ConnectionStatusText(status);
    if (text != nullptr) Trace(text);
  }
  UARTClient* sink = channel != nullptr ? channel->Sink() : nullptr;
  if (sink != nullptr) sink->CompleteOpen(reported);
}

// PASSIVE_LEVEL, under the channel sink's Lock.
void VirtualUART::NoteActivity(UARTChannel* channel, ULONG bytes) {
  bool toPort = channel == &receive_;
  if (publisher_ == nullptr) return;
  IdleWatch& watch = toPort ? rxIdle_ : txIdle_;
  watch.last.store(GetTickMs());
  // Status readers are signalled on every publication: a direction already
  // shown active is not published again for each chunk.
  if (!watch.shown.load()) PublishActive(watch, toPort, bytes);
  TimerSlot** handle = toPort ? &rxIdleTimer_ : &txIdleTimer_;
  if (!watch.armed.exchange(true)) {
    ArmIdle(watch, handle, kIdleMs);
  } else if (OnWorkerThread()) {
    // Data sent by the worker itself (a paced line): moving the timer costs
    // no wake-up here, and spares the worker the one of a timer that would
    // only set itself again.
    ArmIdle(watch, handle, kIdleMs);
  }
}

// By whoever set the watch's armed flag. Wakes the worker unless it is the caller.
void VirtualUART::ArmIdle(IdleWatch& watch, TimerSlot** handle, ULONG ms) {
  ArmTimer(handle, ms, 0);
  if (LoadHandle(*handle) == nullptr) watch.armed.store(false);  // no free slot: the next data tries again
}

void VirtualUART::PublishActive(IdleWatch& watch, bool toPort, ULONG bytes) {
  LockMutexObject(activityMutex_);
  if (!watch.shown.load()) {
    watch.shown.store(true);
    if (toPort) {
      publisher_->RxActive(bytes);
    } else {
      publisher_->TxActive(bytes);
    }
  }
  UnlockMutexObject(activityMutex_);
}

// Worker thread, once the line has been quiet for kIdleMs.
void VirtualUART::PublishIdle(IdleWatch& watch, bool toPort) {
  if (publisher_ == nullptr) return;
  LockMutexObject(activityMutex_);
  // Data noted since the decision keeps the direction active; it armed the
  // timer again.
  if (GetTickMs() - watch.last.load() >= kIdleMs) {
    watch.shown.store(false);
    if (toPort) {
      publisher_->RxIdle();
    } else {
      publisher_->TxIdle();
    }
  }
  UnlockMutexObject(activityMutex_);
}

void VirtualUART::PublishOpenState(bool open) {
  if (publisher_ == nullptr) return;
  LockMutexObject(activityMutex_);
  if (open) {
    publisher_->Opened();
  } else {
    publisher_->Closed();
  }
  rxIdle_.shown.store(false);
  txIdle_.shown.store(false);
  UnlockMutexObject(activityMutex_);
}

// Worker thread, from an idle timer: true when the line has been quiet for
// kIdleMs; otherwise the timer is set again for 400 ms after the last data.
bool VirtualUART::IdleExpired(IdleWatch& watch, TimerSlot** handle) {
  ULONG quiet = GetTickMs() - watch.last.load();
  if (quiet < kIdleMs) {
    ArmIdle(watch, handle, kIdleMs - quiet);
    return false;
  }
  watch.armed.store(false);
  // Data noted while the flag was still set armed nothing: it is this
  // timer's, or the writer that found the flag clear has armed its own.
  quiet = GetTickMs() - watch.last.load();
  if (quiet < kIdleMs) {
    if (!watch.armed.exchange(true)) ArmIdle(watch, handle, kIdleMs - quiet);
    return false;
  }
  return true;
}

// ---- settings read at open ------------------------------------------------------------

bool VirtualUART::CheckDeferredPortOpen() {
  UARTClient* redirector = redirector_;
  ULONG deferred = redirector != nullptr && redirector->SupportsDeferredOpen() ? 1 : 0;
  if (deferred != 0) ReadGlobalDword("DeferredPortOpen", &deferred, 0);
  lock_.Lock();
  deferredOpen_ = deferred;
  lock_.Unlock();
  return deferred != 0;
}

void VirtualUART::ReadPortCloseDelay() {
  ULONG delay = kDefaultCloseDelayMs;
  if (!ReadPortDword(portName_, "PortCloseDelay", &delay, kDefaultCloseDelayMs))
    ReadGlobalDword("PortCloseDelay", &delay, kDefaultCloseDelayMs);
  lock_.Lock();
  closeDelay_ = delay;
  lock_.Unlock();
}

bool VirtualUART::NeedsCredentialPrompt() {
  UARTClient* redirector = redirector_;
  if (redirector == nullptr || !redirector->SupportsCredentialPrompt()) return false;
  ULONG source = 0;
  return ReadPortDword(portName_, "AuthSource", &source, 0) && source == kAuthPromptedAtOpen;
}

bool VirtualUART::GetPortCredentials(char* user, LONG userSize, char* password, LONG passwordSize) {
  UARTClient* port = port_;
  return port != nullptr && port->GetCredentials(user, userSize, password, passwordSize);
}

// PASSIVE_LEVEL (the trace writer takes a mutex); nothing is traced above it.
void VirtualUART::Trace(const char* text) {
  if (!AtPassive()) return;
  debugTrace->Write(TRACE_TEXT, portName_, 0, text);
}

// ---- snapshots ---------------------------------------------------------------------------

#define UART_SNAPSHOT(Type, Name, field) \
  Type VirtualUART::Name() {              \
    lock_.Lock();                         \
    Type v = field;                       \
    lock_.Unlock();                       \
    return v;                             \
  }
UART_SNAPSHOT(ULONG, LineWord, lineWord_)
UART_SNAPSHOT(ULONG, Baud, baud_)
UART_SNAPSHOT(ULONG, DataBits, dataBits_)
UART_SNAPSHOT(ULONG, Parity, parity_)
UART_SNAPSHOT(ULONG, StopCode, stopCode_)
UART_SNAPSHOT(ULONG, FlowBits, flowBits_)
UART_SNAPSHOT(ULONG, CloseDelay, closeDelay_)
UART_SNAPSHOT(UARTOpenState, OpenState, openState_)
UART_SNAPSHOT(UARTWorkerState, WorkerState, workerState_)
#undef UART_SNAPSHOT

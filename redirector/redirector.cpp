#include "redirector/redirector.h"

#include <cstring>

#include "core/debug_trace.h"
#include "core/global_heaps.h"
#include "core/trace_buffer.h"
#include "serial/virtual_uart.h"

Redirector::Redirector(VirtualUART* uart, TimerTable* table) : TimerClient(table) {
  text_ = static_cast<char*>(HeapAllocate(uartHeap, kTextSize));
  if (text_ != nullptr) std::memset(text_, 0, kTextSize);
  CreateMutexObject(mutex_);
  if (uart != nullptr) {
    channel_ = uart->AttachRedirector(this);
    uart_ = uart;
  }
}

Redirector::~Redirector() {
  if (uart_ != nullptr) {
    VirtualUART* u = uart_;
    u->DetachRedirector(this);
    uart_ = nullptr;
    channel_ = nullptr;
  }
  CancelTimers();
  DestroyMutexObject(mutex_);
  HeapFree(uartHeap, text_);
  text_ = nullptr;
}

void Redirector::SetBaudRate(ULONG baud) { baud_ = baud; }

void Redirector::SetLineControl(ULONG dataBits, ULONG parity, ULONG stopCode) {
  if (dataBits >= 5 && dataBits <= 8) dataBits_ = dataBits;
  ULONG p = (parity >= 'a' && parity <= 'z') ? parity - 'a' + 'A' : parity;
  if (p == 'E' || p == 'M' || p == 'N' || p == 'O' || p == 'S') parity_ = p;
  if (stopCode <= 2) stopCode_ = stopCode;
}

void Redirector::GetLineControl(ULONG* parity, ULONG* dataBits, ULONG* stopCode) const {
  if (parity != nullptr) *parity = parity_;
  if (dataBits != nullptr) *dataBits = dataBits_;
  if (stopCode != nullptr) *stopCode = stopCode_;
}

void Redirector::FlushRX() { receiveRing_.Clear(); }

void Redirector::FlushTX() { secondRing_.Clear(); }

void Redirector::SetModemLines(ULONG value, ULONG mask) {
  if (mask & LINE_DTR) SetDTR(value & LINE_DTR);
  if (mask & LINE_RTS) SetRTS((value & LINE_RTS) >> 1);
  if (mask & LINE_BREAK) SetBreak((value & LINE_BREAK) >> 2);
}

void Redirector::SetModemStatus(ULONG value, ULONG mask) {
  Lock();
  modemStatus_ = (modemStatus_ & ~mask) | (value & mask);
  VirtualUART* u = uart_;
  UARTChannel* c = channel_;
  Unlock();
  if (u != nullptr && c != nullptr) u->SetModemLines(c, value, mask);
}

void Redirector::DetachUART() {
  Lock();
  uart_ = nullptr;
  channel_ = nullptr;
  open_ = false;
  Unlock();
}

void Redirector::Log(const char* text) {
  if (uart_ == nullptr || text == nullptr) return;
  debugTrace->Write(TRACE_TEXT, uart_->PortName(), static_cast<ULONG>(std::strlen(text)), text);
}

void Redirector::ScheduleDrain(ULONG ms) {
  Lock();
  bool arm = drainTimer_ == nullptr && timerTable != nullptr;
  if (arm) timerTable->SetTimer(this, &drainTimer_, ms, 0);
  Unlock();
  // A timer already armed keeps its time: the worker's wait needs no change.
  if (arm) WakeTimerThread(this);
}

void Redirector::ScheduleDeliver(ULONG ms) {
  Lock();
  bool arm = deliverTimer_ == nullptr && timerTable != nullptr;
  if (arm) timerTable->SetTimer(this, &deliverTimer_, ms, 0);
  Unlock();
  // A timer already armed keeps its time: the worker's wait needs no change.
  if (arm) WakeTimerThread(this);
}

void Redirector::CancelTimers() {
  if (timerTable == nullptr) return;
  timerTable->CancelTimer(&deliverTimer_);
  timerTable->CancelTimer(&drainTimer_);
  timerTable->CancelTimer(&transmitReadyTimer_);
}

bool Redirector::PortOpen(VirtualUART* uart) {
  if (uart_ != nullptr && uart_ != uart) return false;
  Lock();
  uart_ = uart;
  channel_ = &uart->ReceiveChannel();
  open_ = true;
  uart->SetModemLines(channel_, modemStatus_, kInputLines);
  baud_ = 0;
  dataBits_ = 0;
  parity_ = ' ';
  stopCode_ = 8;
  flow_ = 0xFFFFFFFF;
  SetBaudRate(uart->Baud());
  SetLineControl(uart->DataBits(), uart->Parity(), uart->StopCode());
  SetFlowControl(uart->FlowBits());
  ULONG lines = uart->LineWord();
  SetDTR(lines & LINE_DTR);
  SetRTS((lines & LINE_RTS) ? 1 : 0);
  bool result = open_;
  Unlock();
  return result;
}

bool Redirector::PortClose(VirtualUART* uart) {
  if ((uart_ != nullptr && uart_ != uart) || !open_) return false;
  Lock();
  uart_ = uart;
  channel_ = &uart->ReceiveChannel();
  open_ = false;
  CancelTimers();
  Unlock();
  return true;
}

LONG Redirector::DeliverToPort() {
  if (channel_ == nullptr) return 0;
  LONG total = 0;
  for (;;) {
    Lock();
    UCHAR step[kDeliverStep];
    ULONG n = receiveRing_.Peek(step, sizeof(step));
    LONG taken = 0;
    if (n > 0 && channel_ != nullptr) {
      taken = channel_->Write(step, static_cast<LONG>(n));
      if (taken > 0) {
        receiveRing_.Read(nullptr, static_cast<ULONG>(taken));
        total += taken;
      }
    }
    Unlock();
    if (n == 0 || taken <= 0) break;
  }
  return total;
}

void Redirector::DrainToPort() {
  if (channel_ == nullptr) return;
  Lock();
  while (channel_ != nullptr && channel_->NotifySink(TRANSMIT_READY_WORKER) > 0) {
  }
  Unlock();
}

LONG Redirector::TransmitReady(ULONG reason) {
  if (reason == TRANSMIT_READY_WORKER && uart_ != nullptr && KeGetCurrentIrql() == PASSIVE_LEVEL)
    return DeliverToPort();
  // Above PASSIVE_LEVEL the mutex cannot be waited for; the table's own
  // spin lock guards the arming.
  bool passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
  if (passive) {
    Lock();
    // Nothing waits for the port (a read that finds its buffer empty tells
    // the redirector so): no timer, no wake-up of the worker. Data that comes
    // later goes to the port as it arrives.
    bool nothing = receiveRing_.Count() == 0;
    if (nothing) {
      Unlock();
      return 0;
    }
  }
  bool arm = transmitReadyTimer_ == nullptr && timerTable != nullptr;
  if (arm) timerTable->SetTimer(this, &transmitReadyTimer_, 0, 0);
  if (passive) Unlock();
  if (arm) WakeTimerThread(this);  // an armed timer is due already
  return 0;
}

ULONG Redirector::timeoutExpired(TimerSlot* handle, ULONG cookie) {
  if (handle == drainTimer_) {
    drainTimer_ = nullptr;
    DrainToPort();
  } else if (handle == deliverTimer_) {
    deliverTimer_ = nullptr;
    DeliverToPort();
  } else if (handle == transmitReadyTimer_) {
    Lock();
    transmitReadyTimer_ = nullptr;
    Unlock();
    DeliverToPort();
  }
  return 0;
}

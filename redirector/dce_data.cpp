// The data paths: the port's data towards the server and the server's data
// towards the port.
#include "core/tick.h"
#include "redirector/dce_redirector.h"
#include "serial/virtual_uart.h"

LONG DCERedirector::ReceiveData(const UCHAR* bytes, LONG length) {
  if (bytes == nullptr || length <= 0) return 0;
  portWaiting_.store(true);
  LONG taken = TakeFromPort(bytes, length);
  if (taken == length) portWaiting_.store(false);
  return taken;
}

LONG DCERedirector::TakeFromPort(const UCHAR* bytes, LONG length) {
  // Discarded while a reconnection cycle runs, until a connection is
  // negotiated again.
  if (reconnecting_ && !negotiated_) return length;
  bool active = connection_.IsActive();
  if ((dtrEmulation_ && dtrState_ != 0) || connection_.ComPort().FlowSuspended() ||
      (active && (connection_.State() != LINK_CONNECTED || !negotiated_)) || startTimer_ != nullptr ||
      (uart_ != nullptr && uart_->OpenState() == UART_OPEN_SCHEDULED))
    return 0;  // held: the port keeps the data
  if (!active) return length;
  Lock();
  USHORT n = static_cast<USHORT>(static_cast<ULONG>(length) < kMaxSend ? length : kMaxSend);
  int r = connection_.Send(bytes, n);
  LONG result = 0;
  if (r > 0) {
    result = r;
    lastSend_ = GetTickMs();
  } else if (r < 0) {
    result = length;
  }
  Unlock();
  return result;
}

void DCERedirector::DataReceived() {
  if (receiveRing_.Count() != 0) DeliverToPort();
  Lock();
  for (;;) {
    ULONG room = receiveRing_.FreeSpace();
    ULONG n = room < kReceiveStep ? room : kReceiveStep;
    int r = n > 0 ? connection_.Receive(scratch_, static_cast<USHORT>(n)) : 0;
    if (r <= 0) break;
    const UCHAR* data = reinterpret_cast<const UCHAR*>(scratch_);
    if (channel_ != nullptr && receiveRing_.Count() == 0) {
      LONG w = channel_->Write(data, r);
      if (w < 0) w = 0;
      if (w < r) receiveRing_.Write(data + w, static_cast<ULONG>(r - w));
    } else {
      receiveRing_.Write(data, static_cast<ULONG>(r));
    }
  }
  Unlock();
  // The pipe is asked to report again: data that reached it while this call
  // read is not left waiting for an event that has already passed.
  ResumeReceive();
}

LONG DCERedirector::DeliverToPort() {
  ULONG before = receiveRing_.Count();
  LONG moved = Redirector::DeliverToPort();
  if (before == 0 || receiveRing_.Count() != before) ResumeReceive();
  return moved;
}

LONG DCERedirector::ResumeReceive() {
  if (receiveRing_.Count() < kResumeBelow && connection_.IsActive()) EnableNetworkNotify();
  return 0;
}

// The pipe can take data again. Only a port whose data was held back has
// anything to send: otherwise the worker is not woken for a drain that would
// find nothing.
void DCERedirector::RequestDrain() {
  if (portWaiting_.load()) ScheduleDrain(0);
}

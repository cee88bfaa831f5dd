// Receiving, sending and deferring the events of the datagram pipe.
#include "net/datagram_socket_pipe.h"

#include <cstring>

#include "core/global_heaps.h"

// An outgoing datagram in flight; from the "UDP " heap (non-paged).
struct KDatagramSocketPipe::SendRequest {
  KDatagramSocketPipe* pipe;
  TA_IP_ADDRESS destination;
  TDI_CONNECTION_INFORMATION info;
  UCHAR* block;  // in the send arena
};

namespace {
const char kUdpDevice[] = "\\Device\\Udp";
}

KDatagramSocketPipe::KDatagramSocketPipe(SocketEventSink* owner, ContextSwitchQueue* queue)
    : receiveArena_(receiveBytes_, kArenaSize), sendArena_(sendBytes_, kArenaSize), owner_(owner), queue_(queue) {}

KDatagramSocketPipe::~KDatagramSocketPipe() {
  // Closing the address object completes every send still queued (their
  // requests are freed by the completion) and ends the events.
  if (address_ != nullptr) TdiCloseAddress(address_);
  address_ = nullptr;
  queue_->Clear();  // no deferred call may reach the pipe after this
}

NTSTATUS KDatagramSocketPipe::Open() {
  TA_IP_ADDRESS any;
  TdiInitIpAddress(&any, 0, 0);
  return TdiOpenAddress(kUdpDevice, &any, &address_);
}

NTSTATUS KDatagramSocketPipe::bind(const TA_IP_ADDRESS& address) {
  if (address_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  SetEvents(false);
  TdiCloseAddress(address_);
  address_ = nullptr;
  return TdiOpenAddress(kUdpDevice, &address, &address_);
}

NTSTATUS KDatagramSocketPipe::SetEvents(bool on) {
  if (address_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return TdiSetEventHandler(address_, TDI_EVENT_RECEIVE_DATAGRAM,
                            on ? reinterpret_cast<PVOID>(&KDatagramSocketPipe::OnReceive) : nullptr, this);
}

NTSTATUS KDatagramSocketPipe::QueryAddress(TA_IP_ADDRESS* out) {
  if (address_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return TdiQueryAddress(address_, out);
}

// DISPATCH_LEVEL, on the transport's thread; takes the pipe's spin lock.
NTSTATUS KDatagramSocketPipe::OnReceive(PVOID context, LONG sourceLength, PVOID source, LONG, PVOID, ULONG,
                                        ULONG indicated, ULONG available, ULONG* taken, PVOID data,
                                        TDI_REQUEST*) {
  auto* pipe = static_cast<KDatagramSocketPipe*>(context);
  pipe->lock_.Lock();
  USHORT port = 0;
  ULONG address = 0;
  bool haveSource = source != nullptr && TdiReadIpAddress(source, sourceLength, &port, &address);
  if (haveSource && indicated != 0 && pipe->ringCount_ < kRingSlots - 1) {
    UCHAR* block = static_cast<UCHAR*>(pipe->receiveArena_.Allocate(indicated));
    if (block != nullptr) {
      std::memcpy(block, data, indicated);
      DatagramRecord record{port, address, indicated, 0, block};
      if (!pipe->current_.HasData()) {
        pipe->current_ = record;
      } else {
        pipe->ring_[(pipe->ringHead_ + pipe->ringCount_) % kRingSlots] = record;
        ++pipe->ringCount_;
      }
    }
  }
  if (pipe->current_.HasData()) pipe->pending_ |= kReadable;
  pipe->lock_.Unlock();
  pipe->ScheduleContextSwitch();
  *taken = available;
  return STATUS_SUCCESS;
}

// Any IRQL up to DISPATCH_LEVEL; takes the spin lock.
void KDatagramSocketPipe::ScheduleContextSwitch() {
  lock_.Lock();
  bool schedule = pending_ != 0 && !switchScheduled_;
  if (schedule) switchScheduled_ = true;
  lock_.Unlock();
  if (schedule && !queue_->Schedule(this, 0)) {
    lock_.Lock();
    switchScheduled_ = false;
    lock_.Unlock();
  }
}

void KDatagramSocketPipe::ReceiveNotify(bool receive, bool send) {
  lock_.Lock();
  if (send) pending_ |= kWritable;
  if (receive && current_.HasData()) pending_ |= kReadable;
  lock_.Unlock();
  ScheduleContextSwitch();
}

// The owner's timer thread.
int KDatagramSocketPipe::ContextSwitch(int) {
  lock_.Lock();
  ULONG taken = pending_;
  pending_ = 0;
  ULONG raised = 0;
  if (taken & (kReadable | kWritable)) {
    bytesSent_ = 0;
    bytesReceived_ = 0;
    lock_.Unlock();
    if (taken & kReadable) owner_->ReadyToReceive();
    if (taken & kWritable) owner_->ReadyToSend();
    lock_.Lock();
    if (bytesReceived_ != 0 && current_.HasData()) raised |= kReadable;
    if (bytesSent_ != 0) raised |= kWritable;
    bytesSent_ = 0;
    bytesReceived_ = 0;
  }
  pending_ |= raised;
  switchScheduled_ = false;
  bool again = pending_ != 0;
  lock_.Unlock();
  if (again) ScheduleContextSwitch();
  return 0;
}

int KDatagramSocketPipe::CopyOut(void* buffer, USHORT length, SocketAddress* source, bool consume) {
  lock_.Lock();
  if (!current_.HasData()) {
    lock_.Unlock();
    return 0;
  }
  if (source != nullptr) {
    source->port = current_.port;
    source->address = current_.address;
  }
  ULONG n = current_.length - current_.offset;
  if (n > length) n = length;
  if (buffer != nullptr) std::memcpy(buffer, current_.data + current_.offset, n);
  if (consume) {
    current_.offset += n;
    if (current_.offset >= current_.length) {
      receiveArena_.Free(current_.data);
      current_ = DatagramRecord{};
      if (ringCount_ > 0) {
        current_ = ring_[ringHead_];
        ring_[ringHead_] = DatagramRecord{};
        ringHead_ = (ringHead_ + 1) % kRingSlots;
        --ringCount_;
      }
    }
    bytesReceived_ += n;
  }
  lock_.Unlock();
  return static_cast<int>(n);
}

int KDatagramSocketPipe::receiveFrom(void* buffer, USHORT length, SocketAddress* source) {
  return CopyOut(buffer, length, source, true);
}

int KDatagramSocketPipe::peekFrom(void* buffer, USHORT length, SocketAddress* source) {
  return CopyOut(buffer, length, source, false);
}

int KDatagramSocketPipe::sendTo(const void* data, USHORT length, const SocketAddress* destination) {
  if (address_ == nullptr || destination == nullptr) return 0;
  lock_.Lock();
  UCHAR* block = static_cast<UCHAR*>(sendArena_.Allocate(length));
  lock_.Unlock();
  if (block == nullptr) return 0;
  auto* request = static_cast<SendRequest*>(HeapAllocate(udpHeap, sizeof(SendRequest)));
  if (request == nullptr) {
    lock_.Lock();
    sendArena_.Free(block);
    lock_.Unlock();
    return 0;
  }
  request->pipe = this;
  request->block = block;
  TdiInitIpAddress(&request->destination, destination->port, destination->address);
  request->info = TDI_CONNECTION_INFORMATION{0, nullptr, 0, nullptr, sizeof(TA_IP_ADDRESS), &request->destination};
  std::memcpy(block, data, length);
  NTSTATUS status = TdiSendDatagram(address_, block, length, &request->info, &KDatagramSocketPipe::On_sendComplete,
                                    request);
  // A datagram refused at once has been completed already (its block and
  // request are back).
  if (status != STATUS_SUCCESS && status != STATUS_PENDING) return status;
  lock_.Lock();
  bytesSent_ += length;
  lock_.Unlock();
  return length;
}

// DISPATCH_LEVEL, on the transport's thread (or inside the closing of the
// address object); takes the spin lock.
void KDatagramSocketPipe::On_sendComplete(PVOID context, NTSTATUS, ULONG_PTR) {
  auto* request = static_cast<SendRequest*>(context);
  KDatagramSocketPipe* pipe = request->pipe;
  pipe->lock_.Lock();
  pipe->pending_ |= kWritable;
  pipe->sendArena_.Free(request->block);
  pipe->lock_.Unlock();
  HeapFree(udpHeap, request);
  pipe->ScheduleContextSwitch();
}

ULONG KDatagramSocketPipe::HeldCount() {
  lock_.Lock();
  ULONG n = (current_.HasData() ? 1 : 0) + ringCount_;
  lock_.Unlock();
  return n;
}

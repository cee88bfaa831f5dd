// The datagram pipe under a UDP socket: an address object on "\Device\Udp"
// whose received datagrams are kept, with their sources, in a 16 KB arena and
// a ring of 16 records, and whose outgoing datagrams wait in a second 16 KB
// arena until the transport completes them. The transport's dispatch-level
// events become deferred ReadyToReceive / ReadyToSend calls to the owner on
// the owner's timer thread, through the socket's ContextSwitchQueue.
#pragma once

#include "core/context_switch_queue.h"
#include "core/named_heap.h"
#include "net/socket.h"
#include "platform/tdi/tdi.h"

// One received datagram.
struct DatagramRecord {
  USHORT port = 0;     // source, host byte order
  ULONG address = 0;   // source, host byte order
  ULONG length = 0;    // 0 once read to the end
  ULONG offset = 0;    // bytes already read
  UCHAR* data = nullptr;

  bool HasData() const { return data != nullptr && length != 0 && offset < length; }
};

class KDatagramSocketPipe : public ContextSwitchTarget {
 public:
  static constexpr ULONG kArenaSize = 16384;
  static constexpr ULONG kRingSlots = 16;  // one always stays free
  static constexpr ULONG kReadable = 1;
  static constexpr ULONG kWritable = 2;

  // owner receives the events; queue runs them on the owner's thread.
  KDatagramSocketPipe(SocketEventSink* owner, ContextSwitchQueue* queue);
  virtual ~KDatagramSocketPipe();
  KDatagramSocketPipe(const KDatagramSocketPipe&) = delete;
  KDatagramSocketPipe& operator=(const KDatagramSocketPipe&) = delete;

  // Opens the address object on any local address and an ephemeral port.
  NTSTATUS Open();
  bool IsOpen() const { return address_ != nullptr; }
  // Reopens the address object on a new local address. PASSIVE_LEVEL.
  NTSTATUS bind(const TA_IP_ADDRESS& address);
  NTSTATUS SetEvents(bool on);
  NTSTATUS QueryAddress(TA_IP_ADDRESS* out);

  void ReceiveNotify(bool receive, bool send);
  // Bytes copied (0 when nothing is pending); one datagram may take several
  // calls, each with the same source.
  int receiveFrom(void* buffer, USHORT length, SocketAddress* source);
  int peekFrom(void* buffer, USHORT length, SocketAddress* source);
  // The length accepted, 0 when no buffer is free, or the transport's failing
  // status.
  int sendTo(const void* data, USHORT length, const SocketAddress* destination);

  // Runs on the owner's timer thread.
  int ContextSwitch(int value) override;

  // Datagrams held (current one included); for tests.
  ULONG HeldCount();

 private:
  struct SendRequest;

  static NTSTATUS OnReceive(PVOID context, LONG sourceLength, PVOID source, LONG optionsLength, PVOID options,
                            ULONG flags, ULONG indicated, ULONG available, ULONG* taken, PVOID data,
                            TDI_REQUEST* request);
  static void On_sendComplete(PVOID context, NTSTATUS status, ULONG_PTR information);
  void ScheduleContextSwitch();
  int CopyOut(void* buffer, USHORT length, SocketAddress* source, bool consume);

  PTDI_ADDRESS_OBJECT address_ = nullptr;
  SpinLock lock_;
  alignas(8) UCHAR receiveBytes_[kArenaSize];
  HeapRegion receiveArena_;
  DatagramRecord current_;
  DatagramRecord ring_[kRingSlots];
  ULONG ringHead_ = 0;
  ULONG ringCount_ = 0;
  ULONG pending_ = 0;
  bool switchScheduled_ = false;
  ULONG bytesSent_ = 0;
  ULONG bytesReceived_ = 0;
  alignas(8) UCHAR sendBytes_[kArenaSize];
  HeapRegion sendArena_;
  SocketEventSink* owner_;
  ContextSwitchQueue* queue_;
};

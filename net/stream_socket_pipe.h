// The buffer and event engine of one TCP connection. Received bytes go into
// a 16384-byte ring at dispatch level; bytes to send are copied into blocks
// of a 64 KB arena (small writes are first gathered in a 4096-byte staging
// ring) and handed to the transport. The transport callbacks only set event
// bits and post one ContextSwitch to the pipe's queue, which runs it on the
// client's thread, where the client's events are raised.
//
// A client that names its lock (SetClientLock: the mutex its thread holds
// while it runs the client's timers and events) may be given its data events
// (ReadyToReceive, ReadyToSend) on the transport's thread instead, at
// PASSIVE_LEVEL once that thread has served the connection, while it holds
// the client's lock; when the lock is taken, or the transport hands the work
// on, they go to the client's thread as before. Connection events always go
// to the client's thread.
#pragma once

#include "core/context_switch_queue.h"
#include "core/named_heap.h"
#include "core/ring_buffer.h"
#include "core/sync.h"
#include "net/socket.h"
#include "net/tdi_stream_socket.h"

class TCPListenSocket;

enum PipeState : ULONG {
  PIPE_IDLE = 0,
  PIPE_ACCEPTING = 1,
  PIPE_CANCELLING = 2,
  PIPE_REFUSED = 3,
  PIPE_CONNECTING = 4,
  PIPE_CONNECTED = 5,
  PIPE_DROPPED = 6,
  PIPE_ESTABLISHED = 7,
  PIPE_DISCONNECTING = 8,
  PIPE_DISCONNECTED = 9,
  PIPE_REMOTE_CLOSED = 10,
  PIPE_CLOSED = 11,
};

class KStreamSocketPipe : public DNIKStreamSocket, public ContextSwitchTarget {
 public:
  static constexpr ULONG kReceiveRing = 16384;
  static constexpr ULONG kReceiveRequest = 2048;
  // One block takes the largest write (64 KB less its header): a write the
  // network takes at once is sent whole, from the writer's thread.
  static constexpr ULONG kSendArena = 65536;
  static constexpr ULONG kStagingRing = 4096;
  static constexpr ULONG kSmallWrite = 1024;
  static constexpr ULONG kQueueEntries = 16;

  // Pending event bits.
  static constexpr ULONG kReadable = 1;
  static constexpr ULONG kWritable = 2;
  static constexpr ULONG kConnectFinished = 8;
  static constexpr ULONG kDisconnectFinished = 0x10;

  // Report states.
  static constexpr ULONG kReportConnecting = 4;
  static constexpr ULONG kReportOpen = 7;

  KStreamSocketPipe(StreamSocketEventSink* client, TimerTable* table, const TA_IP_ADDRESS* local,
                    ULONG requestCount, ULONG protocol, const char* device);
  ~KStreamSocketPipe() override;

  // Ready for a new connection; the pool calls it when it hands the pipe out.
  void Reset(ULONG requestCount);

  // ---- the client's thread (PASSIVE_LEVEL, under the client's mutex) ----------
  // STATUS_PENDING or 0 when started; STATUS_CONNECTION_ACTIVE when busy.
  NTSTATUS connect(const SocketAddress& remote);
  NTSTATUS disconnect(bool abortive);
  // Bytes read and consumed, 0 when none is waiting, -9 when not open.
  int Read(void* buffer, USHORT length);
  int Peek(void* buffer, USHORT length);
  // Bytes accepted (possibly fewer than length, or 0: wait for ReadyToSend),
  // -9 when not open, or a transport failure.
  int Write(const void* data, USHORT length);
  void ReceiveNotify(bool receive, bool send);

  // DISPATCH_LEVEL, from the listener's connect event: takes the connection
  // on this pipe's endpoint.
  NTSTATUS acceptConnectionFrom(TCPListenSocket* listenSocket, const SocketAddress& remote, DNIKStreamSocket** out);

  void ScheduleContextSwitch();
  // The mutex (through the client's holder) under which the client takes
  // its events; null: only on the client's thread. Cleared by SetClient.
  void SetClientLock(MutexHolder* lock);
  // Runs ContextSwitch here when events are pending (the pool, for pipes
  // without client); never at the same time as a queued run.
  void RunPendingSwitch();
  // The queue's thread: raises the client's events.
  int ContextSwitch(int value) override;

  // ---- transport hooks, DISPATCH_LEVEL --------------------------------------------
  bool OnConnect(LONG, PVOID, LONG, PVOID, DNIKStreamSocket**) override { return false; }
  void OnDisconnect(LONG informationLength, PVOID information, bool abortive) override;
  LONG OnReceive(ULONG indicated, PVOID data, ULONG available, PVOID* buffer, ULONG* length) override;
  void OnReceiveComplete(NTSTATUS status, ULONG length, PVOID buffer) override;
  void On_sendComplete(PVOID context, NTSTATUS status, ULONG_PTR information) override;
  void On_connectComplete(NTSTATUS status, ULONG_PTR information) override;
  void On_disconnectComplete(NTSTATUS status, ULONG_PTR information) override;
  void On_recvComplete(PVOID buffer, NTSTATUS status, ULONG length) override;

  // ---- read by the socket and the pool (the changing ones under the lock) -----------
  void SetClient(StreamSocketEventSink* client);
  StreamSocketEventSink* Client();
  ContextSwitchQueue& Queue() { return queue_; }
  ULONG PipeStateValue();
  void ForceClosed();
  ULONG PendingEvents();
  ULONG ReceiveCount() const { return receiveRing_.Count(); }
  TCPListenSocket* AcceptedFrom() const { return acceptedFrom_; }
  void ForgetAcceptedFrom() { acceptedFrom_ = nullptr; }
  const SocketAddress& RemoteAddress() const { return remote_; }
  const SocketAddress& LocalAddress() const { return local_; }
  NTSTATUS ConnectStatus() const { return connectStatus_; }
  ULONG SendsOutstanding();
  // No block of the send arena is in use.
  bool SendArenaIdle();

 private:
  // ContextSwitch without its final rescheduling; again: events are pending.
  int SwitchOnce(bool* again, ULONG mask);
  // Work left to the transport's thread: the data events under the client's
  // lock, or else to the client's thread. Holds a request reference.
  static void DeliverOnTransportThread(PVOID context);
  void DeliverHere();
  int SendChunk(const void* data, ULONG length);  // pipe lock held
  bool NothingToRead();  // the ring is empty and no receive is posted
  void FlushStaging();
  void PostReceive();
  void DropBufferedLocked();
  // Pipe lock held: moves what it can of the leftover into the ring; true
  // when none is left.
  bool MoveLeftoverLocked();
  bool EndpointActive() const { return State() == CONN_ACTIVE; }

  SpinLock lock_;
  NTSTATUS connectStatus_ = 0;
  SocketAddress remote_;
  SocketAddress local_;
  TA_IP_ADDRESS connectAddress_;
  TDI_CONNECTION_INFORMATION connectRequest_;
  LockedRingBuffer receiveRing_;
  bool transportHasData_ = false;
  UCHAR receiveBuffer_[kReceiveRequest];
  // Bytes of a completed receive request that did not fit the ring (it can
  // fill while the request waits); they go in ahead of anything newer.
  ULONG leftover_ = 0;
  bool receivePosted_ = false;
  ULONG pendingEvents_ = 0;
  bool switchScheduled_ = false;
  bool inSwitch_ = false;
  LONG writtenSinceSwitch_ = 0;
  // A write of the client was refused or partly taken since its last
  // ReadyToSend: the next send completion raises one.
  bool sendWanted_ = false;
  LONG readSinceSwitch_ = 0;
  ULONG pipeState_ = PIPE_IDLE;
  ULONG reportState_ = 0;
  alignas(16) UCHAR arenaBuffer_[kSendArena];
  HeapRegion sendArena_;
  LONG sendsOutstanding_ = 0;
  RingBuffer stagingRing_;
  UCHAR flushBuffer_[2048];
  ULONG requestCount_;
  StreamSocketEventSink* client_;
  MutexHolder* clientLock_ = nullptr;
  // The transport's thread is between reading clientLock_ and checking it
  // again with the lock taken: SetClient waits.
  ULONG delivering_ = 0;
  ContextSwitchQueue queue_;
  TCPListenSocket* acceptedFrom_ = nullptr;
  // The peer closed while the client still had data to read: the close is
  // reported once the client has read it all (or disconnects).
  bool closeDeferred_ = false;
};

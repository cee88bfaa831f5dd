// The stream socket pipe: receive ring, send arena and staging ring, the
// pipe states and the deferred events.
#include "net/stream_socket_pipe.h"

#include <algorithm>
#include <cstring>
#include <thread>

KStreamSocketPipe::KStreamSocketPipe(StreamSocketEventSink* client, TimerTable* table, const TA_IP_ADDRESS* local,
                                     ULONG requestCount, ULONG protocol, const char* device)
    : DNIKStreamSocket(local, requestCount, protocol, device),
      receiveRing_(kReceiveRing),
      sendArena_(arenaBuffer_, kSendArena),
      stagingRing_(kStagingRing),
      requestCount_(requestCount),
      client_(client),
      queue_(kQueueEntries, table) {
  std::memset(&connectAddress_, 0, sizeof connectAddress_);
  std::memset(&connectRequest_, 0, sizeof connectRequest_);
  Reset(requestCount);
  SetEvents(true);
}

// Every request still in flight completes (into this pipe's hooks) before
// the rings and the arena go.
KStreamSocketPipe::~KStreamSocketPipe() {
  Shutdown();
  queue_.Clear();
}

void KStreamSocketPipe::Reset(ULONG requestCount) {
  if (receiveRing_.Capacity() != kReceiveRing) receiveRing_.SetSize(kReceiveRing);
  if (stagingRing_.Capacity() != kStagingRing) stagingRing_.SetSize(kStagingRing);
  receiveRing_.Clear();
  stagingRing_.Clear();
  // No send can complete into the arena any more once nothing is in flight:
  // whatever it still counts as used is gone for good, so it starts whole.
  bool idle = InFlight() == 0;
  lock_.Lock();
  leftover_ = 0;
  receivePosted_ = false;
  switchScheduled_ = false;
  transportHasData_ = false;
  connectStatus_ = 0;
  pendingEvents_ = 0;
  writtenSinceSwitch_ = 0;
  readSinceSwitch_ = 0;
  sendsOutstanding_ = 0;
  sendWanted_ = false;
  if (idle) sendArena_.Reset();
  requestCount_ = requestCount;
  pipeState_ = PIPE_IDLE;
  reportState_ = 0;
  acceptedFrom_ = nullptr;
  closeDeferred_ = false;
  lock_.Unlock();
}

// The pool hands the pipe over while its events may run on another thread.
// A delivery on the transport's thread that has read the old client's lock
// holder is waited out (it only tries the lock), so that the holder is never
// used after its owner let the pipe go. Any IRQL <= DISPATCH_LEVEL.
void KStreamSocketPipe::SetClient(StreamSocketEventSink* client) {
  for (;;) {
    lock_.Lock();
    if (delivering_ == 0) break;
    lock_.Unlock();
    std::this_thread::yield();
  }
  client_ = client;
  clientLock_ = nullptr;
  lock_.Unlock();
}

void KStreamSocketPipe::SetClientLock(MutexHolder* lock) {
  lock_.Lock();
  clientLock_ = lock;
  lock_.Unlock();
}

StreamSocketEventSink* KStreamSocketPipe::Client() {
  lock_.Lock();
  StreamSocketEventSink* client = client_;
  lock_.Unlock();
  return client;
}

ULONG KStreamSocketPipe::PipeStateValue() {
  lock_.Lock();
  ULONG state = pipeState_;
  lock_.Unlock();
  return state;
}

ULONG KStreamSocketPipe::PendingEvents() {
  lock_.Lock();
  ULONG events = pendingEvents_;
  lock_.Unlock();
  return events;
}

bool KStreamSocketPipe::SendArenaIdle() {
  lock_.Lock();
  bool idle = sendArena_.IsEmpty();
  lock_.Unlock();
  return idle;
}

ULONG KStreamSocketPipe::SendsOutstanding() {
  lock_.Lock();
  ULONG n = static_cast<ULONG>(sendsOutstanding_);
  lock_.Unlock();
  return n;
}

void KStreamSocketPipe::ForceClosed() {
  lock_.Lock();
  pipeState_ = PIPE_CLOSED;
  lock_.Unlock();
}

// Pipe lock held.
void KStreamSocketPipe::DropBufferedLocked() {
  receivePosted_ = false;
  transportHasData_ = false;
  receiveRing_.Clear();
  leftover_ = 0;
  pendingEvents_ &= ~kReadable;
  closeDeferred_ = false;
}

// Any thread, IRQL <= DISPATCH_LEVEL: at most one ContextSwitch is queued.
void KStreamSocketPipe::ScheduleContextSwitch() {
  lock_.Lock();
  if (pendingEvents_ == 0 || switchScheduled_) {
    lock_.Unlock();
    return;
  }
  switchScheduled_ = true;
  ULONG events = pendingEvents_;
  // Data events only, raised by a transport callback on its own thread, for
  // a client that named its lock: that thread delivers them when the
  // callback returns, if it can take the lock.
  bool here = (events & ~(kReadable | kWritable)) == 0 && client_ != nullptr && clientLock_ != nullptr &&
              TdiQueuePassiveWork(&KStreamSocketPipe::DeliverOnTransportThread, this);
  lock_.Unlock();
  if (here) {
    BeginRequest();  // keeps the pipe until the work has run
    return;
  }
  queue_.Schedule(this, static_cast<int>(events));
}

// The transport's thread, PASSIVE_LEVEL, once it has served the connection
// whose callback left it; no lock held.
void KStreamSocketPipe::DeliverOnTransportThread(PVOID context) {
  auto* pipe = static_cast<KStreamSocketPipe*>(context);
  pipe->DeliverHere();
  pipe->EndRequest();  // the pipe may go from here on
}

void KStreamSocketPipe::DeliverHere() {
  lock_.Lock();
  StreamSocketEventSink* client = client_;
  MutexHolder* holder = clientLock_;
  bool tryLock = client != nullptr && holder != nullptr;
  if (tryLock) ++delivering_;
  lock_.Unlock();
  PKMUTEX mutex = nullptr;
  bool held = false;
  if (tryLock) {
    mutex = *holder;
    if (mutex != nullptr) {
      LARGE_INTEGER now{};
      held = KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
    }
    lock_.Lock();
    --delivering_;
    bool same = client_ == client && clientLock_ == holder;
    lock_.Unlock();
    if (held && !same) {
      KeReleaseMutex(mutex, FALSE);
      held = false;
    }
  }
  if (!held) {
    // The client's thread runs them as usual (the run stays claimed).
    lock_.Lock();
    ULONG events = pendingEvents_;
    lock_.Unlock();
    queue_.Schedule(this, static_cast<int>(events));
    return;
  }
  TimerTable* table = queue_.Table();
  ULONG arms = table != nullptr ? table->Arms() : 0;
  bool again = false;
  // A client that reads or writes during its event is called again while
  // data events remain: a few rounds here, then on its own thread.
  for (int round = 0;; ++round) {
    if (SwitchOnce(&again, kReadable | kWritable) != 0 || !again || round == 3) break;
    lock_.Lock();
    bool claim = !switchScheduled_ && (pendingEvents_ & ~(kReadable | kWritable)) == 0 && client_ == client;
    if (claim) switchScheduled_ = true;
    lock_.Unlock();
    if (!claim) break;
  }
  // Still under the client's lock, which keeps its table: once the lock is
  // given back, the client may let the pipe go and its table with it.
  if (again) ScheduleContextSwitch();
  // Timers the client armed from here: its thread may sleep past them.
  if (table != nullptr && table->Arms() != arms) table->Event().Set();
  KeReleaseMutex(mutex, FALSE);
}

void KStreamSocketPipe::RunPendingSwitch() {
  lock_.Lock();
  bool run = pendingEvents_ != 0;
  lock_.Unlock();
  if (run) ContextSwitch(0);
}

// ---- the deferred events -------------------------------------------------------------

// Runs on the thread of the queue's table, PASSIVE_LEVEL.
int KStreamSocketPipe::ContextSwitch(int) {
  bool again = false;
  int result = SwitchOnce(&again, ~0u);
  if (again) ScheduleContextSwitch();
  return result;
}

// PASSIVE_LEVEL, on the client's thread or, for data events (mask) under the
// client's lock, on the transport's; events outside mask stay pending.
int KStreamSocketPipe::SwitchOnce(bool* again, ULONG mask) {
  *again = false;
  bool reportFailure = false, reportClose = false;
  lock_.Lock();
  if (inSwitch_) {
    // Already running on another thread (the pool's); that run reschedules.
    lock_.Unlock();
    return 0;
  }
  inSwitch_ = true;
  ULONG set = pendingEvents_ & mask;
  pendingEvents_ &= ~mask;

  if (set & kConnectFinished) {
    set &= ~kConnectFinished;
    if (pipeState_ == PIPE_CANCELLING) {
      pipeState_ = PIPE_ESTABLISHED;
      lock_.Unlock();
      disconnect(true);
      set = 0;
      lock_.Lock();
    } else if (pipeState_ == PIPE_CONNECTED || pipeState_ == PIPE_DROPPED) {
      bool dropped = pipeState_ == PIPE_DROPPED;
      pipeState_ = (dropped || connectStatus_ != 0) ? PIPE_CLOSED : PIPE_ESTABLISHED;
      local_ = {};
      lock_.Unlock();
      TA_IP_ADDRESS mine;
      if (NT_SUCCESS(queryConnectionAddress(&mine))) {
        USHORT port;
        ULONG address;
        if (TdiReadIpAddress(&mine, sizeof mine, &port, &address)) {
          lock_.Lock();
          local_ = {port, address};
          lock_.Unlock();
        }
      }
      lock_.Lock();
      NTSTATUS status = connectStatus_;
      reportState_ = status == 0 ? kReportOpen : 0;
      StreamSocketEventSink* client = client_;
      SocketAddress remote = remote_;
      lock_.Unlock();
      if (client) {
        if (status == 0) {
          client->ConnectionOpened(0, &remote, remote.port);
        } else {
          reportFailure = true;
        }
      }
      if (dropped) {
        set |= kDisconnectFinished;
        lock_.Lock();
        pipeState_ = PIPE_REMOTE_CLOSED;
        lock_.Unlock();
      } else if (status != 0) {
        set |= kDisconnectFinished;
        lock_.Lock();
        pipeState_ = PIPE_DISCONNECTED;
        lock_.Unlock();
      } else {
        SetEvents(true);
      }
      lock_.Lock();
    }
  }

  if (set & kDisconnectFinished) {
    set &= ~kDisconnectFinished;
    if (pipeState_ == PIPE_REMOTE_CLOSED) {
      // Deliver what the peer sent before closing while the client reads.
      readSinceSwitch_ = 1;
      StreamSocketEventSink* client = client_;
      lock_.Unlock();
      while (client && readSinceSwitch_ > 0 && receiveRing_.Count() > 0) {
        readSinceSwitch_ = 0;
        client->ReadyToReceive();
      }
      lock_.Lock();
      if (client_ && receiveRing_.Count() > 0 && pipeState_ == PIPE_REMOTE_CLOSED) {
        // The client stopped reading: keep the data and the close for later.
        closeDeferred_ = true;
      } else {
        pipeState_ = PIPE_CLOSED;
        pendingEvents_ = 0;
        if (reportState_ == kReportOpen) {
          reportClose = true;
          reportState_ = 0;
        }
        receiveRing_.Clear();
        leftover_ = 0;
      }
    } else {
      pipeState_ = PIPE_CLOSED;
      pendingEvents_ = 0;
      receiveRing_.Clear();
      leftover_ = 0;
    }
    set = 0;
    receivePosted_ = false;
    transportHasData_ = false;
  } else if (set & (kReadable | kWritable)) {
    writtenSinceSwitch_ = 0;
    readSinceSwitch_ = 0;
    bool open = reportState_ == kReportOpen &&
                (EndpointActive() || (pipeState_ == PIPE_REMOTE_CLOSED && receiveRing_.Count() > 0));
    if (open) {
      StreamSocketEventSink* client = client_;
      bool writable = (set & kWritable) && EndpointActive();
      if (writable) sendWanted_ = false;  // a write that finds no room from here on asks again
      lock_.Unlock();
      if (client && (set & kReadable)) {
        client->ReadyToReceive();
        // Room the client asked to hear about while it read (or a send
        // completion meanwhile) is reported in this run, not in another one.
        lock_.Lock();
        if (!writable && (mask & kWritable) && (pendingEvents_ & kWritable) &&
            (pendingEvents_ & (kConnectFinished | kDisconnectFinished)) == 0 && client_ == client &&
            reportState_ == kReportOpen && EndpointActive()) {
          pendingEvents_ &= ~kWritable;
          writable = true;
          sendWanted_ = false;
        }
        lock_.Unlock();
      }
      if (writable) {
        FlushStaging();
        if (client) client->ReadyToSend();
      }
      lock_.Lock();
      set &= ~(kReadable | kWritable);
      if (readSinceSwitch_ > 0 && receiveRing_.Count() > 0 && client_) set |= kReadable;
      if (writtenSinceSwitch_ > 0 && client_) set |= kWritable;
      writtenSinceSwitch_ = 0;
      readSinceSwitch_ = 0;
      // Raised during the calls for data that the client has read since:
      // a further run would find nothing to read.
      if (receiveRing_.Count() == 0 && leftover_ == 0) pendingEvents_ &= ~kReadable;
    } else {
      set &= ~(kReadable | kWritable);
    }
  }

  pendingEvents_ |= set;
  switchScheduled_ = false;
  inSwitch_ = false;
  NTSTATUS status = connectStatus_;
  StreamSocketEventSink* client = client_;
  SocketAddress remote = remote_;
  bool pending = pendingEvents_ != 0;
  lock_.Unlock();

  if (reportFailure && client) {
    client->ConnectionOpened(status, &remote, remote.port);
    return 1;
  }
  if (reportClose && client) {
    client->ConnectionClosed(status);
    return 1;
  }
  *again = pending;
  return 0;
}

// ---- receiving ----------------------------------------------------------------------------

// DISPATCH_LEVEL: the transport's receive event.
LONG KStreamSocketPipe::OnReceive(ULONG indicated, PVOID data, ULONG available, PVOID*, ULONG*) {
  lock_.Lock();
  if (pipeState_ != PIPE_ACCEPTING && pipeState_ != PIPE_CONNECTED && pipeState_ != PIPE_ESTABLISHED) {
    lock_.Unlock();
    return static_cast<LONG>(indicated);  // discarded
  }
  ULONG taken = MoveLeftoverLocked() ? receiveRing_.Write(data, indicated) : 0;
  if (receiveRing_.Count() > 0) pendingEvents_ |= kReadable;
  if (taken < available) transportHasData_ = true;
  lock_.Unlock();
  ScheduleContextSwitch();
  return static_cast<LONG>(taken);
}

// DISPATCH_LEVEL: a receive the receive event asked for (the pipe never asks).
void KStreamSocketPipe::OnReceiveComplete(NTSTATUS status, ULONG length, PVOID buffer) {
  if (status != 0 || !buffer) return;
  lock_.Lock();
  if (pipeState_ == PIPE_CONNECTED || pipeState_ == PIPE_ESTABLISHED) {
    ULONG taken = receiveRing_.Write(buffer, length);
    if (receiveRing_.Count() > 0) pendingEvents_ |= kReadable;
    if (taken < length) transportHasData_ = true;
  }
  lock_.Unlock();
  ScheduleContextSwitch();
}

// DISPATCH_LEVEL: the pipe's own receive request completed.
void KStreamSocketPipe::On_recvComplete(PVOID, NTSTATUS status, ULONG length) {
  lock_.Lock();
  receivePosted_ = false;
  if (status == 0 && length == 0) transportHasData_ = false;  // nothing was left to fetch
  if (status != 0 || length == 0 || (pipeState_ != PIPE_CONNECTED && pipeState_ != PIPE_ESTABLISHED)) {
    lock_.Unlock();
    return;
  }
  // The ring may have filled through the receive event while the request
  // waited: what does not fit stays as leftover, nothing is dropped.
  leftover_ = length;
  MoveLeftoverLocked();
  if (receiveRing_.Count() > 0) pendingEvents_ |= kReadable;
  lock_.Unlock();
  ScheduleContextSwitch();
}

bool KStreamSocketPipe::MoveLeftoverLocked() {
  if (leftover_ == 0) return true;
  ULONG w = receiveRing_.Write(receiveBuffer_, leftover_);
  if (w > 0 && w < leftover_) std::memmove(receiveBuffer_, receiveBuffer_ + w, leftover_ - w);
  leftover_ -= w;
  return leftover_ == 0;
}

// The client's thread: fetches what the transport still holds.
void KStreamSocketPipe::PostReceive() {
  lock_.Lock();
  MoveLeftoverLocked();
  if (receiveRing_.Count() > 0 || leftover_ > 0) {
    pendingEvents_ |= kReadable;
    lock_.Unlock();
    ScheduleContextSwitch();
    return;
  }
  while (!receivePosted_ && pipeState_ == PIPE_ESTABLISHED && transportHasData_) {
    ULONG size = std::min(kReceiveRequest, receiveRing_.FreeSpace());
    if (size == 0) break;
    receivePosted_ = true;
    lock_.Unlock();
    NTSTATUS s = receive(receiveBuffer_, size, 0);
    lock_.Lock();
    if (s == STATUS_PENDING) break;
    receivePosted_ = false;
    if (!NT_SUCCESS(s)) break;
  }
  lock_.Unlock();
}

void KStreamSocketPipe::ReceiveNotify(bool receive, bool send) {
  bool post = false;
  lock_.Lock();
  if (send) pendingEvents_ |= kWritable;
  if (receive) {
    if (receiveRing_.Count() > 0) {
      pendingEvents_ |= kReadable;
    } else if (!receivePosted_) {
      post = true;
    }
  }
  lock_.Unlock();
  if (post) PostReceive();
  ScheduleContextSwitch();
}

bool KStreamSocketPipe::NothingToRead() {
  lock_.Lock();
  bool nothing = receiveRing_.Count() == 0 && !receivePosted_;
  lock_.Unlock();
  return nothing;
}

int KStreamSocketPipe::Read(void* buffer, USHORT length) {
  if (NothingToRead()) {
    if (!EndpointActive()) return SOCKERR_NOT_OPEN;
    PostReceive();
    if (receiveRing_.Count() == 0) return 0;
  }
  ULONG n = receiveRing_.Read(buffer, length);
  lock_.Lock();
  readSinceSwitch_ += static_cast<LONG>(n);
  MoveLeftoverLocked();
  bool post = receiveRing_.FreeSpace() > kReceiveRequest && !receivePosted_ && leftover_ == 0 && EndpointActive();
  bool finishClose = closeDeferred_ && receiveRing_.Count() == 0;
  if (finishClose) {
    closeDeferred_ = false;
    pendingEvents_ |= kDisconnectFinished;
  }
  lock_.Unlock();
  if (post) PostReceive();
  if (finishClose) ScheduleContextSwitch();
  return static_cast<int>(n);
}

int KStreamSocketPipe::Peek(void* buffer, USHORT length) {
  if (NothingToRead()) {
    if (!EndpointActive()) return SOCKERR_NOT_OPEN;
    PostReceive();
    if (receiveRing_.Count() == 0) return 0;
  }
  ULONG n = receiveRing_.Peek(buffer, length);
  lock_.Lock();
  readSinceSwitch_ += static_cast<LONG>(n);
  lock_.Unlock();
  return static_cast<int>(n);
}

// ---- sending ------------------------------------------------------------------------------

// Pipe lock held on entry and on return; released around the request. Sends
// exactly the bytes given: the arena may hand out a larger block.
int KStreamSocketPipe::SendChunk(const void* data, ULONG length) {
  if (!EndpointActive()) return STATUS_CONNECTION_INVALID;
  ULONG size = length;
  PVOID block = sendArena_.AllocateUpTo(size);
  if (!block || size == 0) return 0;
  ULONG n = std::min(size, length);
  std::memcpy(block, data, n);
  ++sendsOutstanding_;
  // Before the request: it may complete on this thread, inside send().
  if (n < length) sendWanted_ = true;
  lock_.Unlock();
  NTSTATUS s = send(block, n, block, 0);
  lock_.Lock();
  if (s == STATUS_PENDING || s == STATUS_SUCCESS) return static_cast<int>(n);
  if (s == STATUS_INSUFFICIENT_RESOURCES) return 0;
  return s;
}

int KStreamSocketPipe::Write(const void* data, USHORT length) {
  lock_.Lock();
  if (!EndpointActive() || pipeState_ != PIPE_ESTABLISHED) {
    lock_.Unlock();
    return SOCKERR_NOT_OPEN;
  }
  if (static_cast<ULONG>(sendsOutstanding_) >= requestCount_ - 4) {
    sendWanted_ = true;
    lock_.Unlock();
    return 0;
  }
  if (stagingRing_.Count() > 0) {
    // Never overtake staged bytes.
    ULONG n = stagingRing_.Write(data, length);
    writtenSinceSwitch_ += static_cast<LONG>(n);
    if (n < length) sendWanted_ = true;
    lock_.Unlock();
    FlushStaging();
    return static_cast<int>(n);
  }
  int r;
  if (length < kSmallWrite && sendsOutstanding_ > 2) {
    r = static_cast<int>(stagingRing_.Write(data, length));
  } else {
    r = SendChunk(data, length);
  }
  if (r > 0) writtenSinceSwitch_ += r;
  if (r < static_cast<int>(length)) sendWanted_ = true;
  lock_.Unlock();
  return r;
}

void KStreamSocketPipe::FlushStaging() {
  lock_.Lock();
  while (static_cast<ULONG>(sendsOutstanding_) < requestCount_ - 4 && stagingRing_.Count() > 0 &&
         !(stagingRing_.Count() < kSmallWrite && sendsOutstanding_ > 2)) {
    ULONG n = stagingRing_.Peek(flushBuffer_, kSmallWrite);
    int r = SendChunk(flushBuffer_, n);
    if (r <= 0 || static_cast<ULONG>(r) > n) break;
    stagingRing_.Read(nullptr, static_cast<ULONG>(r));
  }
  lock_.Unlock();
}

// DISPATCH_LEVEL. Raises ReadyToSend only for a client that waits for room (a
// write of its was refused or partly taken since its last ReadyToSend) or
// while staged bytes wait for it: a send that completes after a write taken
// whole wakes nobody. A failed send raises it as well, so that a writer
// waiting for room is never left without an event.
void KStreamSocketPipe::On_sendComplete(PVOID context, NTSTATUS status, ULONG_PTR) {
  lock_.Lock();
  if (status != 0 || sendWanted_ || stagingRing_.Count() > 0) pendingEvents_ |= kWritable;
  sendArena_.Free(context);
  if (sendsOutstanding_ > 0) --sendsOutstanding_;
  lock_.Unlock();
  ScheduleContextSwitch();
}

// ---- connecting ---------------------------------------------------------------------------

NTSTATUS KStreamSocketPipe::connect(const SocketAddress& remote) {
  if (State() != CONN_IDLE) return STATUS_CONNECTION_ACTIVE;
  lock_.Lock();
  remote_ = remote;
  transportHasData_ = false;
  TdiInitIpAddress(&connectAddress_, remote.port, remote.address);
  connectRequest_.RemoteAddress = &connectAddress_;
  connectRequest_.RemoteAddressLength = sizeof connectAddress_;
  sendsOutstanding_ = 0;
  sendWanted_ = false;
  stagingRing_.Clear();
  switchScheduled_ = false;
  pipeState_ = PIPE_CONNECTING;
  reportState_ = kReportConnecting;
  connectStatus_ = 0;
  lock_.Unlock();
  if (HasConnected()) {
    TA_IP_ADDRESS any;
    TdiInitIpAddress(&any, 0, 0);
    bindAddress(&any, 6);
  }
  SetEvents(true);
  return DNIKStreamSocket::connect(&connectRequest_, 0);
}

// DISPATCH_LEVEL, from the listener's connect event.
NTSTATUS KStreamSocketPipe::acceptConnectionFrom(TCPListenSocket* listenSocket, const SocketAddress& remote,
                                                 DNIKStreamSocket** out) {
  lock_.Lock();
  KIRQL irql = LockEndpoint();
  NTSTATUS result;
  if ((pendingEvents_ & kDisconnectFinished) || State() != CONN_IDLE) {
    result = STATUS_CONNECTION_ACTIVE;
  } else if (!out) {
    result = STATUS_INVALID_PARAMETER;
  } else {
    *out = this;
    remote_ = remote;
    SetStateLocked(CONN_OFFERING);
    pipeState_ = PIPE_ACCEPTING;
    acceptedFrom_ = listenSocket;
    result = STATUS_SUCCESS;
  }
  UnlockEndpoint(irql);
  lock_.Unlock();
  return result;
}

// DISPATCH_LEVEL: the connect or accept finished.
void KStreamSocketPipe::On_connectComplete(NTSTATUS status, ULONG_PTR) {
  lock_.Lock();
  switch (pipeState_) {
    case PIPE_ACCEPTING:
    case PIPE_CONNECTING:
      pipeState_ = PIPE_CONNECTED;
      connectStatus_ = status;
      pendingEvents_ |= kConnectFinished;
      transportHasData_ = false;
      break;
    case PIPE_CANCELLING:
      connectStatus_ = status;
      pendingEvents_ = kConnectFinished;
      transportHasData_ = false;
      break;
    case PIPE_REFUSED:
    case PIPE_DISCONNECTING:
    case PIPE_DISCONNECTED:
      connectStatus_ = STATUS_REQUEST_ABORTED;
      pendingEvents_ &= ~kConnectFinished;
      transportHasData_ = false;
      break;
    default:
      break;
  }
  lock_.Unlock();
  ScheduleContextSwitch();
}

// ---- disconnecting ------------------------------------------------------------------------

NTSTATUS KStreamSocketPipe::disconnect(bool abortive) {
  bool schedule = false;
  lock_.Lock();
  if (pipeState_ == PIPE_CONNECTED) {
    pendingEvents_ &= ~kConnectFinished;
    if (connectStatus_ == 0) {
      pipeState_ = PIPE_ESTABLISHED;
    } else {
      pipeState_ = PIPE_REMOTE_CLOSED;
      pendingEvents_ |= kDisconnectFinished;
      schedule = true;
    }
  }
  switch (pipeState_) {
    case PIPE_IDLE:
      lock_.Unlock();
      return STATUS_ADDRESS_NOT_ASSOCIATED;
    case PIPE_ACCEPTING:
      pipeState_ = PIPE_CANCELLING;
      reportState_ = 0;
      lock_.Unlock();
      return STATUS_SUCCESS;
    case PIPE_DISCONNECTING:
    case PIPE_DISCONNECTED:
      reportState_ = 0;
      lock_.Unlock();
      return STATUS_SUCCESS;
    case PIPE_ESTABLISHED:
      // What is staged still goes out, in pieces of up to 2048 bytes.
      while (stagingRing_.Count() > 0) {
        ULONG n = stagingRing_.Peek(flushBuffer_, sizeof flushBuffer_);
        int r = SendChunk(flushBuffer_, n);
        if (r <= 0 || static_cast<ULONG>(r) > n) break;
        stagingRing_.Read(nullptr, static_cast<ULONG>(r));
        if (static_cast<ULONG>(r) < n) break;
      }
      DropBufferedLocked();
      [[fallthrough]];
    case PIPE_CONNECTING: {
      pipeState_ = PIPE_DISCONNECTING;
      reportState_ = 0;
      lock_.Unlock();
      return DNIKStreamSocket::disconnect(abortive, 0);
    }
    case PIPE_REMOTE_CLOSED: {
      bool finished = (pendingEvents_ & kDisconnectFinished) || closeDeferred_;
      stagingRing_.Clear();
      pendingEvents_ &= ~kWritable;
      DropBufferedLocked();
      if (finished) {
        pipeState_ = PIPE_DISCONNECTED;
        pendingEvents_ |= kDisconnectFinished;
        schedule = true;
      } else {
        pipeState_ = PIPE_DISCONNECTING;
      }
      reportState_ = 0;
      lock_.Unlock();
      if (schedule) ScheduleContextSwitch();
      return STATUS_SUCCESS;
    }
    default:
      lock_.Unlock();
      if (schedule) ScheduleContextSwitch();
      return STATUS_INVALID_DEVICE_STATE;
  }
}

// DISPATCH_LEVEL: the peer ended the connection. A reset is remembered, so
// that the close is reported as one.
void KStreamSocketPipe::OnDisconnect(LONG, PVOID, bool abortive) {
  lock_.Lock();
  switch (pipeState_) {
    case PIPE_ACCEPTING:
      pipeState_ = PIPE_REFUSED;
      connectStatus_ = STATUS_CONNECTION_REFUSED;
      pendingEvents_ &= ~kConnectFinished;
      break;
    case PIPE_CONNECTED:
      pendingEvents_ &= ~kConnectFinished;
      break;
    case PIPE_ESTABLISHED:
    case PIPE_REMOTE_CLOSED:
      pipeState_ = PIPE_REMOTE_CLOSED;
      if (abortive && connectStatus_ == 0) connectStatus_ = STATUS_CONNECTION_RESET;
      break;
    default:
      break;
  }
  lock_.Unlock();
}

// DISPATCH_LEVEL: the endpoint is idle again.
void KStreamSocketPipe::On_disconnectComplete(NTSTATUS, ULONG_PTR) {
  bool schedule = false;
  lock_.Lock();
  switch (pipeState_) {
    case PIPE_ACCEPTING:
    case PIPE_REFUSED:
    case PIPE_CONNECTING:
      connectStatus_ = STATUS_CONNECTION_REFUSED;
      pipeState_ = PIPE_CONNECTED;
      [[fallthrough]];
    case PIPE_CONNECTED:
      if (connectStatus_ != 0) {
        DropBufferedLocked();
      } else {
        pipeState_ = PIPE_DROPPED;
      }
      pendingEvents_ |= kConnectFinished;
      schedule = true;
      break;
    case PIPE_CANCELLING:
    case PIPE_DISCONNECTING:
      pipeState_ = PIPE_DISCONNECTED;
      pendingEvents_ &= ~kConnectFinished;
      pendingEvents_ |= kDisconnectFinished;
      DropBufferedLocked();
      schedule = true;
      break;
    case PIPE_ESTABLISHED:
      pipeState_ = PIPE_REMOTE_CLOSED;
      [[fallthrough]];
    case PIPE_REMOTE_CLOSED:
      pendingEvents_ |= kDisconnectFinished;  // received data stays for delivery
      schedule = true;
      break;
    default:
      DropBufferedLocked();
      break;
  }
  stagingRing_.Clear();
  pendingEvents_ &= ~kWritable;
  lock_.Unlock();
  if (schedule) ScheduleContextSwitch();
}

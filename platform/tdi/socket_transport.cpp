// The TCP and UDP transports over Linux sockets.
//
// A few I/O threads per transport each run an epoll loop over non-blocking
// sockets: a connection endpoint is given one of them when it is opened and
// keeps it for its life; address objects (listening, accepting, datagrams)
// are all served by the first. A connection's own lock guards its state;
// each thread's lock guards the membership of its objects, their marks for
// service and the state of the address objects it serves. Callers change a
// connection's state and mark it for service, and its thread does every
// socket read and write (but for a send written at once on the caller's
// thread) and calls every event handler and completion, at DISPATCH_LEVEL,
// with the locks released. Lock order: a connection's lock, then its
// thread's; a thread never takes a connection's lock while it holds its own.
//
// No peer keeps a socket open: an orderly close of ours waits for the
// peer's at most the time its caller gave, on the platform clock (each
// thread keeps the deadlines of its connections and a kernel timer for the
// first of them, whose DPC wakes it); then the connection is reset. A
// closed endpoint's socket goes at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/ke/clock.h"
#include "platform/ke/ke.h"
#include "platform/tdi/transport.h"

namespace {

constexpr size_t kReceiveChunk = 16384;  // one read: what a client ring of 16 KB takes at once
constexpr int kReadsPerTurn = 4;         // reads of one connection before the others get a turn
constexpr int kConnectSynRetries = 4;    // with the user time-out below, about 21 s
constexpr unsigned kConnectTimeoutMs = 21000;
constexpr unsigned kIoThreadsPerCore = 2;
constexpr unsigned kMaxIoThreads = 32;  // the TCP transport's I/O threads

// Two per core. The I/O threads do the work that a driver does at
// DISPATCH_LEVEL, ahead of every thread, for all their connections; here the
// scheduler gives each of them only the share of any other runnable thread.
// With thousands of busy ports a thread per core got a third of a core and
// fell a few hundred ms behind at times; with two per core they keep up.
unsigned IoThreadCount() {
  return std::clamp(kIoThreadsPerCore * std::thread::hardware_concurrency(), 1u, kMaxIoThreads);
}

NTSTATUS ErrnoStatus(int e) {
  switch (e) {
    case ECONNREFUSED: return STATUS_CONNECTION_REFUSED;
    case ETIMEDOUT: return STATUS_IO_TIMEOUT;
    case ENETUNREACH: return STATUS_NETWORK_UNREACHABLE;
    case EHOSTUNREACH: return STATUS_HOST_UNREACHABLE;
    case ECONNRESET: case EPIPE: return STATUS_CONNECTION_RESET;
    case ECONNABORTED: return STATUS_CONNECTION_ABORTED;
    case EADDRINUSE: return STATUS_ADDRESS_ALREADY_EXISTS;
    case EADDRNOTAVAIL: return STATUS_INVALID_ADDRESS;
    case ENOMEM: case ENOBUFS: case EMFILE: case ENFILE: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_UNSUCCESSFUL;
  }
}

std::atomic<ULONG> gListenAddress{0};

sockaddr_in ToSockaddr(USHORT port, ULONG address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

void FillFromSockaddr(const sockaddr_in& sa, TA_IP_ADDRESS* out) {
  TdiInitIpAddress(out, ntohs(sa.sin_port), ntohl(sa.sin_addr.s_addr));
}

void ResetAndClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

struct Completion {
  PTDI_COMPLETION routine = nullptr;
  PVOID context = nullptr;
};

struct SendRequest {
  const UCHAR* data;
  ULONG length;
  ULONG done;
  Completion completion;
};

struct ReceiveRequest {
  UCHAR* buffer;
  ULONG length;
  Completion completion;
};

struct Datagram {
  std::vector<UCHAR> data;
  sockaddr_in to;
  Completion completion;
};

class SocketTransport;
struct Connection;

// One I/O thread and what it serves. Its lock guards the membership of its
// connections, their marks for service, its own state below, and (the first
// thread's) the address objects.
struct Shard {
  SocketTransport* transport = nullptr;
  std::mutex mu;
  std::condition_variable served;
  std::atomic<PKTHREAD> thread{nullptr};
  int epfd = -1;
  int wakefd = -1;
  std::set<Connection*> connections;  // the live connections it serves
  // Connections marked for service, first marked first (Connection::marked
  // says which are here).
  Connection* dirtyHead = nullptr;
  Connection* dirtyTail = nullptr;
  size_t dirtyCount = 0;
  std::set<struct Address*> dirtyAddresses;
  // The thread waits for readiness with nothing marked (or is yet to start
  // its first wait): a mark must wake it.
  bool sleeping = true;
  // An address object is being served: its callbacks may not leave work to
  // this thread (TdiQueuePassiveWork), since others wait to be served. A
  // connection's may. The thread's own.
  bool handOff = false;
  // An object's service is under way: it holds the object's address object
  // across its callbacks, so an address object is freed only once every
  // thread has ended the service it was in.
  bool serving = false;
  uint64_t services = 0;  // services ended
  // Connections another I/O thread closed: an event for one may already
  // have been fetched by this thread's wait and not yet looked at, so each
  // is freed here, after a batch of events that began after it was closed.
  // `buried` since the last batch was looked at, `settled` since the one
  // before.
  std::vector<Connection*> buried;
  std::vector<Connection*> settled;
  // Orderly closes of its connections waiting for the peer's, by the
  // interrupt time at which they give up; the timer is set for the first.
  std::set<std::pair<ULONGLONG, Connection*>> releaseDeadlines;
  KTIMER releaseTimer;
  KDPC releaseDpc;
  ~Shard();
};

struct Address : TDI_ADDRESS_OBJECT {
  USHORT port = 0;  // host order, as opened (0: any)
  ULONG ip = 0;
  int fd = -1;      // TCP: reserves a given port, or listens; UDP: the socket
  bool listening = false;
  bool closing = false;
  // Read by the threads of the connections associated with it, without the
  // first thread's lock: a context is stored before its handler.
  std::atomic<PVOID> handler[6] = {};
  std::atomic<PVOID> context[6] = {};
  std::deque<Datagram> datagrams;

  PVOID Handler(int type) const { return handler[type].load(std::memory_order_acquire); }
  PVOID Context(int type) const { return context[type].load(std::memory_order_relaxed); }
};

enum class ConnState { Idle, Connecting, Active };

struct Connection : TDI_CONNECTION_OBJECT {
  Shard* shard = nullptr;  // fixed for its life
  PVOID context = nullptr;

  // Under the shard's lock: its mark for service (set first, without that
  // lock, by the one who marks it), its place among the marked, whether a
  // service of it is under way (on its thread, or on another I/O thread
  // that closes it: an I/O thread never waits for another one's loop, which
  // may be waiting for it in turn), and how many threads hold on to it
  // without its lock (it is freed only once none does).
  std::atomic<bool> marked{false};
  Connection* dirtyPrev = nullptr;
  Connection* dirtyNext = nullptr;
  bool inService = false;
  int pins = 0;

  // Everything below is under its own lock.
  std::mutex mu;
  // Written under its lock and, when it is cleared by an address object's
  // close, under the shard's lock instead; read under either.
  std::atomic<struct Address*> address{nullptr};
  int fd = -1;
  ConnState state = ConnState::Idle;
  ULONG epollMask = 0;
  bool registered = false;

  bool connectPending = false;  // a connect request waits for its completion
  bool connectStarted = false;
  NTSTATUS connectFailure = STATUS_SUCCESS;
  sockaddr_in remote{};
  TDI_CONNECTION_INFORMATION* connectReturn = nullptr;
  Completion connect;

  std::deque<SendRequest> sends;
  std::deque<ReceiveRequest> receives;
  // Taken from the socket, not yet by the client: received[receivedHead,
  // receivedEnd). The buffer is made at the first read and kept, so a read
  // does not clear it first. Only a service of the connection touches it,
  // and reads into it with the lock released.
  std::unique_ptr<UCHAR[]> received;
  size_t receivedHead = 0;
  size_t receivedEnd = 0;
  bool offerBlocked = false;     // the client took part of an offer
  bool peerClosed = false;       // end of stream read
  bool releaseIndicated = false;
  bool resetSeen = false;
  bool releaseRequested = false;
  bool shutWrite = false;
  // Under the shard's lock: when our orderly close stops waiting for the
  // peer's (0: no bound armed); set by the thread once that time passed,
  // and taken by the connection's service.
  ULONGLONG releaseDeadline = 0;
  std::atomic<bool> releaseExpired{false};
  std::deque<Completion> releases;  // orderly disconnects waiting for the sends
  bool abortRequested = false;
  std::deque<Completion> aborts;

  bool closing = false;
  std::atomic<bool> closeDone{false};  // read under the shard's lock by a closer

  // A caller's thread writes a send with the lock released: meanwhile the
  // I/O thread neither writes nor shuts down nor closes the socket, and
  // leaves it to that thread to mark the connection again (serviceDeferred).
  bool sending = false;
  bool serviceDeferred = false;
  std::condition_variable sendDone;  // a close waits for that write

  // An inbound connection the first thread accepted for this endpoint, handed
  // to the endpoint's own thread, which completes the accept: so the accept's
  // completion comes before the connection's first event.
  int acceptFd = -1;
  sockaddr_in acceptPeer{};
  Address* acceptFrom = nullptr;  // compared only
  TDI_CONNECTION_INFORMATION* acceptReturn = nullptr;
  Completion acceptDone;

  Address* Associated() const { return address.load(std::memory_order_acquire); }
  size_t Buffered() const { return receivedEnd - receivedHead; }
  void DropReceived() { receivedHead = receivedEnd = 0; }
};

Shard::~Shard() {
  for (Connection* c : buried) delete c;
  for (Connection* c : settled) delete c;
}

class SocketTransport : public TdiTransport {
 public:
  explicit SocketTransport(bool stream)
      : stream_(stream), shardCount_(stream ? IoThreadCount() : 1), shards_(new Shard[shardCount_]) {
    for (unsigned i = 0; i < shardCount_; ++i) shards_[i].transport = this;
  }

  NTSTATUS OpenAddress(const TA_IP_ADDRESS* address, PTDI_ADDRESS_OBJECT* out) override;
  NTSTATUS CloseAddress(PTDI_ADDRESS_OBJECT address) override;
  NTSTATUS OpenConnection(PVOID context, PTDI_CONNECTION_OBJECT* out) override;
  NTSTATUS CloseConnection(PTDI_CONNECTION_OBJECT connection) override;
  NTSTATUS Associate(PTDI_CONNECTION_OBJECT connection, PTDI_ADDRESS_OBJECT address) override;
  NTSTATUS Disassociate(PTDI_CONNECTION_OBJECT connection) override;
  NTSTATUS SetEventHandler(PTDI_ADDRESS_OBJECT address, LONG type, PVOID handler, PVOID context) override;
  NTSTATUS Connect(PTDI_CONNECTION_OBJECT connection, const TDI_CONNECTION_INFORMATION* request,
                   TDI_CONNECTION_INFORMATION* returnInfo, PTDI_COMPLETION completion, PVOID context) override;
  bool CancelConnect(PTDI_CONNECTION_OBJECT connection) override;
  NTSTATUS Disconnect(PTDI_CONNECTION_OBJECT connection, ULONG flags, ULONG timeoutMs,
                      PTDI_COMPLETION completion, PVOID context) override;
  NTSTATUS Send(PTDI_CONNECTION_OBJECT connection, const void* data, ULONG length, PTDI_COMPLETION completion,
                PVOID context) override;
  NTSTATUS Receive(PTDI_CONNECTION_OBJECT connection, void* buffer, ULONG length, PTDI_COMPLETION completion,
                   PVOID context) override;
  NTSTATUS SendDatagram(PTDI_ADDRESS_OBJECT address, const void* data, ULONG length,
                        const TDI_CONNECTION_INFORMATION* destination, PTDI_COMPLETION completion,
                        PVOID context) override;
  NTSTATUS QueryAddress(PTDI_ADDRESS_OBJECT address, TA_IP_ADDRESS* out) override;
  NTSTATUS QueryConnectionAddress(PTDI_CONNECTION_OBJECT connection, TA_IP_ADDRESS* out) override;
  NTSTATUS SetInformation(PTDI_CONNECTION_OBJECT connection, ULONG id, const void* value, ULONG length) override;

 private:
  using Lock = std::unique_lock<std::mutex>;

  bool EnsureStarted();
  static void ThreadStart(PVOID shard) {
    auto* s = static_cast<Shard*>(shard);
    s->transport->Loop(*s);
  }
  void Loop(Shard& s);
  static bool OnThread(const Shard& s) { return KeGetCurrentThread() == s.thread.load(std::memory_order_relaxed); }
  bool OnAnyThread() const {
    for (unsigned i = 0; i < shardCount_; ++i)
      if (OnThread(shards_[i])) return true;
    return false;
  }
  // Address objects are all served by the first thread, under its lock.
  Shard& AddressShard() { return shards_[0]; }
  // Marks a connection for service by its thread; the caller holds the
  // connection's lock (or is its thread, in its loop).
  static void Kick(Connection* c);
  // The same under the shard's lock; true when the thread must be woken.
  static bool MarkLocked(Shard& s, Connection* c);
  static void Unmark(Shard& s, Connection* c);
  static Connection* PopMarked(Shard& s);
  static void Wake(Shard& s);
  void Kick(Address* a);
  // Calls fn at DISPATCH_LEVEL with the lock (the connection's, or the
  // first thread's for an address object) released.
  template <typename F>
  void Call(Shard& s, Lock& lock, F&& fn);
  void Complete(Shard& s, Lock& lock, Completion c, NTSTATUS status, ULONG_PTR information);
  // A request the transport does not leave pending: its completion runs
  // before the call returns, with the lock released for good; answers status.
  NTSTATUS CompleteAtOnce(Shard& s, Lock& lock, Completion c, NTSTATUS status, ULONG_PTR information);
  // Frees a connection once no thread holds on to it; the shard's lock held.
  static void Forget(Lock& shardLock, Connection* c, bool fromOtherThread = false);

  static void Watch(Shard& s, int fd, void* tag, ULONG mask, bool& registered, ULONG& current);
  static void Unwatch(Shard& s, int fd, bool& registered, ULONG& current);
  static void Watch(Connection* c, ULONG mask) { Watch(*c->shard, c->fd, c, mask, c->registered, c->epollMask); }
  static void Unwatch(Connection* c) { Unwatch(*c->shard, c->fd, c->registered, c->epollMask); }

  void ServiceConnection(Lock& lock, Connection* c);
  void ServiceAddress(Lock& lock, Address* a);
  void StartConnect(Lock& lock, Connection* c);
  void FinishConnect(Lock& lock, Connection* c);
  void FinishAccept(Lock& lock, Connection* c);
  void Drop(Lock& lock, Connection* c, NTSTATUS status);
  // The bound of an orderly close: armed when it is asked for (under the
  // connection's lock), disarmed when the connection ends or goes idle (under
  // the connection's lock, or the shard's for the Locked form), expired by the
  // thread's loop (under the shard's lock), which marks the connection.
  static void ArmRelease(Connection* c, ULONG timeoutMs);
  static void DisarmRelease(Connection* c);
  static void DisarmReleaseLocked(Shard& s, Connection* c);
  static void ExpireReleases(Shard& s);
  static void SetReleaseTimer(Shard& s, ULONGLONG now);
  static void ReleaseTimerDpc(PKDPC dpc, PVOID shard, PVOID, PVOID);
  // Drops the connection with `status` and reports an abortive disconnect:
  // a reset from the peer, or an orderly close that waited too long.
  void DropAborted(Lock& lock, Connection* c, NTSTATUS status);
  void AcceptOne(Lock& lock, Address* a);
  bool HandOverAccept(Connection* c, Address* a, int fd, const sockaddr_in& peer, const TDI_REQUEST& accept);
  void ReceiveDatagrams(Lock& lock, Address* a);
  int OpenAddressSocket(USHORT port, ULONG ip, bool reuse);

  const bool stream_;
  const unsigned shardCount_;
  const std::unique_ptr<Shard[]> shards_;
  std::mutex startMu_;
  std::atomic<bool> started_{false};
  std::atomic<unsigned> nextShard_{0};
  std::set<Address*> liveAddresses_;  // under the first thread's lock
};

// ---- start-up and the loop -------------------------------------------------------

bool SocketTransport::EnsureStarted() {
  if (started_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> g(startMu_);
  if (started_.load(std::memory_order_relaxed)) return true;
  for (unsigned i = 0; i < shardCount_; ++i) {
    Shard& s = shards_[i];
    if (s.epfd >= 0) continue;  // started by an earlier attempt
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    int wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd < 0 || wakefd < 0) {
      if (epfd >= 0) close(epfd);
      if (wakefd >= 0) close(wakefd);
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
    s.epfd = epfd;
    s.wakefd = wakefd;
    KeInitializeTimer(&s.releaseTimer);
    KeInitializeDpc(&s.releaseDpc, &SocketTransport::ReleaseTimerDpc, &s);
    HANDLE h = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, &SocketTransport::ThreadStart, &s))) {
      close(epfd);
      close(wakefd);
      s.epfd = s.wakefd = -1;
      return false;
    }
  }
  started_.store(true, std::memory_order_release);
  return true;
}

void SocketTransport::Wake(Shard& s) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(s.wakefd, &one, sizeof one);
}

bool SocketTransport::MarkLocked(Shard& s, Connection* c) {
  c->dirtyNext = nullptr;
  c->dirtyPrev = s.dirtyTail;
  (s.dirtyTail ? s.dirtyTail->dirtyNext : s.dirtyHead) = c;
  s.dirtyTail = c;
  ++s.dirtyCount;
  bool wake = s.sleeping;
  s.sleeping = false;
  return wake;
}

void SocketTransport::Unmark(Shard& s, Connection* c) {
  if (!c->marked.load(std::memory_order_relaxed)) return;
  (c->dirtyPrev ? c->dirtyPrev->dirtyNext : s.dirtyHead) = c->dirtyNext;
  (c->dirtyNext ? c->dirtyNext->dirtyPrev : s.dirtyTail) = c->dirtyPrev;
  c->dirtyPrev = c->dirtyNext = nullptr;
  --s.dirtyCount;
  c->marked.store(false, std::memory_order_relaxed);
}

Connection* SocketTransport::PopMarked(Shard& s) {
  Connection* c = s.dirtyHead;
  if (c) Unmark(s, c);
  return c;
}

// A connection already marked is left as it is: its service, still to come,
// takes its lock after the mark was cleared, and so sees what the caller
// changed under it.
void SocketTransport::Kick(Connection* c) {
  if (c->marked.exchange(true)) return;
  Shard& s = *c->shard;
  bool wake;
  {
    std::lock_guard<std::mutex> g(s.mu);
    wake = MarkLocked(s, c);
  }
  if (wake) Wake(s);
}

void SocketTransport::Kick(Address* a) {
  Shard& s = AddressShard();
  s.dirtyAddresses.insert(a);
  if (s.sleeping) {
    s.sleeping = false;
    Wake(s);
  }
}

template <typename F>
void SocketTransport::Call(Shard& s, Lock& lock, F&& fn) {
  bool own = OnThread(s) && !s.handOff;
  lock.unlock();
  if (own) TdiBeginCallback();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  fn();
  KeLowerIrql(old);
  if (own) TdiEndCallback();
  lock.lock();
}

void SocketTransport::Complete(Shard& s, Lock& lock, Completion c, NTSTATUS status, ULONG_PTR information) {
  if (!c.routine) return;
  Call(s, lock, [&] { c.routine(c.context, status, information); });
}

NTSTATUS SocketTransport::CompleteAtOnce(Shard& s, Lock& lock, Completion c, NTSTATUS status,
                                         ULONG_PTR information) {
  lock.unlock();
  if (!c.routine) return status;
  bool own = OnThread(s) && !s.handOff;
  if (own) TdiBeginCallback();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  c.routine(c.context, status, information);
  KeLowerIrql(old);
  if (own) TdiEndCallback();
  return status;
}

void SocketTransport::Forget(Lock& shardLock, Connection* c, bool fromOtherThread) {
  Shard& s = *c->shard;
  s.served.wait(shardLock, [&] { return c->pins == 0; });
  Unmark(s, c);
  DisarmReleaseLocked(s, c);
  s.connections.erase(c);
  if (fromOtherThread) {
    c->marked.store(true);  // a late event for it marks nothing
    s.buried.push_back(c);
    shardLock.unlock();
    return;
  }
  shardLock.unlock();
  delete c;
}

void SocketTransport::Watch(Shard& s, int fd, void* tag, ULONG mask, bool& registered, ULONG& current) {
  if (fd < 0) return;
  if (registered && mask == current) return;
  epoll_event ev{};
  ev.events = mask;
  ev.data.ptr = tag;
  if (!registered) {
    epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev);
    registered = true;
  } else {
    epoll_ctl(s.epfd, EPOLL_CTL_MOD, fd, &ev);
  }
  current = mask;
}

void SocketTransport::Unwatch(Shard& s, int fd, bool& registered, ULONG& current) {
  if (registered && fd >= 0) epoll_ctl(s.epfd, EPOLL_CTL_DEL, fd, nullptr);
  registered = false;
  current = 0;
}

// An I/O thread: waits for socket readiness or a kick, then serves every
// object that is ready or marked. Tags: null is the wake-up descriptor, an
// odd pointer an address object, an even one a connection.
void SocketTransport::Loop(Shard& s) {
  pthread_setname_np(pthread_self(), stream_ ? "tdi-tcp" : "tdi-udp");  // so per-thread CPU tells them apart
  {
    Lock lock(s.mu);
    s.thread.store(KeGetCurrentThread(), std::memory_order_relaxed);
  }
  epoll_event events[64];
  Address* lastAddress = nullptr;  // served last: the next turn goes to the one after it
  bool pending = false;            // objects left marked by the last round
  for (;;) {
    int n;
    if (pending) {
      n = epoll_wait(s.epfd, events, 64, 0);
    } else {
      platform::threads::IdleScope idle;
      n = epoll_wait(s.epfd, events, 64, -1);
    }
    Lock lock(s.mu);
    s.sleeping = false;
    for (int i = 0; i < n; ++i) {
      auto tag = reinterpret_cast<uintptr_t>(events[i].data.ptr);
      if (tag == 0) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = read(s.wakefd, &v, sizeof v);
      } else if (tag & 1) {
        s.dirtyAddresses.insert(reinterpret_cast<Address*>(tag & ~uintptr_t{1}));
      } else {
        auto* c = reinterpret_cast<Connection*>(tag);
        if (!c->marked.exchange(true)) MarkLocked(s, c);
      }
    }
    ExpireReleases(s);
    if (!s.settled.empty() || !s.buried.empty()) {
      for (Connection* c : s.settled) delete c;
      s.settled.swap(s.buried);
      s.buried.clear();
    }
    // A round serves the objects marked when it began, each kind in turn,
    // the connections first marked first; what is marked again meanwhile (a
    // connection's own completions queue more sends) waits for a later
    // turn, after the sockets were polled once more. So no object that keeps
    // marking itself holds off the others.
    size_t addresses = s.dirtyAddresses.size();
    size_t connections = s.dirtyCount;
    while ((addresses > 0 && !s.dirtyAddresses.empty()) || (connections > 0 && s.dirtyHead)) {
      s.serving = true;
      if (addresses > 0 && !s.dirtyAddresses.empty()) {
        --addresses;
        auto next = s.dirtyAddresses.upper_bound(lastAddress);
        if (next == s.dirtyAddresses.end()) next = s.dirtyAddresses.begin();
        Address* a = *next;
        s.dirtyAddresses.erase(next);
        lastAddress = a;  // compared only, never followed: it may be gone by the next turn
        s.handOff = true;
        ServiceAddress(lock, a);
      } else {
        --connections;
        Connection* c = PopMarked(s);
        // The owners' data work runs here, under their locks, even while
        // other connections wait: handing it to thousands of owners' threads
        // costs each chunk two wake-ups, more than a turn of this loop.
        s.handOff = false;
        if (!c->inService) {  // else another I/O thread is closing it
          c->inService = true;
          lock.unlock();
          {
            Lock own(c->mu);
            ServiceConnection(own, c);
          }
          lock.lock();
          c->inService = false;
        }
      }
      s.serving = false;
      ++s.services;
      s.served.notify_all();
      // What the callbacks left runs between objects: it may close or open
      // any of them.
      if (TdiPassiveWorkQueued()) {
        lock.unlock();
        TdiRunPassiveWork();
        lock.lock();
      }
    }
    pending = s.dirtyHead || !s.dirtyAddresses.empty();
    if (!pending) s.sleeping = true;
  }
}

// ---- address objects -------------------------------------------------------------

int SocketTransport::OpenAddressSocket(USHORT port, ULONG ip, bool reuse) {
  int fd = socket(AF_INET, (stream_ ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int on = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // A TCP port held on any address is an inbound port: it is bound where
  // the host lets inbound ports be reached.
  if (stream_ && ip == 0) ip = gListenAddress.load(std::memory_order_relaxed);
  sockaddr_in sa = ToSockaddr(port, ip);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  return fd;
}

NTSTATUS SocketTransport::OpenAddress(const TA_IP_ADDRESS* address, PTDI_ADDRESS_OBJECT* out) {
  USHORT port = 0;
  ULONG ip = 0;
  if (address && !TdiReadIpAddress(address, sizeof *address, &port, &ip)) return STATUS_INVALID_ADDRESS_COMPONENT;
  Lock lock(AddressShard().mu);
  if (!EnsureStarted()) return STATUS_INSUFFICIENT_RESOURCES;
  if (stream_ && port != 0) {
    // Our own sockets share ports (SO_REUSEADDR, for TIME_WAIT); two address
    // objects on one port are refused here.
    for (Address* other : liveAddresses_)
      if (other->port == port && (other->ip == ip || other->ip == 0 || ip == 0))
        return STATUS_ADDRESS_ALREADY_EXISTS;
  }
  auto* a = new Address;
  a->transport = this;
  a->port = port;
  a->ip = ip;
  if (!stream_ || port != 0) {
    int fd = OpenAddressSocket(port, ip, stream_);
    if (fd < 0) {
      delete a;
      return ErrnoStatus(-fd);
    }
    a->fd = fd;
    if (!stream_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(a) | 1);
      epoll_ctl(AddressShard().epfd, EPOLL_CTL_ADD, fd, &ev);
    }
  }
  liveAddresses_.insert(a);
  *out = a;
  return STATUS_SUCCESS;
}

NTSTATUS SocketTransport::CloseAddress(PTDI_ADDRESS_OBJECT object) {
  auto* a = static_cast<Address*>(object);
  Shard& home = AddressShard();
  Lock lock(home.mu);
  a->closing = true;
  for (auto& h : a->handler) h.store(nullptr, std::memory_order_release);
  if (a->fd >= 0) {
    epoll_ctl(home.epfd, EPOLL_CTL_DEL, a->fd, nullptr);
    close(a->fd);
    a->fd = -1;
  }
  lock.unlock();
  // Its connections get no more events from it; and every thread (but the
  // caller's own) that is in a service, which may have read it before and
  // may be running a handler of it, ends that service before it is freed.
  for (unsigned i = 0; i < shardCount_; ++i) {
    Shard& s = shards_[i];
    Lock l(s.mu);
    for (Connection* c : s.connections) {
      Address* expected = a;
      c->address.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
    if (s.serving && !OnThread(s)) {
      uint64_t seen = s.services;
      s.served.wait(l, [&] { return !s.serving || s.services != seen; });
    }
  }
  lock.lock();
  liveAddresses_.erase(a);
  home.dirtyAddresses.erase(a);
  // Datagrams still queued complete cancelled.
  while (!a->datagrams.empty()) {
    Completion c = a->datagrams.front().completion;
    a->datagrams.pop_front();
    if (c.routine) {
      lock.unlock();
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      c.routine(c.context, STATUS_CANCELLED, 0);
      KeLowerIrql(old);
      lock.lock();
    }
  }
  delete a;
  return STATUS_SUCCESS;
}

NTSTATUS SocketTransport::SetEventHandler(PTDI_ADDRESS_OBJECT object, LONG type, PVOID handler, PVOID context) {
  auto* a = static_cast<Address*>(object);
  if (type < 0 || type > TDI_EVENT_RECEIVE_EXPEDITED) return STATUS_INVALID_PARAMETER;
  Lock lock(AddressShard().mu);
  if (a->closing) return STATUS_ADDRESS_CLOSED;
  a->context[type].store(context, std::memory_order_relaxed);
  a->handler[type].store(handler, std::memory_order_release);
  if (type == TDI_EVENT_CONNECT && stream_) {
    bool want = handler != nullptr;
    if (want && !a->listening) {
      if (a->fd < 0) {
        int fd = OpenAddressSocket(a->port, a->ip, true);
        if (fd < 0) return ErrnoStatus(-fd);
        a->fd = fd;
      }
      if (listen(a->fd, 64) != 0) return ErrnoStatus(errno);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(a) | 1);
      epoll_ctl(AddressShard().epfd, EPOLL_CTL_ADD, a->fd, &ev);
      a->listening = true;
    } else if (!want && a->listening) {
      // Linux cannot stop a listening socket: close it and hold the port with
      // a fresh bound one, so that connections are refused meanwhile.
      epoll_ctl(AddressShard().epfd, EPOLL_CTL_DEL, a->fd, nullptr);
      close(a->fd);
      int fd = OpenAddressSocket(a->port, a->ip, true);
      a->fd = fd >= 0 ? fd : -1;
      a->listening = false;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS SocketTransport::QueryAddress(PTDI_ADDRESS_OBJECT object, TA_IP_ADDRESS* out) {
  auto* a = static_cast<Address*>(object);
  Lock lock(AddressShard().mu);
  if (a->fd >= 0) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(a->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return ErrnoStatus(errno);
    FillFromSockaddr(sa, out);
  } else {
    TdiInitIpAddress(out, a->port, a->ip);
  }
  return STATUS_SUCCESS;
}

void SocketTransport::ServiceAddress(Lock& lock, Address* a) {
  if (!liveAddresses_.count(a) || a->closing) return;
  if (stream_) {
    if (a->listening) AcceptOne(lock, a);
    return;
  }
  ReceiveDatagrams(lock, a);
  // Datagram sends, in order.
  while (liveAddresses_.count(a) && !a->closing && !a->datagrams.empty()) {
    Datagram& d = a->datagrams.front();
    ssize_t n = sendto(a->fd, d.data.data(), d.data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&d.to), sizeof d.to);
    NTSTATUS status = STATUS_SUCCESS;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.ptr = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(a) | 1);
        epoll_ctl(AddressShard().epfd, EPOLL_CTL_MOD, a->fd, &ev);
        return;
      }
      status = ErrnoStatus(errno);
    }
    Completion c = d.completion;
    ULONG length = static_cast<ULONG>(d.data.size());
    a->datagrams.pop_front();
    Complete(AddressShard(), lock, c, status, NT_SUCCESS(status) ? length : 0);
  }
  if (liveAddresses_.count(a) && a->fd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(a) | 1);
    epoll_ctl(AddressShard().epfd, EPOLL_CTL_MOD, a->fd, &ev);
  }
}

void SocketTransport::ReceiveDatagrams(Lock& lock, Address* a) {
  static thread_local std::vector<UCHAR> buffer(65536);
  for (int budget = 64; budget > 0 && liveAddresses_.count(a) && !a->closing && a->fd >= 0; --budget) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(a->fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == ECONNREFUSED) continue;  // an ICMP answer to an earlier send
      auto handler = reinterpret_cast<PTDI_IND_ERROR>(a->Handler(TDI_EVENT_ERROR));
      PVOID context = a->Context(TDI_EVENT_ERROR);
      NTSTATUS status = ErrnoStatus(errno);
      if (handler) Call(AddressShard(), lock, [&] { handler(context, status); });
      return;
    }
    auto handler = reinterpret_cast<PTDI_IND_RECEIVE_DATAGRAM>(a->Handler(TDI_EVENT_RECEIVE_DATAGRAM));
    PVOID context = a->Context(TDI_EVENT_RECEIVE_DATAGRAM);
    if (!handler) continue;  // nobody listens: dropped
    TA_IP_ADDRESS source;
    FillFromSockaddr(from, &source);
    ULONG length = static_cast<ULONG>(n);
    Call(AddressShard(), lock, [&] {
      ULONG taken = 0;
      TDI_REQUEST request{};
      handler(context, sizeof source, &source, 0, nullptr, TDI_RECEIVE_ENTIRE_MESSAGE, length, length, &taken,
              buffer.data(), &request);
    });
  }
  Kick(a);  // more may wait; let other objects run first
}

NTSTATUS SocketTransport::SendDatagram(PTDI_ADDRESS_OBJECT object, const void* data, ULONG length,
                                       const TDI_CONNECTION_INFORMATION* destination, PTDI_COMPLETION completion,
                                       PVOID context) {
  auto* a = static_cast<Address*>(object);
  USHORT port;
  ULONG ip;
  Lock lock(AddressShard().mu);
  if (stream_ || !destination ||
      !TdiReadIpAddress(destination->RemoteAddress, destination->RemoteAddressLength, &port, &ip))
    return CompleteAtOnce(AddressShard(), lock, {completion, context}, STATUS_INVALID_PARAMETER, 0);
  if (a->closing || a->fd < 0) return CompleteAtOnce(AddressShard(), lock, {completion, context}, STATUS_ADDRESS_CLOSED, 0);
  Datagram d;
  d.data.assign(static_cast<const UCHAR*>(data), static_cast<const UCHAR*>(data) + length);
  d.to = ToSockaddr(port, ip);
  d.completion = {completion, context};
  a->datagrams.push_back(std::move(d));
  Kick(a);
  return STATUS_PENDING;
}

// ---- connection endpoints -----------------------------------------------------------

NTSTATUS SocketTransport::OpenConnection(PVOID context, PTDI_CONNECTION_OBJECT* out) {
  if (!stream_) return STATUS_NOT_SUPPORTED;
  if (!EnsureStarted()) return STATUS_INSUFFICIENT_RESOURCES;
  auto* c = new Connection;
  c->transport = this;
  c->context = context;
  // Endpoints are dealt to the threads in turn.
  c->shard = &shards_[nextShard_.fetch_add(1, std::memory_order_relaxed) % shardCount_];
  Lock lock(c->shard->mu);
  c->shard->connections.insert(c);
  *out = c;
  return STATUS_SUCCESS;
}

NTSTATUS SocketTransport::CloseConnection(PTDI_CONNECTION_OBJECT object) {
  auto* c = static_cast<Connection*>(object);
  Shard& s = *c->shard;
  if (OnThread(s)) {
    Lock own(c->mu);
    c->closing = true;
    c->sendDone.wait(own, [&] { return !c->sending; });
    ServiceConnection(own, c);
  } else if (OnAnyThread()) {
    // Another I/O thread closes it itself, once no service of it is under
    // way (such a service ends without waiting for anything).
    {
      Lock lock(s.mu);
      s.served.wait(lock, [&] { return !c->inService; });
      c->inService = true;
    }
    {
      Lock own(c->mu);
      c->closing = true;
      c->sendDone.wait(own, [&] { return !c->sending; });
      ServiceConnection(own, c);
    }
    Lock lock(s.mu);
    c->inService = false;
    Forget(lock, c, true);
    return STATUS_SUCCESS;
  } else {
    {
      Lock own(c->mu);
      c->closing = true;
      Kick(c);
    }
    Lock lock(s.mu);
    s.served.wait(lock, [&] {
      return c->closeDone.load(std::memory_order_acquire) && !c->inService &&
             !c->marked.load(std::memory_order_relaxed);
    });
    Forget(lock, c);
    return STATUS_SUCCESS;
  }
  Lock lock(s.mu);
  Forget(lock, c);
  return STATUS_SUCCESS;
}

NTSTATUS SocketTransport::Associate(PTDI_CONNECTION_OBJECT object, PTDI_ADDRESS_OBJECT address) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(c->mu);
  if (c->Associated()) return STATUS_ADDRESS_ALREADY_ASSOCIATED;
  c->address.store(static_cast<Address*>(address), std::memory_order_release);
  return STATUS_SUCCESS;
}

NTSTATUS SocketTransport::Disassociate(PTDI_CONNECTION_OBJECT object) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(c->mu);
  if (!c->Associated()) return STATUS_ADDRESS_NOT_ASSOCIATED;
  if (c->state != ConnState::Idle || c->connectPending) return STATUS_CONNECTION_ACTIVE;
  c->address.store(nullptr, std::memory_order_release);
  return STATUS_SUCCESS;
}

NTSTATUS SocketTransport::Connect(PTDI_CONNECTION_OBJECT object, const TDI_CONNECTION_INFORMATION* request,
                                  TDI_CONNECTION_INFORMATION* returnInfo, PTDI_COMPLETION completion,
                                  PVOID context) {
  auto* c = static_cast<Connection*>(object);
  USHORT port = 0;
  ULONG ip = 0;
  NTSTATUS failure = STATUS_SUCCESS;
  if (!request || !TdiReadIpAddress(request->RemoteAddress, request->RemoteAddressLength, &port, &ip))
    failure = STATUS_INVALID_ADDRESS_COMPONENT;
  Lock lock(c->mu);
  if (c->state != ConnState::Idle || c->connectPending || c->closing)
    return CompleteAtOnce(*c->shard, lock, {completion, context}, STATUS_CONNECTION_ACTIVE, 0);
  if (!c->Associated()) failure = STATUS_ADDRESS_NOT_ASSOCIATED;
  // Even a connect that cannot start pends and completes from the I/O thread.
  c->connectFailure = failure;
  c->connectPending = true;
  c->connectStarted = false;
  c->remote = ToSockaddr(port, ip);
  c->connectReturn = returnInfo;
  c->connect = {completion, context};
  c->state = ConnState::Connecting;
  Kick(c);
  return STATUS_PENDING;
}

bool SocketTransport::CancelConnect(PTDI_CONNECTION_OBJECT object) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(c->mu);
  if (!c->connectPending) return false;
  c->connectPending = false;
  if (c->fd >= 0) {
    Unwatch(c);
    close(c->fd);
    c->fd = -1;
  }
  c->state = ConnState::Idle;
  return true;
}

NTSTATUS SocketTransport::Disconnect(PTDI_CONNECTION_OBJECT object, ULONG flags, ULONG timeoutMs,
                                     PTDI_COMPLETION completion, PVOID context) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(c->mu);
  if (c->closing) return CompleteAtOnce(*c->shard, lock, {completion, context}, STATUS_CONNECTION_INVALID, 0);
  if (flags & TDI_DISCONNECT_ABORT) {
    c->abortRequested = true;
    c->aborts.push_back({completion, context});
  } else {
    c->releaseRequested = true;
    c->releases.push_back({completion, context});
    if (c->state == ConnState::Active) ArmRelease(c, timeoutMs);
  }
  Kick(c);
  return STATUS_PENDING;
}

NTSTATUS SocketTransport::Send(PTDI_CONNECTION_OBJECT object, const void* data, ULONG length,
                               PTDI_COMPLETION completion, PVOID context) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(c->mu);
  if (c->state != ConnState::Active || c->releaseRequested || c->closing)
    return CompleteAtOnce(*c->shard, lock, {completion, context}, STATUS_CONNECTION_INVALID, 0);
  ULONG done = 0;
  if (c->sends.empty() && !c->sending && !c->abortRequested && !c->resetSeen && c->fd >= 0) {
    // Nothing queued before it: written from the caller's thread, with the
    // lock released, and done at once when the socket takes it all. A
    // failure is left to the I/O thread, which meets it again and ends the
    // connection. Sends that come meanwhile queue behind it.
    c->sending = true;
    int fd = c->fd;
    lock.unlock();
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    lock.lock();
    c->sending = false;
    bool deferred = c->serviceDeferred;
    c->serviceDeferred = false;
    if (c->closing) c->sendDone.notify_all();  // a close on an I/O thread waits for this write
    if (n == static_cast<ssize_t>(length)) {
      if (deferred || !c->sends.empty()) Kick(c);
      return CompleteAtOnce(*c->shard, lock, {completion, context}, STATUS_SUCCESS, length);
    }
    if (n > 0) done = static_cast<ULONG>(n);
    c->sends.push_front({static_cast<const UCHAR*>(data), length, done, {completion, context}});
    Kick(c);
    return STATUS_PENDING;
  }
  c->sends.push_back({static_cast<const UCHAR*>(data), length, done, {completion, context}});
  Kick(c);
  return STATUS_PENDING;
}

NTSTATUS SocketTransport::Receive(PTDI_CONNECTION_OBJECT object, void* buffer, ULONG length,
                                  PTDI_COMPLETION completion, PVOID context) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(c->mu);
  if (c->state != ConnState::Active || c->closing)
    return CompleteAtOnce(*c->shard, lock, {completion, context}, STATUS_CONNECTION_INVALID, 0);
  c->receives.push_back({static_cast<UCHAR*>(buffer), length, {completion, context}});
  Kick(c);
  return STATUS_PENDING;
}

NTSTATUS SocketTransport::QueryConnectionAddress(PTDI_CONNECTION_OBJECT object, TA_IP_ADDRESS* out) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(c->mu);
  if (c->fd < 0) return STATUS_CONNECTION_INVALID;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(c->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return ErrnoStatus(errno);
  FillFromSockaddr(sa, out);
  return STATUS_SUCCESS;
}

NTSTATUS SocketTransport::SetInformation(PTDI_CONNECTION_OBJECT object, ULONG id, const void* value, ULONG length) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(c->mu);
  if (c->fd < 0) return STATUS_CONNECTION_INVALID;
  int r;
  if (id == TCP_SOCKET_NODELAY && length >= 1) {
    int on = *static_cast<const UCHAR*>(value) ? 1 : 0;
    r = setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  } else if (id == TCP_SOCKET_KEEPALIVE && length >= 1) {
    int on = *static_cast<const UCHAR*>(value) ? 1 : 0;
    r = setsockopt(c->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  } else if (id == TCP_SOCKET_WINDOW && length >= 4) {
    int bytes;
    std::memcpy(&bytes, value, 4);
    r = setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  return r == 0 ? STATUS_SUCCESS : ErrnoStatus(errno);
}

void SocketTransport::StartConnect(Lock& lock, Connection* c) {
  c->connectStarted = true;
  NTSTATUS failure = c->connectFailure;
  if (!NT_SUCCESS(failure)) {
  } else if (c->remote.sin_addr.s_addr == 0) {
    failure = STATUS_CONNECTION_REFUSED;  // 0.0.0.0 is no destination here
  } else {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = ErrnoStatus(errno);
    } else {
      int syn = kConnectSynRetries;
      unsigned timeout = kConnectTimeoutMs;
      setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &syn, sizeof syn);
      setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
      Address* a = c->Associated();
      if (a && (a->port != 0 || a->ip != 0)) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local = ToSockaddr(a->port, a->ip);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) failure = ErrnoStatus(errno);
      }
      if (NT_SUCCESS(failure) && ::connect(fd, reinterpret_cast<sockaddr*>(&c->remote), sizeof c->remote) != 0 &&
          errno != EINPROGRESS)
        failure = ErrnoStatus(errno);
      if (!NT_SUCCESS(failure)) {
        close(fd);
      } else {
        c->fd = fd;
        Watch(c, EPOLLOUT);
        return;
      }
    }
  }
  c->connectPending = false;
  c->state = ConnState::Idle;
  Complete(*c->shard, lock, c->connect, failure, 0);
}

void SocketTransport::FinishConnect(Lock& lock, Connection* c) {
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err == 0) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (getpeername(c->fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
      if (errno == ENOTCONN) return;  // still in progress
      err = errno;
    }
  }
  if (err == EINPROGRESS || err == EALREADY) return;
  c->connectPending = false;
  if (err != 0) {
    Unwatch(c);
    close(c->fd);
    c->fd = -1;
    c->state = ConnState::Idle;
    Complete(*c->shard, lock, c->connect, ErrnoStatus(err), 0);
    return;
  }
  c->state = ConnState::Active;
  if (c->connectReturn && c->connectReturn->RemoteAddress &&
      c->connectReturn->RemoteAddressLength >= static_cast<LONG>(sizeof(TA_IP_ADDRESS)))
    FillFromSockaddr(c->remote, static_cast<TA_IP_ADDRESS*>(c->connectReturn->RemoteAddress));
  Complete(*c->shard, lock, c->connect, STATUS_SUCCESS, 0);
}

// Ends the connection: pending requests complete with status, the socket is
// closed, the endpoint is idle again. The socket is reset, but for an
// endpoint being closed after our orderly close went out: the kernel then
// finishes that close by itself.
void SocketTransport::Drop(Lock& lock, Connection* c, NTSTATUS status) {
  DisarmRelease(c);
  if (c->fd >= 0) {
    Unwatch(c);
    if (c->closing && c->shutWrite) {
      close(c->fd);
    } else {
      ResetAndClose(c->fd);
    }
    c->fd = -1;
  }
  c->state = ConnState::Idle;
  c->DropReceived();
  c->offerBlocked = c->peerClosed = c->releaseIndicated = c->resetSeen = c->shutWrite = false;
  c->releaseRequested = false;
  if (c->connectPending) {
    c->connectPending = false;
    Complete(*c->shard, lock, c->connect, STATUS_CANCELLED, 0);
  }
  while (!c->sends.empty()) {
    Completion done = c->sends.front().completion;
    c->sends.pop_front();
    Complete(*c->shard, lock, done, status, 0);
  }
  while (!c->receives.empty()) {
    Completion done = c->receives.front().completion;
    c->receives.pop_front();
    Complete(*c->shard, lock, done, status, 0);
  }
  while (!c->releases.empty()) {
    Completion done = c->releases.front();
    c->releases.pop_front();
    Complete(*c->shard, lock, done, status, 0);
  }
}

void SocketTransport::ArmRelease(Connection* c, ULONG timeoutMs) {
  Shard& s = *c->shard;
  const ULONGLONG now = KeQueryInterruptTime();
  std::lock_guard<std::mutex> g(s.mu);
  if (c->releaseDeadline != 0) return;  // the first orderly close's bound holds
  c->releaseDeadline = now + ULONGLONG{timeoutMs} * 10000;
  s.releaseDeadlines.insert({c->releaseDeadline, c});
  if (s.releaseDeadlines.begin()->second == c) SetReleaseTimer(s, now);
}

void SocketTransport::DisarmRelease(Connection* c) {
  Shard& s = *c->shard;
  std::lock_guard<std::mutex> g(s.mu);
  DisarmReleaseLocked(s, c);
}

// A bound that expired meanwhile goes too: its mark finds nothing to do.
void SocketTransport::DisarmReleaseLocked(Shard& s, Connection* c) {
  if (c->releaseDeadline != 0) s.releaseDeadlines.erase({c->releaseDeadline, c});
  c->releaseDeadline = 0;
  c->releaseExpired.store(false, std::memory_order_relaxed);
}

// The thread's loop, under the shard's lock: marks the connections whose
// bound passed and sets the timer for the next bound. The timer may fire
// for a bound that went meanwhile; the loop then finds nothing.
void SocketTransport::ExpireReleases(Shard& s) {
  if (s.releaseDeadlines.empty()) return;
  const ULONGLONG now = KeQueryInterruptTime();
  while (!s.releaseDeadlines.empty() && s.releaseDeadlines.begin()->first <= now) {
    Connection* c = s.releaseDeadlines.begin()->second;
    s.releaseDeadlines.erase(s.releaseDeadlines.begin());
    c->releaseDeadline = 0;
    c->releaseExpired.store(true, std::memory_order_relaxed);
    if (!c->marked.exchange(true)) MarkLocked(s, c);
  }
  if (!s.releaseDeadlines.empty()) SetReleaseTimer(s, now);
}

void SocketTransport::SetReleaseTimer(Shard& s, ULONGLONG now) {
  const ULONGLONG first = s.releaseDeadlines.begin()->first;
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(first > now ? first - now : 1);
  KeSetTimer(&s.releaseTimer, due, &s.releaseDpc);
}

// DISPATCH_LEVEL, on the platform's DPC thread: the thread looks at its
// bounds at its next turn.
void SocketTransport::ReleaseTimerDpc(PKDPC, PVOID shard, PVOID, PVOID) { Wake(*static_cast<Shard*>(shard)); }

void SocketTransport::DropAborted(Lock& lock, Connection* c, NTSTATUS status) {
  Address* a = c->Associated();
  auto handler = a ? reinterpret_cast<PTDI_IND_DISCONNECT>(a->Handler(TDI_EVENT_DISCONNECT)) : nullptr;
  PVOID context = a ? a->Context(TDI_EVENT_DISCONNECT) : nullptr;
  Drop(lock, c, status);
  if (handler && !c->closing) {
    PVOID connectionContext = c->context;
    Call(*c->shard, lock, [&] { handler(context, connectionContext, 0, nullptr, 0, nullptr, TDI_DISCONNECT_ABORT); });
  }
}

// Serves one connection as far as it can go: closing, connect, aborts,
// sends, orderly release, reads, receive requests, receive and disconnect
// events, in that order. Runs on the I/O thread with the lock held.
void SocketTransport::ServiceConnection(Lock& lock, Connection* c) {
  if (c->closeDone) return;
  if (c->acceptFd >= 0) FinishAccept(lock, c);
  if (c->sending && (c->closing || c->abortRequested)) {
    c->serviceDeferred = true;  // the socket goes once that write is over
    return;
  }
  if (c->closing) {
    Drop(lock, c, STATUS_CANCELLED);
    while (!c->aborts.empty()) {
      Completion done = c->aborts.front();
      c->aborts.pop_front();
      Complete(*c->shard, lock, done, STATUS_CANCELLED, 0);
    }
    c->closeDone.store(true, std::memory_order_release);
    return;
  }
  if (c->abortRequested) {
    c->abortRequested = false;
    Drop(lock, c, STATUS_CANCELLED);
    while (!c->aborts.empty()) {
      Completion done = c->aborts.front();
      c->aborts.pop_front();
      Complete(*c->shard, lock, done, STATUS_SUCCESS, 0);
    }
    return;
  }
  if (c->releaseExpired.load(std::memory_order_relaxed) && c->releaseRequested && c->state == ConnState::Active &&
      c->fd >= 0) {
    if (c->sending) {
      c->serviceDeferred = true;  // the reset waits for that write
      return;
    }
    return DropAborted(lock, c, STATUS_IO_TIMEOUT);
  }
  if (c->connectPending) {
    if (!c->connectStarted) {
      StartConnect(lock, c);
    } else if (c->fd >= 0) {
      FinishConnect(lock, c);
    }
    if (c->connectPending) return;
    if (c->state != ConnState::Active) return;
  }
  if (c->state != ConnState::Active || c->fd < 0) {
    // An orderly disconnect of an idle endpoint completes at once.
    if (!c->releases.empty()) DisarmRelease(c);
    while (!c->releases.empty()) {
      Completion done = c->releases.front();
      c->releases.pop_front();
      c->releaseRequested = false;
      Complete(*c->shard, lock, done, STATUS_SUCCESS, 0);
    }
    return;
  }

  // One turn writes the sends queued when it began and reads a few chunks:
  // sends that its completions queue, and what the peer sends meanwhile,
  // wait for a later turn (they marked the connection, or the socket stays
  // ready), so that the other connections are served in between.
  size_t sendBudget = c->sends.size();
  int readBudget = kReadsPerTurn;
  // A stream socket's read that returns less than it asked for has emptied
  // the socket: this turn reads no more. What arrives later makes the socket
  // ready again, and the level-triggered epoll reports it.
  bool drained = false;
  bool progress = true;
  while (progress && !c->closing && !c->abortRequested && c->state == ConnState::Active && c->fd >= 0) {
    progress = false;
    Address* a = c->Associated();

    // Sends: a request completes once all its bytes are written; none while
    // a caller's thread writes one before them.
    if (c->sending && !c->sends.empty()) c->serviceDeferred = true;
    while (!c->sending && sendBudget > 0 && !c->sends.empty() && !c->resetSeen) {
      SendRequest& s = c->sends.front();
      ssize_t n = s.length > s.done ? ::send(c->fd, s.data + s.done, s.length - s.done, MSG_NOSIGNAL | MSG_DONTWAIT)
                                    : 0;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        c->resetSeen = true;
        break;
      }
      s.done += static_cast<ULONG>(n);
      if (s.done < s.length) continue;
      Completion done = s.completion;
      ULONG length = s.length;
      c->sends.pop_front();
      --sendBudget;
      Complete(*c->shard, lock, done, STATUS_SUCCESS, length);
      progress = true;
      if (c->closing || c->abortRequested || c->fd < 0) return ServiceConnection(lock, c);
    }

    // Our orderly close once every send is out.
    if (c->releaseRequested && c->sending) c->serviceDeferred = true;
    if (c->releaseRequested && c->sends.empty() && !c->sending && !c->shutWrite && !c->resetSeen) {
      shutdown(c->fd, SHUT_WR);
      c->shutWrite = true;
      if (c->releaseIndicated) {
        // The peer had closed already: the endpoint is idle before our
        // release is reported done.
        DisarmRelease(c);
        Unwatch(c);
        close(c->fd);
        c->fd = -1;
        c->state = ConnState::Idle;
        c->peerClosed = c->releaseIndicated = c->shutWrite = c->releaseRequested = false;
        while (!c->releases.empty()) {
          Completion done = c->releases.front();
          c->releases.pop_front();
          Complete(*c->shard, lock, done, STATUS_SUCCESS, 0);
        }
        return;
      }
      while (!c->releases.empty()) {
        Completion done = c->releases.front();
        c->releases.pop_front();
        Complete(*c->shard, lock, done, STATUS_SUCCESS, 0);
        if (c->closing || c->abortRequested || c->fd < 0) return ServiceConnection(lock, c);
      }
      progress = true;
    }

    // Read when everything read before has been taken.
    if (c->Buffered() == 0 && !c->peerClosed && !c->resetSeen && !drained && readBudget > 0) {
      --readBudget;
      if (!c->received) c->received = std::make_unique_for_overwrite<UCHAR[]>(kReceiveChunk);
      c->DropReceived();
      // Read with the lock released, so that callers queueing requests meanwhile
      // do not wait for it: nobody else closes the socket or touches the buffer
      // while this service is under way.
      int fd = c->fd;
      lock.unlock();
      ssize_t n = recv(fd, c->received.get(), kReceiveChunk, MSG_DONTWAIT);
      int error = errno;
      lock.lock();
      if (c->closing || c->abortRequested) {
        c->DropReceived();
        return ServiceConnection(lock, c);
      }
      if (n > 0) {
        c->receivedEnd = static_cast<size_t>(n);
        drained = c->receivedEnd < kReceiveChunk;
        progress = true;
      } else {
        if (n == 0) {
          c->peerClosed = true;
          progress = true;
        } else if (error == EAGAIN || error == EWOULDBLOCK) {
          drained = true;
        } else {
          c->resetSeen = true;
        }
      }
    }

    if (c->resetSeen && c->sending) {
      c->serviceDeferred = true;
      break;
    }
    if (c->resetSeen) {
      // The peer reset the connection: reported as an abortive disconnect.
      return DropAborted(lock, c, STATUS_CONNECTION_RESET);
    }

    // Pending receive requests are served first.
    while (c->Buffered() > 0 && !c->receives.empty()) {
      ReceiveRequest r = c->receives.front();
      c->receives.pop_front();
      ULONG n = static_cast<ULONG>(std::min<size_t>(r.length, c->Buffered()));
      std::memcpy(r.buffer, c->received.get() + c->receivedHead, n);
      c->receivedHead += n;
      if (c->Buffered() == 0) c->offerBlocked = false;
      Complete(*c->shard, lock, r.completion, STATUS_SUCCESS, n);
      progress = true;
      if (c->closing || c->abortRequested || c->fd < 0) return ServiceConnection(lock, c);
    }

    // Then the receive event, once per read, until the client leaves some.
    auto receive = a ? reinterpret_cast<PTDI_IND_RECEIVE>(a->Handler(TDI_EVENT_RECEIVE)) : nullptr;
    if (c->Buffered() > 0 && receive && !c->offerBlocked) {
      PVOID context = a->Context(TDI_EVENT_RECEIVE);
      ULONG offered = static_cast<ULONG>(c->Buffered());
      ULONG taken = 0;
      NTSTATUS status = STATUS_SUCCESS;
      TDI_REQUEST request{};
      UCHAR* data = c->received.get() + c->receivedHead;
      PVOID connectionContext = c->context;
      Call(*c->shard, lock, [&] {
        status = receive(context, connectionContext, TDI_RECEIVE_NORMAL, offered, offered, &taken, data, &request);
      });
      if (c->closing || c->abortRequested || c->fd < 0) return ServiceConnection(lock, c);
      if (status == STATUS_DATA_NOT_ACCEPTED) taken = 0;
      c->receivedHead += std::min(taken, offered);
      if (status == STATUS_MORE_PROCESSING_REQUIRED && request.Buffer && request.Length)
        c->receives.push_front({static_cast<UCHAR*>(request.Buffer), request.Length,
                                {request.Completion, request.Context}});
      if (c->Buffered() > 0 && c->receives.empty()) c->offerBlocked = true;
      progress = true;
    }
    if (c->Buffered() == 0) {
      c->offerBlocked = false;
      c->DropReceived();
    }

    // The peer's orderly close, once everything before it was taken.
    if (c->peerClosed && c->Buffered() == 0 && !c->releaseIndicated) {
      c->releaseIndicated = true;
      while (!c->receives.empty()) {
        Completion done = c->receives.front().completion;
        c->receives.pop_front();
        Complete(*c->shard, lock, done, STATUS_SUCCESS, 0);
        if (c->closing || c->abortRequested || c->fd < 0) return ServiceConnection(lock, c);
      }
      auto handler = a ? reinterpret_cast<PTDI_IND_DISCONNECT>(a->Handler(TDI_EVENT_DISCONNECT)) : nullptr;
      if (handler) {
        PVOID context = a->Context(TDI_EVENT_DISCONNECT);
        PVOID connectionContext = c->context;
        Call(*c->shard, lock, [&] { handler(context, connectionContext, 0, nullptr, 0, nullptr, TDI_DISCONNECT_RELEASE); });
        if (c->closing || c->abortRequested || c->fd < 0) return ServiceConnection(lock, c);
      }
      progress = true;
    }

    // Both sides closed: the endpoint is idle again.
    if (c->releaseIndicated && c->shutWrite && c->sends.empty() && !c->sending) {
      DisarmRelease(c);
      Unwatch(c);
      close(c->fd);
      c->fd = -1;
      c->state = ConnState::Idle;
      c->peerClosed = c->releaseIndicated = c->shutWrite = c->releaseRequested = false;
      return;
    }
  }
  if (c->fd < 0 || c->closing || c->abortRequested) {
    if (c->closing || c->abortRequested) ServiceConnection(lock, c);
    return;
  }
  ULONG mask = 0;
  if (c->Buffered() == 0 && !c->peerClosed) mask |= EPOLLIN;
  if (!c->sends.empty() && !c->sending) mask |= EPOLLOUT;
  // A socket wanted for nothing leaves the epoll set: registered with no
  // events it would still report a hang-up or an error at every poll, and
  // the thread would spin on it until the client takes its data. It is
  // watched again when the client does, and then meets the error.
  if (mask != 0) {
    Watch(c, mask);
  } else {
    Unwatch(c);
  }
}

void SocketTransport::AcceptOne(Lock& lock, Address* a) {
  for (int budget = 16; budget > 0 && liveAddresses_.count(a) && a->listening; --budget) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(a->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto handler = reinterpret_cast<PTDI_IND_CONNECT>(a->Handler(TDI_EVENT_CONNECT));
    PVOID context = a->Context(TDI_EVENT_CONNECT);
    TA_IP_ADDRESS remote;
    FillFromSockaddr(peer, &remote);
    TDI_REQUEST accept{};
    PVOID connectionContext = nullptr;
    NTSTATUS status = STATUS_CONNECTION_REFUSED;
    if (handler) {
      Call(AddressShard(), lock, [&] {
        status = handler(context, sizeof remote, &remote, 0, nullptr, 0, nullptr, &connectionContext, &accept);
      });
    }
    auto* c = static_cast<Connection*>(accept.Connection);
    if (status != STATUS_MORE_PROCESSING_REQUIRED) {
      ResetAndClose(fd);  // refused: the peer sees a reset
      continue;
    }
    lock.unlock();
    bool handed = HandOverAccept(c, a, fd, peer, accept);
    lock.lock();
    if (!handed) {
      // An accept that cannot be carried out still completes, once.
      ResetAndClose(fd);
      Complete(AddressShard(), lock, {accept.Completion, accept.Context}, STATUS_CONNECTION_INVALID, 0);
    }
    if (!liveAddresses_.count(a)) return;
  }
  Kick(a);
}

// Gives an accepted socket to the endpoint the client chose, on that
// endpoint's thread, when the endpoint is live, idle and associated with the
// listening address object; false leaves it to the caller. Runs on the first
// thread, in the service of a (which keeps a alive), with no lock held.
bool SocketTransport::HandOverAccept(Connection* c, Address* a, int fd, const sockaddr_in& peer,
                                     const TDI_REQUEST& accept) {
  if (!c) return false;
  for (unsigned i = 0; i < shardCount_; ++i) {
    Shard& s = shards_[i];
    Lock lock(s.mu);
    if (!s.connections.count(c)) continue;  // c is followed only once found live here
    ++c->pins;  // kept until it is let go below
    lock.unlock();
    bool handed = false;
    {
      Lock own(c->mu);
      if (c->Associated() == a && !c->closing && c->state == ConnState::Idle && !c->connectPending &&
          c->acceptFd < 0) {
        c->acceptFd = fd;
        c->acceptPeer = peer;
        c->acceptFrom = a;
        c->acceptReturn = accept.ReturnInformation;
        c->acceptDone = {accept.Completion, accept.Context};
        Kick(c);
        handed = true;
      }
    }
    lock.lock();
    if (--c->pins == 0) s.served.notify_all();
    return handed;
  }
  return false;
}

// The endpoint's thread takes the socket its listening address object
// accepted for it, unless the endpoint was closed, connected or moved
// meanwhile; either way the accept completes, once, before any event of the
// connection.
void SocketTransport::FinishAccept(Lock& lock, Connection* c) {
  int fd = c->acceptFd;
  c->acceptFd = -1;
  Completion done = c->acceptDone;
  if (c->Associated() != c->acceptFrom || c->closing || c->state != ConnState::Idle || c->connectPending) {
    ResetAndClose(fd);
    Complete(*c->shard, lock, done, STATUS_CONNECTION_INVALID, 0);
    return;
  }
  c->fd = fd;
  c->state = ConnState::Active;
  c->peerClosed = c->releaseIndicated = c->resetSeen = c->shutWrite = c->releaseRequested = false;
  c->DropReceived();
  TDI_CONNECTION_INFORMATION* info = c->acceptReturn;
  if (info && info->RemoteAddress && info->RemoteAddressLength >= static_cast<LONG>(sizeof(TA_IP_ADDRESS)))
    FillFromSockaddr(c->acceptPeer, static_cast<TA_IP_ADDRESS*>(info->RemoteAddress));
  Complete(*c->shard, lock, done, STATUS_SUCCESS, 0);
}

}  // namespace

TdiTransport* TdiSocketTransport(bool stream) {
  // Made once and kept for the life of the process: their threads run until exit.
  static auto* tcp = new SocketTransport(true);
  static auto* udp = new SocketTransport(false);
  return stream ? static_cast<TdiTransport*>(tcp) : udp;
}

void TdiSetListenAddress(ULONG address) { gListenAddress.store(address, std::memory_order_relaxed); }
ULONG TdiListenAddress() { return gListenAddress.load(std::memory_order_relaxed); }

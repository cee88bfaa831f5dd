// The TCP and UDP transports over Linux sockets.
//
// One I/O thread per transport runs an epoll loop over non-blocking sockets.
// All object state is guarded by the transport's lock; callers change it and
// mark the object for service, and the I/O thread does every socket read and
// write and calls every event handler and completion, at DISPATCH_LEVEL,
// with the lock released.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/ke/clock.h"
#include "platform/tdi/transport.h"

namespace {

constexpr size_t kReceiveChunk = 16384;  // one read: what a client ring of 16 KB takes at once
constexpr int kReadsPerTurn = 4;         // reads of one connection before the others get a turn
constexpr int kConnectSynRetries = 4;    // with the user time-out below, about 21 s
constexpr unsigned kConnectTimeoutMs = 21000;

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

struct Address : TDI_ADDRESS_OBJECT {
  USHORT port = 0;  // host order, as opened (0: any)
  ULONG ip = 0;
  int fd = -1;      // TCP: reserves a given port, or listens; UDP: the socket
  bool listening = false;
  bool closing = false;
  PVOID handler[6] = {};
  PVOID context[6] = {};
  std::deque<Datagram> datagrams;
};

enum class ConnState { Idle, Connecting, Active };

struct Connection : TDI_CONNECTION_OBJECT {
  PVOID context = nullptr;
  Address* address = nullptr;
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
  // does not clear it first.
  std::unique_ptr<UCHAR[]> received;
  size_t receivedHead = 0;
  size_t receivedEnd = 0;
  bool offerBlocked = false;     // the client took part of an offer
  bool peerClosed = false;       // end of stream read
  bool releaseIndicated = false;
  bool resetSeen = false;
  bool releaseRequested = false;
  bool shutWrite = false;
  std::deque<Completion> releases;  // orderly disconnects waiting for the sends
  bool abortRequested = false;
  std::deque<Completion> aborts;

  bool closing = false;
  bool closeDone = false;

  // A caller's thread writes a send with the lock released: meanwhile the
  // I/O thread neither writes nor shuts down nor closes the socket, and
  // leaves it to that thread to mark the connection again (serviceDeferred).
  bool sending = false;
  bool serviceDeferred = false;

  size_t Buffered() const { return receivedEnd - receivedHead; }
  void DropReceived() { receivedHead = receivedEnd = 0; }
};

class SocketTransport : public TdiTransport {
 public:
  explicit SocketTransport(bool stream) : stream_(stream) {}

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
  NTSTATUS Disconnect(PTDI_CONNECTION_OBJECT connection, ULONG flags, PTDI_COMPLETION completion,
                      PVOID context) override;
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
  static void ThreadStart(PVOID self) { static_cast<SocketTransport*>(self)->Loop(); }
  void Loop();
  bool OnIoThread() const { return started_ && KeGetCurrentThread() == ioThread_; }
  void Kick(Connection* c);
  void Kick(Address* a);
  // Calls fn at DISPATCH_LEVEL with the lock released.
  template <typename F>
  void Call(Lock& lock, F&& fn);
  void Complete(Lock& lock, Completion c, NTSTATUS status, ULONG_PTR information);
  // A request the transport does not leave pending: its completion runs
  // before the call returns; answers status.
  NTSTATUS CompleteAtOnce(Lock& lock, Completion c, NTSTATUS status, ULONG_PTR information);

  void Watch(int fd, void* tag, ULONG mask, bool& registered, ULONG& current);
  void Unwatch(int fd, bool& registered, ULONG& current);

  void ServiceConnection(Lock& lock, Connection* c);
  void ServiceAddress(Lock& lock, Address* a);
  void StartConnect(Lock& lock, Connection* c);
  void FinishConnect(Lock& lock, Connection* c);
  void Drop(Lock& lock, Connection* c, NTSTATUS status);
  void AcceptOne(Lock& lock, Address* a);
  void ReceiveDatagrams(Lock& lock, Address* a);
  int OpenAddressSocket(USHORT port, ULONG ip, bool reuse);

  const bool stream_;
  std::mutex mu_;
  std::condition_variable served_;
  bool started_ = false;
  PKTHREAD ioThread_ = nullptr;
  int epfd_ = -1;
  int wakefd_ = -1;
  std::set<Connection*> dirtyConnections_;
  // Callbacks of the object being served may not leave work to this thread
  // (TdiQueuePassiveWork): others wait to be served.
  bool handOff_ = false;
  std::set<Address*> dirtyAddresses_;
  std::set<Address*> liveAddresses_;
  std::set<Connection*> liveConnections_;
};

// ---- start-up and the loop -------------------------------------------------------

bool SocketTransport::EnsureStarted() {
  if (started_) return true;
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || wakefd_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  HANDLE h = nullptr;
  if (!NT_SUCCESS(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, &SocketTransport::ThreadStart, this)))
    return false;
  started_ = true;
  return true;
}

void SocketTransport::Kick(Connection* c) {
  dirtyConnections_.insert(c);
  if (!OnIoThread()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakefd_, &one, sizeof one);
  }
}

void SocketTransport::Kick(Address* a) {
  dirtyAddresses_.insert(a);
  if (!OnIoThread()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakefd_, &one, sizeof one);
  }
}

template <typename F>
void SocketTransport::Call(Lock& lock, F&& fn) {
  bool own = OnIoThread() && !handOff_;
  lock.unlock();
  if (own) TdiBeginCallback();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  fn();
  KeLowerIrql(old);
  if (own) TdiEndCallback();
  lock.lock();
}

void SocketTransport::Complete(Lock& lock, Completion c, NTSTATUS status, ULONG_PTR information) {
  if (!c.routine) return;
  Call(lock, [&] { c.routine(c.context, status, information); });
}

NTSTATUS SocketTransport::CompleteAtOnce(Lock& lock, Completion c, NTSTATUS status, ULONG_PTR information) {
  Complete(lock, c, status, information);
  return status;
}

void SocketTransport::Watch(int fd, void* tag, ULONG mask, bool& registered, ULONG& current) {
  if (fd < 0) return;
  if (registered && mask == current) return;
  epoll_event ev{};
  ev.events = mask;
  ev.data.ptr = tag;
  if (!registered) {
    epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    registered = true;
  } else {
    epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
  }
  current = mask;
}

void SocketTransport::Unwatch(int fd, bool& registered, ULONG& current) {
  if (registered && fd >= 0) epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  registered = false;
  current = 0;
}

// The I/O thread: waits for socket readiness or a kick, then serves every
// object that is ready or marked. Tags: null is the wake-up descriptor, an
// odd pointer an address object, an even one a connection.
void SocketTransport::Loop() {
  {
    Lock lock(mu_);
    ioThread_ = KeGetCurrentThread();
  }
  epoll_event events[64];
  Connection* last = nullptr;  // served last: the next turn goes to the one after it
  Address* lastAddress = nullptr;
  bool pending = false;        // objects left marked by the last round
  for (;;) {
    int n;
    if (pending) {
      n = epoll_wait(epfd_, events, 64, 0);
    } else {
      platform::threads::IdleScope idle;
      n = epoll_wait(epfd_, events, 64, -1);
    }
    Lock lock(mu_);
    for (int i = 0; i < n; ++i) {
      auto tag = reinterpret_cast<uintptr_t>(events[i].data.ptr);
      if (tag == 0) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = read(wakefd_, &v, sizeof v);
      } else if (tag & 1) {
        dirtyAddresses_.insert(reinterpret_cast<Address*>(tag & ~uintptr_t{1}));
      } else {
        dirtyConnections_.insert(reinterpret_cast<Connection*>(tag));
      }
    }
    // A round serves the objects marked when it began, each kind in turn
    // after the one served last; what is marked again meanwhile (a
    // connection's own completions queue more sends) waits for a later
    // turn, after the sockets were polled once more. So no object that keeps
    // marking itself holds off the others.
    size_t addresses = dirtyAddresses_.size();
    size_t connections = dirtyConnections_.size();
    while ((addresses > 0 && !dirtyAddresses_.empty()) || (connections > 0 && !dirtyConnections_.empty())) {
      if (addresses > 0 && !dirtyAddresses_.empty()) {
        --addresses;
        auto next = dirtyAddresses_.upper_bound(lastAddress);
        if (next == dirtyAddresses_.end()) next = dirtyAddresses_.begin();
        Address* a = *next;
        dirtyAddresses_.erase(next);
        lastAddress = a;  // compared only, never followed: it may be gone by the next turn
        handOff_ = true;
        ServiceAddress(lock, a);
      } else {
        --connections;
        auto next = dirtyConnections_.upper_bound(last);
        if (next == dirtyConnections_.end()) next = dirtyConnections_.begin();
        Connection* c = *next;
        dirtyConnections_.erase(next);
        last = c;
        // With other connections waiting, their owners' threads do the
        // owners' work, side by side, and this thread keeps to the network.
        handOff_ = !dirtyConnections_.empty() || !dirtyAddresses_.empty();
        ServiceConnection(lock, c);
      }
      // What the callbacks left runs between objects: it may close or open
      // any of them.
      lock.unlock();
      TdiRunPassiveWork();
      lock.lock();
    }
    pending = !dirtyConnections_.empty() || !dirtyAddresses_.empty();
    served_.notify_all();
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
  Lock lock(mu_);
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
      epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    }
  }
  liveAddresses_.insert(a);
  *out = a;
  return STATUS_SUCCESS;
}

NTSTATUS SocketTransport::CloseAddress(PTDI_ADDRESS_OBJECT object) {
  auto* a = static_cast<Address*>(object);
  Lock lock(mu_);
  a->closing = true;
  std::fill(std::begin(a->handler), std::end(a->handler), nullptr);
  if (a->fd >= 0) {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, a->fd, nullptr);
    close(a->fd);
    a->fd = -1;
  }
  // Wait for the loop to pass once, so that no handler of it is running.
  if (!OnIoThread()) {
    Kick(a);
    served_.wait(lock, [&] { return !dirtyAddresses_.count(a); });
  }
  liveAddresses_.erase(a);
  dirtyAddresses_.erase(a);
  for (Connection* c : liveConnections_)
    if (c->address == a) c->address = nullptr;  // no more events for them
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
  Lock lock(mu_);
  if (a->closing) return STATUS_ADDRESS_CLOSED;
  a->handler[type] = handler;
  a->context[type] = context;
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
      epoll_ctl(epfd_, EPOLL_CTL_ADD, a->fd, &ev);
      a->listening = true;
    } else if (!want && a->listening) {
      // Linux cannot stop a listening socket: close it and hold the port with
      // a fresh bound one, so that connections are refused meanwhile.
      epoll_ctl(epfd_, EPOLL_CTL_DEL, a->fd, nullptr);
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
  Lock lock(mu_);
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
        epoll_ctl(epfd_, EPOLL_CTL_MOD, a->fd, &ev);
        return;
      }
      status = ErrnoStatus(errno);
    }
    Completion c = d.completion;
    ULONG length = static_cast<ULONG>(d.data.size());
    a->datagrams.pop_front();
    Complete(lock, c, status, NT_SUCCESS(status) ? length : 0);
  }
  if (liveAddresses_.count(a) && a->fd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(a) | 1);
    epoll_ctl(epfd_, EPOLL_CTL_MOD, a->fd, &ev);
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
      auto handler = reinterpret_cast<PTDI_IND_ERROR>(a->handler[TDI_EVENT_ERROR]);
      PVOID context = a->context[TDI_EVENT_ERROR];
      NTSTATUS status = ErrnoStatus(errno);
      if (handler) Call(lock, [&] { handler(context, status); });
      return;
    }
    auto handler = reinterpret_cast<PTDI_IND_RECEIVE_DATAGRAM>(a->handler[TDI_EVENT_RECEIVE_DATAGRAM]);
    PVOID context = a->context[TDI_EVENT_RECEIVE_DATAGRAM];
    if (!handler) continue;  // nobody listens: dropped
    TA_IP_ADDRESS source;
    FillFromSockaddr(from, &source);
    ULONG length = static_cast<ULONG>(n);
    Call(lock, [&] {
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
  Lock lock(mu_);
  if (stream_ || !destination ||
      !TdiReadIpAddress(destination->RemoteAddress, destination->RemoteAddressLength, &port, &ip))
    return CompleteAtOnce(lock, {completion, context}, STATUS_INVALID_PARAMETER, 0);
  if (a->closing || a->fd < 0) return CompleteAtOnce(lock, {completion, context}, STATUS_ADDRESS_CLOSED, 0);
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
  Lock lock(mu_);
  if (!EnsureStarted()) return STATUS_INSUFFICIENT_RESOURCES;
  auto* c = new Connection;
  c->transport = this;
  c->context = context;
  liveConnections_.insert(c);
  *out = c;
  return STATUS_SUCCESS;
}

NTSTATUS SocketTransport::CloseConnection(PTDI_CONNECTION_OBJECT object) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(mu_);
  c->closing = true;
  if (OnIoThread()) {
    served_.wait(lock, [&] { return !c->sending; });
    ServiceConnection(lock, c);
  } else {
    Kick(c);
    served_.wait(lock, [&] { return c->closeDone && !dirtyConnections_.count(c); });
  }
  dirtyConnections_.erase(c);
  liveConnections_.erase(c);
  delete c;
  return STATUS_SUCCESS;
}

NTSTATUS SocketTransport::Associate(PTDI_CONNECTION_OBJECT object, PTDI_ADDRESS_OBJECT address) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(mu_);
  if (c->address) return STATUS_ADDRESS_ALREADY_ASSOCIATED;
  c->address = static_cast<Address*>(address);
  return STATUS_SUCCESS;
}

NTSTATUS SocketTransport::Disassociate(PTDI_CONNECTION_OBJECT object) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(mu_);
  if (!c->address) return STATUS_ADDRESS_NOT_ASSOCIATED;
  if (c->state != ConnState::Idle || c->connectPending) return STATUS_CONNECTION_ACTIVE;
  c->address = nullptr;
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
  Lock lock(mu_);
  if (c->state != ConnState::Idle || c->connectPending || c->closing)
    return CompleteAtOnce(lock, {completion, context}, STATUS_CONNECTION_ACTIVE, 0);
  if (!c->address) failure = STATUS_ADDRESS_NOT_ASSOCIATED;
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
  Lock lock(mu_);
  if (!c->connectPending) return false;
  c->connectPending = false;
  if (c->fd >= 0) {
    Unwatch(c->fd, c->registered, c->epollMask);
    close(c->fd);
    c->fd = -1;
  }
  c->state = ConnState::Idle;
  return true;
}

NTSTATUS SocketTransport::Disconnect(PTDI_CONNECTION_OBJECT object, ULONG flags, PTDI_COMPLETION completion,
                                     PVOID context) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(mu_);
  if (c->closing) return CompleteAtOnce(lock, {completion, context}, STATUS_CONNECTION_INVALID, 0);
  if (flags & TDI_DISCONNECT_ABORT) {
    c->abortRequested = true;
    c->aborts.push_back({completion, context});
  } else {
    c->releaseRequested = true;
    c->releases.push_back({completion, context});
  }
  Kick(c);
  return STATUS_PENDING;
}

NTSTATUS SocketTransport::Send(PTDI_CONNECTION_OBJECT object, const void* data, ULONG length,
                               PTDI_COMPLETION completion, PVOID context) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(mu_);
  if (c->state != ConnState::Active || c->releaseRequested || c->closing)
    return CompleteAtOnce(lock, {completion, context}, STATUS_CONNECTION_INVALID, 0);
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
    if (c->closing) served_.notify_all();  // a close on the I/O thread waits for this write
    if (n == static_cast<ssize_t>(length)) {
      if (deferred || !c->sends.empty()) Kick(c);
      return CompleteAtOnce(lock, {completion, context}, STATUS_SUCCESS, length);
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
  Lock lock(mu_);
  if (c->state != ConnState::Active || c->closing)
    return CompleteAtOnce(lock, {completion, context}, STATUS_CONNECTION_INVALID, 0);
  c->receives.push_back({static_cast<UCHAR*>(buffer), length, {completion, context}});
  Kick(c);
  return STATUS_PENDING;
}

NTSTATUS SocketTransport::QueryConnectionAddress(PTDI_CONNECTION_OBJECT object, TA_IP_ADDRESS* out) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(mu_);
  if (c->fd < 0) return STATUS_CONNECTION_INVALID;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(c->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return ErrnoStatus(errno);
  FillFromSockaddr(sa, out);
  return STATUS_SUCCESS;
}

NTSTATUS SocketTransport::SetInformation(PTDI_CONNECTION_OBJECT object, ULONG id, const void* value, ULONG length) {
  auto* c = static_cast<Connection*>(object);
  Lock lock(mu_);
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
      Address* a = c->address;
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
        Watch(fd, c, EPOLLOUT, c->registered, c->epollMask);
        return;
      }
    }
  }
  c->connectPending = false;
  c->state = ConnState::Idle;
  Complete(lock, c->connect, failure, 0);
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
    Unwatch(c->fd, c->registered, c->epollMask);
    close(c->fd);
    c->fd = -1;
    c->state = ConnState::Idle;
    Complete(lock, c->connect, ErrnoStatus(err), 0);
    return;
  }
  c->state = ConnState::Active;
  if (c->connectReturn && c->connectReturn->RemoteAddress &&
      c->connectReturn->RemoteAddressLength >= static_cast<LONG>(sizeof(TA_IP_ADDRESS)))
    FillFromSockaddr(c->remote, static_cast<TA_IP_ADDRESS*>(c->connectReturn->RemoteAddress));
  Complete(lock, c->connect, STATUS_SUCCESS, 0);
}

// Ends the connection: pending requests complete with status, the socket is
// closed (reset), the endpoint is idle again.
void SocketTransport::Drop(Lock& lock, Connection* c, NTSTATUS status) {
  if (c->fd >= 0) {
    Unwatch(c->fd, c->registered, c->epollMask);
    ResetAndClose(c->fd);
    c->fd = -1;
  }
  c->state = ConnState::Idle;
  c->DropReceived();
  c->offerBlocked = c->peerClosed = c->releaseIndicated = c->resetSeen = c->shutWrite = false;
  c->releaseRequested = false;
  if (c->connectPending) {
    c->connectPending = false;
    Complete(lock, c->connect, STATUS_CANCELLED, 0);
  }
  while (!c->sends.empty()) {
    Completion done = c->sends.front().completion;
    c->sends.pop_front();
    Complete(lock, done, status, 0);
  }
  while (!c->receives.empty()) {
    Completion done = c->receives.front().completion;
    c->receives.pop_front();
    Complete(lock, done, status, 0);
  }
  while (!c->releases.empty()) {
    Completion done = c->releases.front();
    c->releases.pop_front();
    Complete(lock, done, status, 0);
  }
}

// Serves one connection as far as it can go: closing, connect, aborts,
// sends, orderly release, reads, receive requests, receive and disconnect
// events, in that order. Runs on the I/O thread with the lock held.
void SocketTransport::ServiceConnection(Lock& lock, Connection* c) {
  if (c->closeDone) return;
  if (c->sending && (c->closing || c->abortRequested)) {
    c->serviceDeferred = true;  // the socket goes once that write is over
    return;
  }
  if (c->closing) {
    Drop(lock, c, STATUS_CANCELLED);
    while (!c->aborts.empty()) {
      Completion done = c->aborts.front();
      c->aborts.pop_front();
      Complete(lock, done, STATUS_CANCELLED, 0);
    }
    c->closeDone = true;
    served_.notify_all();
    return;
  }
  if (c->abortRequested) {
    c->abortRequested = false;
    Drop(lock, c, STATUS_CANCELLED);
    while (!c->aborts.empty()) {
      Completion done = c->aborts.front();
      c->aborts.pop_front();
      Complete(lock, done, STATUS_SUCCESS, 0);
    }
    return;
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
    while (!c->releases.empty()) {
      Completion done = c->releases.front();
      c->releases.pop_front();
      c->releaseRequested = false;
      Complete(lock, done, STATUS_SUCCESS, 0);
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
    Address* a = c->address;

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
      Complete(lock, done, STATUS_SUCCESS, length);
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
        Unwatch(c->fd, c->registered, c->epollMask);
        close(c->fd);
        c->fd = -1;
        c->state = ConnState::Idle;
        c->peerClosed = c->releaseIndicated = c->shutWrite = c->releaseRequested = false;
        while (!c->releases.empty()) {
          Completion done = c->releases.front();
          c->releases.pop_front();
          Complete(lock, done, STATUS_SUCCESS, 0);
        }
        return;
      }
      while (!c->releases.empty()) {
        Completion done = c->releases.front();
        c->releases.pop_front();
        Complete(lock, done, STATUS_SUCCESS, 0);
        if (c->closing || c->abortRequested || c->fd < 0) return ServiceConnection(lock, c);
      }
      progress = true;
    }

    // Read when everything read before has been taken.
    if (c->Buffered() == 0 && !c->peerClosed && !c->resetSeen && !drained && readBudget > 0) {
      --readBudget;
      if (!c->received) c->received = std::make_unique_for_overwrite<UCHAR[]>(kReceiveChunk);
      c->DropReceived();
      ssize_t n = recv(c->fd, c->received.get(), kReceiveChunk, MSG_DONTWAIT);
      if (n > 0) {
        c->receivedEnd = static_cast<size_t>(n);
        drained = c->receivedEnd < kReceiveChunk;
        progress = true;
      } else {
        if (n == 0) {
          c->peerClosed = true;
          progress = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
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
      auto handler = a ? reinterpret_cast<PTDI_IND_DISCONNECT>(a->handler[TDI_EVENT_DISCONNECT]) : nullptr;
      PVOID context = a ? a->context[TDI_EVENT_DISCONNECT] : nullptr;
      Drop(lock, c, STATUS_CONNECTION_RESET);
      if (handler && !c->closing) {
        PVOID connectionContext = c->context;
        Call(lock, [&] { handler(context, connectionContext, 0, nullptr, 0, nullptr, TDI_DISCONNECT_ABORT); });
      }
      return;
    }

    // Pending receive requests are served first.
    while (c->Buffered() > 0 && !c->receives.empty()) {
      ReceiveRequest r = c->receives.front();
      c->receives.pop_front();
      ULONG n = static_cast<ULONG>(std::min<size_t>(r.length, c->Buffered()));
      std::memcpy(r.buffer, c->received.get() + c->receivedHead, n);
      c->receivedHead += n;
      if (c->Buffered() == 0) c->offerBlocked = false;
      Complete(lock, r.completion, STATUS_SUCCESS, n);
      progress = true;
      if (c->closing || c->abortRequested || c->fd < 0) return ServiceConnection(lock, c);
    }

    // Then the receive event, once per read, until the client leaves some.
    auto receive = a ? reinterpret_cast<PTDI_IND_RECEIVE>(a->handler[TDI_EVENT_RECEIVE]) : nullptr;
    if (c->Buffered() > 0 && receive && !c->offerBlocked) {
      PVOID context = a->context[TDI_EVENT_RECEIVE];
      ULONG offered = static_cast<ULONG>(c->Buffered());
      ULONG taken = 0;
      NTSTATUS status = STATUS_SUCCESS;
      TDI_REQUEST request{};
      UCHAR* data = c->received.get() + c->receivedHead;
      PVOID connectionContext = c->context;
      Call(lock, [&] {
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
        Complete(lock, done, STATUS_SUCCESS, 0);
        if (c->closing || c->abortRequested || c->fd < 0) return ServiceConnection(lock, c);
      }
      auto handler = a ? reinterpret_cast<PTDI_IND_DISCONNECT>(a->handler[TDI_EVENT_DISCONNECT]) : nullptr;
      if (handler) {
        PVOID context = a->context[TDI_EVENT_DISCONNECT];
        PVOID connectionContext = c->context;
        Call(lock, [&] { handler(context, connectionContext, 0, nullptr, 0, nullptr, TDI_DISCONNECT_RELEASE); });
        if (c->closing || c->abortRequested || c->fd < 0) return ServiceConnection(lock, c);
      }
      progress = true;
    }

    // Both sides closed: the endpoint is idle again.
    if (c->releaseIndicated && c->shutWrite && c->sends.empty() && !c->sending) {
      Unwatch(c->fd, c->registered, c->epollMask);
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
  Watch(c->fd, c, mask, c->registered, c->epollMask);
}

void SocketTransport::AcceptOne(Lock& lock, Address* a) {
  for (int budget = 16; budget > 0 && liveAddresses_.count(a) && a->listening; --budget) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(a->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto handler = reinterpret_cast<PTDI_IND_CONNECT>(a->handler[TDI_EVENT_CONNECT]);
    PVOID context = a->context[TDI_EVENT_CONNECT];
    TA_IP_ADDRESS remote;
    FillFromSockaddr(peer, &remote);
    TDI_REQUEST accept{};
    PVOID connectionContext = nullptr;
    NTSTATUS status = STATUS_CONNECTION_REFUSED;
    if (handler) {
      Call(lock, [&] {
        status = handler(context, sizeof remote, &remote, 0, nullptr, 0, nullptr, &connectionContext, &accept);
      });
    }
    auto* c = static_cast<Connection*>(accept.Connection);
    if (status != STATUS_MORE_PROCESSING_REQUIRED) {
      ResetAndClose(fd);  // refused: the peer sees a reset
      continue;
    }
    if (!c || !liveConnections_.count(c) || c->address != a || c->closing || c->state != ConnState::Idle ||
        c->connectPending) {
      // An accept that cannot be carried out still completes, once.
      ResetAndClose(fd);
      Complete(lock, {accept.Completion, accept.Context}, STATUS_CONNECTION_INVALID, 0);
      if (!liveAddresses_.count(a)) return;
      continue;
    }
    c->fd = fd;
    c->state = ConnState::Active;
    c->peerClosed = c->releaseIndicated = c->resetSeen = c->shutWrite = c->releaseRequested = false;
    c->DropReceived();
    if (accept.ReturnInformation && accept.ReturnInformation->RemoteAddress &&
        accept.ReturnInformation->RemoteAddressLength >= static_cast<LONG>(sizeof(TA_IP_ADDRESS)))
      FillFromSockaddr(peer, static_cast<TA_IP_ADDRESS*>(accept.ReturnInformation->RemoteAddress));
    Complete(lock, {accept.Completion, accept.Context}, STATUS_SUCCESS, 0);
    if (!c->closing) Kick(c);
    if (!liveAddresses_.count(a)) return;
  }
  Kick(a);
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

// The TCP socket: construction, the guard, connecting (by address or through
// the resolver), closing and giving pipes back to the pool.
#include "net/tcp_socket.h"
#include "net/tcp_socket_guard.h"

#include "net/dns_resolver.h"
#include "net/dotted_address.h"
#include "net/stream_socket_pipe.h"
#include "net/tcp_listener.h"
#include "net/tdi_socket_pool.h"
#include "platform/ke/pool.h"

namespace {
constexpr ULONG kTagDdk = 0x206B6444;  // "Ddk "
void* const kResolveCookie = reinterpret_cast<void*>(1);
void* ConnectCookie(ULONG attempt) { return reinterpret_cast<void*>((ULONG_PTR(attempt) << 1) + 2); }

// A host text is a dotted address when it parses and is not 0.0.0.0.
ULONG AddressOf(const char* host) {
  ULONG address = 0;
  return ParseDottedAddress(host, &address) ? address : 0;
}
}  // namespace

GlobalObject<TCPSocketFactory> tcpSocketFactory;
namespace {
COMSTRAND_GLOBAL_ROW GlobalObjectRow tcpSocketFactoryRow(GlobalRow::tcpSocketFactory, [] { tcpSocketFactory.Build(); });
}  // namespace

Socket* TCPSocketFactory::createServer(SocketEventSink* owner, TimerTable* timerTable, MutexHolder* lock) {
  return new TCPSocket(static_cast<StreamSocketEventSink*>(owner), timerTable, lock);
}

TCPSocket::TCPSocket(StreamSocketEventSink* owner, TimerTable* table, MutexHolder* lock)
    : StreamSocket(owner, lock), table_(table), queue_(4, table) {}

TCPSocket::~TCPSocket() {
  doClose(true);  // also cancels every lookup and waits out a running answer
  queue_.Clear();
  DropAnswers();
  KStreamSocketPipe* active = activePipe_;
  KStreamSocketPipe* own = ownPipe_;
  KStreamSocketPipe* listener = listenerPipe_;
  activePipe_ = ownPipe_ = listenerPipe_ = nullptr;
  // A pipe still active here took a connection that was never reported
  // (doClose ends only reported ones): end it, or its peer stays connected
  // until the pool gives up on the pipe.
  if (active != nullptr) active->disconnect(true);
  // Every pipe goes back to the pool, not only the active one. An accepted
  // connection's pipe tells its listen socket that the connection ended when
  // the pool lets it go, so the socket does not tell it a second time.
  if (active != nullptr) tdiSocketPool->AddClosing(active);
  if (own != nullptr && own != active) tdiSocketPool->Release(this, own);
  if (listener != nullptr && listener != active) tdiSocketPool->Release(this, listener);
}

void* TCPSocket::operator new(SIZE_T bytes) noexcept { return ExAllocatePoolWithTag(NonPagedPool, bytes, kTagDdk); }
void TCPSocket::operator delete(void* p) noexcept {
  if (p != nullptr) ExFreePoolWithTag(p, kTagDdk);
}

// Forgets answers not yet handled; later answers of earlier lookups are
// recognised by their attempt number and ignored.
void TCPSocket::DropAnswers() {
  answerLock_.Lock();
  ++attempt_;
  connectAnswerReady_ = false;
  resolveAnswerReady_ = false;
  HostRecord* record = resolveRecord_;
  resolveRecord_ = nullptr;
  answerLock_.Unlock();
  delete record;
}

int TCPSocket::ConnectTo(const char* host, USHORT port) {
  Guard guard(this, true);
  lastError_ = 0;
  if (state_ == kConnected) return SOCKERR_ALREADY_OPEN;
  if (host == nullptr) return SOCKERR_BAD_ADDRESS;
  if (activePipe_ != nullptr) {
    // An attempt still resolving or connecting, or an accepted connection.
    activePipe_->disconnect(true);
    releasePipe();
    spin_.Lock();
    activePipe_ = nullptr;
    spin_.Unlock();
  }
  state_ = kIdle;
  // A lookup of an earlier attempt may still answer: its attempt number no
  // longer matches. A ResolveName lookup stays as it is.
  answerLock_.Lock();
  ++attempt_;
  connectAnswerReady_ = false;
  answerLock_.Unlock();
  if (ownPipe_ == nullptr) {
    KStreamSocketPipe* pipe = tdiSocketPool->Acquire(this, table_, nullptr);
    if (pipe == nullptr) return SOCKERR_NO_MEMORY;
    // The owner's timers and events run under its mutex: the pipe may raise
    // the data events on the transport's thread while it holds that mutex.
    pipe->SetClientLock(LockHolder());
    if (!pipe->HasEndpoint()) {
      tdiSocketPool->Release(this, pipe);
      return SOCKERR_UNSUPPORTED;
    }
    ownPipe_ = pipe;
  }
  spin_.Lock();
  activePipe_ = ownPipe_;
  spin_.Unlock();
  remote_.port = port;
  remote_.address = AddressOf(host);
  if (remote_.address == 0) {
    answerLock_.Lock();
    void* cookie = ConnectCookie(attempt_);
    answerLock_.Unlock();
    state_ = kResolving;
    int result = dnsResolver->Query(host, DNS_TYPE_A, this, cookie);
    if (result == 1) return 0;
    state_ = kIdle;
    spin_.Lock();
    activePipe_ = nullptr;
    spin_.Unlock();
    return result;
  }
  return startConnect();
}

int TCPSocket::startConnect() {
  if (activePipe_ == nullptr) return SOCKERR_NO_MEMORY;
  activePipe_->SetEvents(true);
  state_ = kConnecting;
  NTSTATUS status = activePipe_->connect(remote_);
  if (status == STATUS_PENDING) return 0;
  if (status == STATUS_SUCCESS) {
    state_ = kConnected;
    NotifyConnectionOpened(0, &remote_, remote_.port);
    return 0;
  }
  spin_.Lock();
  activePipe_ = nullptr;  // the own pipe stays for a later attempt
  spin_.Unlock();
  lastError_ = NtStatusToWinsockError(status);
  state_ = kIdle;
  return NtStatusToSocketError(status);
}

int TCPSocket::ResolveName(NameResolveListener* listener, const char* host) {
  if (state_ == kConnected || resolveListener_ != nullptr) return SOCKERR_ALREADY_OPEN;
  if (listener == nullptr || host == nullptr) return SOCKERR_FAILED;
  ULONG address = AddressOf(host);
  if (address != 0) {
    const ULONG addresses[2] = {address, 0};
    const char* names[2] = {host, nullptr};
    HostRecord record(addresses, names);
    resolveListener_ = listener;
    HandleResolveAnswer(DNS_ANSWER, &record);
    return 0;
  }
  resolveListener_ = listener;
  int result = dnsResolver->Query(host, DNS_TYPE_A, this, kResolveCookie);
  if (result == 1) return 0;
  resolveListener_ = nullptr;
  return result;
}

int TCPSocket::Close() { return doClose(false); }

int TCPSocket::doClose(bool abortive) {
  Guard guard(this, true);
  lastError_ = 0;
  dnsResolver->CancelListener(this);
  DropAnswers();
  resolveListener_ = nullptr;
  if (state_ != kIdle && activePipe_ != nullptr) {
    remote_ = SocketAddress{};
    state_ = kIdle;
    NTSTATUS status = activePipe_->disconnect(abortive);
    lastError_ = NtStatusToWinsockError(status);
    releasePipe();
    spin_.Lock();
    activePipe_ = nullptr;
    spin_.Unlock();
    return NtStatusToSocketError(status);
  }
  state_ = kIdle;
  return 0;
}

// No lock held on entry; the caller clears the active pipe afterwards.
void TCPSocket::releasePipe() {
  tdiSocketPool->Sweep(false);
  spin_.Lock();
  KStreamSocketPipe* pipe = activePipe_;
  if (pipe == nullptr) {
    spin_.Unlock();
    return;
  }
  tdiSocketPool->AddClosing(pipe);
  if (pipe == listenerPipe_) {
    listenerPipe_ = nullptr;
    TCPListenSocket* listenSocket = listenSocket_;
    spin_.Unlock();
    if (listenSocket == nullptr) {
      announceDebug("Unable to associate new listener");
      return;
    }
    KStreamSocketPipe* fresh = nullptr;
    int result = createListenerPipe(listenSocket, &fresh);
    if (result != 0) {
      announceDebug(result == SOCKERR_NO_MEMORY   ? "Unable to create new listener"
                    : result == SOCKERR_FAILED ? "Unable to bind new listener"
                                               : "Unexpected error creating  new listener");
      return;
    }
    spin_.Lock();
    bool taken = listenerPipe_ != nullptr;
    if (!taken) listenerPipe_ = fresh;
    spin_.Unlock();
    if (taken) tdiSocketPool->Release(this, fresh);
    return;
  }
  if (pipe == ownPipe_) ownPipe_ = nullptr;
  spin_.Unlock();
}

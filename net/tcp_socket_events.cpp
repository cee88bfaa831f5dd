// The TCP socket's events: the pipe's connection and data events, and the
// resolver's answers, which are stored on the resolver's thread and handled
// on the owner's.
#include <cstring>

#include "net/dns_resolver.h"
#include "net/stream_socket_pipe.h"
#include "net/tcp_socket.h"
#include "net/tcp_socket_guard.h"
#include "net/tdi_socket_pool.h"

namespace {
void* const kResolveCookie = reinterpret_cast<void*>(1);
void* ConnectCookie(ULONG attempt) { return reinterpret_cast<void*>((ULONG_PTR(attempt) << 1) + 2); }

// The Winsock-numbered last error for a resolver status.
int LookupError(int status) {
  switch (status) {
    case DNS_ANSWER: return 0;
    case DNS_FORMAT_ERROR: return 11002;
    case DNS_SERVER_FAILURE: return 11001;  // not found
    case DNS_NAME_ERROR: return 11002;      // try again
    default: return 11003;
  }
}

bool HasIPv4(const HostRecord* host) {
  return host != nullptr && host->h_addrtype == HOST_AF_INET && host->h_length == 4 && host->h_addr_list != nullptr &&
         host->h_addr_list[0] != nullptr;
}
}  // namespace

// The resolver's thread, with no resolver lock held: keep the answer and let
// the owner's thread handle it. Never waits for the owner's mutex.
void TCPSocket::DNSMessageReceived(int status, DNSMessage*, HostRecord* host, void* cookie) {
  if (cookie == kResolveCookie) {
    HostRecord* copy = status == DNS_ANSWER && host != nullptr ? new HostRecord(*host) : nullptr;
    answerLock_.Lock();
    HostRecord* old = resolveRecord_;
    resolveStatus_ = status;
    resolveRecord_ = copy;
    resolveAnswerReady_ = true;
    answerLock_.Unlock();
    delete old;
  } else {
    ULONG address = 0;
    bool have = status == DNS_ANSWER && HasIPv4(host);
    if (have) address = host->AddressAt(0);
    answerLock_.Lock();
    bool current = cookie == ConnectCookie(attempt_);
    if (current) {
      connectStatus_ = status;
      connectHasAddress_ = have;
      connectAddress_ = address;
      connectAnswerReady_ = true;
    }
    answerLock_.Unlock();
    if (!current) return;
  }
  queue_.Schedule(this, 0);
}

// The owner's thread.
int TCPSocket::ContextSwitch(int) {
  Guard guard(this, true);
  answerLock_.Lock();
  bool resolveReady = resolveAnswerReady_;
  int resolveStatus = resolveStatus_;
  HostRecord* record = resolveRecord_;
  resolveAnswerReady_ = false;
  resolveRecord_ = nullptr;
  bool connectReady = connectAnswerReady_;
  int connectStatus = connectStatus_;
  bool haveAddress = connectHasAddress_;
  ULONG address = connectAddress_;
  connectAnswerReady_ = false;
  answerLock_.Unlock();
  if (resolveReady) HandleResolveAnswer(resolveStatus, record);
  delete record;
  if (connectReady) HandleConnectAnswer(connectStatus, haveAddress, address);
  return 0;
}

// Under the owner's mutex. The listener sees the addresses in host byte order.
void TCPSocket::HandleResolveAnswer(int status, HostRecord* record) {
  lastError_ = LookupError(status);
  NameResolveListener* listener = resolveListener_;
  resolveListener_ = nullptr;
  if (listener == nullptr) return;
  if (status != DNS_ANSWER) {
    listener->NameResolved(lastError_, nullptr);
  } else if (HasIPv4(record)) {
    for (char** p = record->h_addr_list; *p != nullptr; ++p) {
      UCHAR* b = reinterpret_cast<UCHAR*>(*p);
      ULONG v = (ULONG{b[0]} << 24) | (ULONG{b[1]} << 16) | (ULONG{b[2]} << 8) | b[3];
      std::memcpy(*p, &v, 4);
    }
    listener->NameResolved(0, record);
  } else {
    listener->NameResolved(SOCKERR_BAD_ADDRESS, nullptr);
  }
}

// Under the owner's mutex.
void TCPSocket::HandleConnectAnswer(int status, bool haveAddress, ULONG address) {
  if (state_ != kResolving) return;
  lastError_ = LookupError(status);
  if (status == DNS_ANSWER && haveAddress) {
    remote_.address = address;
    int result = startConnect();
    if (result != 0) NotifyConnectionOpened(result, &remote_, 0);
    return;
  }
  if (status == DNS_ANSWER) lastError_ = 11004;  // no IPv4 address
  state_ = kIdle;
  spin_.Lock();
  activePipe_ = nullptr;
  spin_.Unlock();
  NotifyConnectionOpened(SOCKERR_BAD_ADDRESS, &remote_, 0);
}

int TCPSocket::ConnectionOpened(int status, const SocketAddress* address, USHORT port) {
  Guard guard(this, true);
  tdiSocketPool->Sweep(false);
  if (status != 0) {
    bool inbound = activePipe_ == listenerPipe_;
    releasePipe();
    spin_.Lock();
    activePipe_ = nullptr;
    spin_.Unlock();
    lastError_ = NtStatusToWinsockError(status);
    state_ = kIdle;
    if (!inbound) NotifyConnectionOpened(NtStatusToSocketError(status), &remote_, remote_.port);
    return 0;
  }
  if (activePipe_ != nullptr) local_ = activePipe_->LocalAddress();
  state_ = kConnected;
  if (address != nullptr) remote_ = *address;
  NotifyConnectionOpened(0, &remote_, remote_.port);
  return 0;
}

int TCPSocket::ConnectionClosed(int status) {
  Guard guard(this, true);
  state_ = kIdle;
  // The owner asks why (a time-out is told apart from a reset this way).
  lastError_ = NtStatusToWinsockError(status);
  releasePipe();
  spin_.Lock();
  activePipe_ = nullptr;
  spin_.Unlock();
  NotifyConnectionClosed(NtStatusToSocketError(status));
  return 0;
}

int TCPSocket::ReadyToSend() {
  NotifyReadyToSend();
  return 0;
}

int TCPSocket::ReadyToReceive() {
  NotifyReadyToReceive();
  return 0;
}

int TCPSocket::announceDebug(const char* text) { return owner_ != nullptr ? owner_->announceDebug(text) : 0; }

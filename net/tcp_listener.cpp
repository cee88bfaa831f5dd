// The TCP listener and its listen socket.
#include "net/tcp_listener.h"

#include "net/tdi_socket_pool.h"

#include <new>

#include "platform/ke/pool.h"

GlobalObject<TCPListenerFactory> tcpListenerFactory;
namespace {
COMSTRAND_GLOBAL_ROW GlobalObjectRow tcpListenerFactoryRow(GlobalRow::tcpListenerFactory, [] { tcpListenerFactory.Build(); });
}  // namespace

namespace {
constexpr ULONG kDdkTag = PoolTag("Ddk ");
}

TCPListenSocket::TCPListenSocket(TCPListener* listener, const TA_IP_ADDRESS* local)
    : DNIKStreamSocket(local, 16, 6, nullptr), listener_(listener), port_(0) {
  TdiReadIpAddress(local, sizeof *local, &port_, nullptr);
}

TCPListenSocket::~TCPListenSocket() {
  tdiSocketPool->ForgetListenSocket(this);
  Shutdown();
}

NTSTATUS TCPListenSocket::SetEvents(bool on) { return DNIKStreamSocket::SetEvents(on); }

// DISPATCH_LEVEL: a connection indication on the listening address.
bool TCPListenSocket::OnConnect(LONG remoteAddressLength, PVOID remoteAddress, LONG, PVOID,
                                DNIKStreamSocket** connectionSocket) {
  SocketAddress remote, local;
  if (remoteAddressLength == 0 || !remoteAddress ||
      !TdiReadIpAddress(remoteAddress, remoteAddressLength, &remote.port, &remote.address))
    return false;
  TA_IP_ADDRESS mine;
  if (!NT_SUCCESS(queryAddress(&mine)) || !TdiReadIpAddress(&mine, sizeof mine, &local.port, &local.address))
    return false;
  return listener_->OnConnectIndication(this, local, remote, connectionSocket);
}

void TCPListenSocket::ReleaseConnection() { listener_->ReleaseConnection(this); }

void* TCPListener::operator new(SIZE_T bytes) noexcept { return ExAllocatePoolWithTag(NonPagedPool, bytes, kDdkTag); }

void TCPListener::operator delete(void* p) noexcept {
  if (p) ExFreePoolWithTag(p, kDdkTag);
}

TCPListener::~TCPListener() {
  delete listenSocket_;
  while (retired_) {
    TCPListenSocket* s = retired_;
    retired_ = s->nextRetired;
    delete s;
  }
}

LONG TCPListener::AcceptedCount() {
  lock_.Lock();
  LONG n = listenSocket_ ? listenSocket_->accepted : 0;
  lock_.Unlock();
  return n;
}

int TCPListener::Listen(USHORT port) {
  lock_.Lock();
  if (port_ != 0) {
    lock_.Unlock();
    return SOCKERR_ALREADY_OPEN;
  }
  // A listen socket kept for its open connections serves only its own port;
  // another port gets a socket of its own.
  TCPListenSocket* dropped = nullptr;
  if (listenSocket_ && listenSocket_->OpenedPort() != port) {
    if (listenSocket_->accepted > 0) {
      listenSocket_->nextRetired = retired_;
      retired_ = listenSocket_;
    } else {
      dropped = listenSocket_;
    }
    listenSocket_ = nullptr;
  }
  TCPListenSocket* socket = listenSocket_;
  lock_.Unlock();
  delete dropped;

  if (!socket) {
    TA_IP_ADDRESS address;
    TdiInitIpAddress(&address, port, 0);
    socket = new (std::nothrow) TCPListenSocket(this, &address);
    if (!socket) return SOCKERR_NO_MEMORY;
    if (!socket->HasEndpoint()) {
      delete socket;
      return SOCKERR_PORT_IN_USE;
    }
  }
  socket->SetEvents(true);
  if (!NT_SUCCESS(socket->EnableListening(true))) {
    lock_.Lock();
    bool current = listenSocket_ == socket;
    if (current && socket->accepted == 0) listenSocket_ = nullptr;
    bool drop = !current || socket->accepted == 0;
    lock_.Unlock();
    if (drop) delete socket;
    return SOCKERR_PORT_IN_USE;
  }
  lock_.Lock();
  listenSocket_ = socket;
  port_ = port;
  lock_.Unlock();
  return 0;
}

int TCPListener::Close() {
  lock_.Lock();
  if (port_ == 0) {
    lock_.Unlock();
    return SOCKERR_NOT_OPEN;
  }
  port_ = 0;
  TCPListenSocket* socket = listenSocket_;
  if (!socket) {
    lock_.Unlock();
    return 0;
  }
  if (socket->accepted > 0) {
    lock_.Unlock();
    // The open connections still receive through the listen socket's
    // handlers: stop listening only.
    socket->EnableListening(false);
    return 0;
  }
  listenSocket_ = nullptr;
  lock_.Unlock();
  socket->SetEvents(false);
  delete socket;
  return 0;
}

// DISPATCH_LEVEL.
bool TCPListener::OnConnectIndication(TCPListenSocket* listenSocket, const SocketAddress& local,
                                      const SocketAddress& remote, DNIKStreamSocket** out) {
  lock_.Lock();
  bool current = listenSocket == listenSocket_ && port_ != 0;
  lock_.Unlock();
  if (!current) return false;
  bool accepted = HandOff(local, remote, out);
  if (accepted) {
    lock_.Lock();
    ++listenSocket->accepted;
    lock_.Unlock();
  }
  return accepted;
}

// DISPATCH_LEVEL: the owner names the socket, whose AcceptFrom takes the
// connection and stores the endpoint that carries it in *out.
bool TCPListener::HandOff(const SocketAddress& local, const SocketAddress& remote, DNIKStreamSocket** out) {
  StreamSocket* socket = owner_ ? owner_->IncomingConnection(this, &local, &remote) : nullptr;
  if (!socket) return false;
  return socket->AcceptFrom(this, &local, &remote, reinterpret_cast<void**>(out)) == 0;
}

void TCPListener::ReleaseConnection(TCPListenSocket* listenSocket) {
  TCPListenSocket* done = nullptr;
  lock_.Lock();
  if (listenSocket == listenSocket_) {
    if (listenSocket->accepted > 0) --listenSocket->accepted;
  } else {
    for (TCPListenSocket** p = &retired_; *p; p = &(*p)->nextRetired) {
      if (*p != listenSocket) continue;
      if (listenSocket->accepted > 0) --listenSocket->accepted;
      if (listenSocket->accepted == 0) {
        done = listenSocket;
        *p = listenSocket->nextRetired;
      }
      break;
    }
  }
  lock_.Unlock();
  delete done;
}

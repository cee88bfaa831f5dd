// The TCP socket's inbound side: binding to a local port, attaching to a
// listener with a pipe ready to accept, and taking a connection the listener
// hands over.
#include "net/stream_socket_pipe.h"
#include "net/tcp_listener.h"
#include "net/tcp_socket.h"
#include "net/tcp_socket_guard.h"
#include "net/tdi_socket_pool.h"

int TCPSocket::BindTo(USHORT localPort) {
  Guard guard(this, true);
  if (state_ != kIdle) return SOCKERR_ALREADY_OPEN;
  if (localPort == 0) return 0;
  if (activePipe_ != nullptr || ownPipe_ != nullptr) return SOCKERR_UNSUPPORTED;
  TA_IP_ADDRESS local;
  TdiInitIpAddress(&local, localPort, 0);
  KStreamSocketPipe* pipe = tdiSocketPool->Acquire(this, table_, &local);
  if (pipe == nullptr) return SOCKERR_NO_MEMORY;
  pipe->SetClientLock(LockHolder());
  if (!pipe->HasEndpoint()) {
    tdiSocketPool->Release(this, pipe);  // the port could not be opened
    return SOCKERR_UNSUPPORTED;
  }
  ownPipe_ = pipe;
  local_.port = localPort;
  return 0;
}

int TCPSocket::createListenerPipe(TCPListenSocket* listenSocket, KStreamSocketPipe** out) {
  if (out == nullptr) return SOCKERR_NO_MEMORY;
  KStreamSocketPipe* pipe = tdiSocketPool->Acquire(this, table_, nullptr);
  if (pipe == nullptr) return SOCKERR_NO_MEMORY;
  pipe->SetClientLock(LockHolder());
  if (pipe->HasEndpoint() && pipe->bind(listenSocket)) {
    *out = pipe;
    return 0;
  }
  tdiSocketPool->Release(this, pipe);
  return SOCKERR_FAILED;
}

int TCPSocket::SetListener(TCPListener* listener) {
  Guard guard(this, true);
  spin_.Lock();
  KStreamSocketPipe* old = listenerPipe_;
  listenerPipe_ = nullptr;
  bool wasActive = old != nullptr && old == activePipe_;
  if (wasActive) activePipe_ = nullptr;
  spin_.Unlock();
  if (old != nullptr) {
    if (wasActive) {
      state_ = kIdle;
      old->disconnect(false);
      tdiSocketPool->AddClosing(old);
    } else {
      tdiSocketPool->Release(this, old);
    }
    tdiSocketPool->Sweep(false);
  }
  TCPListenSocket* listenSocket = listener != nullptr ? listener->ListenSocket() : nullptr;
  spin_.Lock();
  listenSocket_ = listenSocket;
  spin_.Unlock();
  if (listenSocket == nullptr) return 0;
  KStreamSocketPipe* pipe = nullptr;
  int result = createListenerPipe(listenSocket, &pipe);
  if (result == 0) {
    spin_.Lock();
    listenerPipe_ = pipe;
    spin_.Unlock();
  }
  return result;
}

// DISPATCH_LEVEL: refuses while any guarded call is under way or the socket
// has a connection or an outbound pipe of its own.
int TCPSocket::AcceptFrom(TCPListener* listener, const SocketAddress* local, const SocketAddress* remote,
                          void** connectionContext) {
  spin_.Lock();
  if (activePipe_ != nullptr || ownPipe_ != nullptr || busy_ != 0 || listener == nullptr ||
      listener->ListenSocket() != listenSocket_ || listenerPipe_ == nullptr || connectionContext == nullptr ||
      remote == nullptr) {
    spin_.Unlock();
    return STATUS_CONNECTION_ACTIVE;
  }
  NTSTATUS status = listenerPipe_->acceptConnectionFrom(listenSocket_, *remote,
                                                       reinterpret_cast<DNIKStreamSocket**>(connectionContext));
  if (status == STATUS_SUCCESS) {
    activePipe_ = listenerPipe_;
    if (local != nullptr) local_ = *local;
    remote_ = *remote;
  }
  spin_.Unlock();
  return status;
}

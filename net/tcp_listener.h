// The TCP listener: listens on one local port for its owner (a listen port
// of the redirector). Connections are not accepted on the listen socket
// itself: on each indication the owner names the socket that is to take it,
// whose AcceptFrom hands the connection to a pooled pipe associated with the
// listen socket's address.
#pragma once

#include "core/global_objects.h"
#include "core/sync.h"
#include "net/socket.h"
#include "net/tdi_stream_socket.h"

class TCPListener;

// The listener interface.
class TCPListenerBase {
 public:
  virtual ~TCPListenerBase() = default;
  virtual int Listen(USHORT port) {
    port_ = port;
    return 0;
  }
  virtual int Close() {
    port_ = 0;
    return 0;
  }
  USHORT Port() const { return port_; }

 protected:
  USHORT port_ = 0;  // 0: not listening
};

class TCPListenerOwner {
 public:
  // DISPATCH_LEVEL: the socket that is to take the connection, or null to
  // refuse it.
  virtual StreamSocket* IncomingConnection(TCPListener* listener, const SocketAddress* local,
                                           const SocketAddress* remote) = 0;

 protected:
  ~TCPListenerOwner() = default;
};

// The endpoint that owns the listening address.
class TCPListenSocket : public DNIKStreamSocket {
 public:
  TCPListenSocket(TCPListener* listener, const TA_IP_ADDRESS* local);
  ~TCPListenSocket() override;

  NTSTATUS SetEvents(bool on) override;
  // DISPATCH_LEVEL.
  bool OnConnect(LONG remoteAddressLength, PVOID remoteAddress, LONG optionsLength, PVOID options,
                 DNIKStreamSocket** connectionSocket) override;
  // One connection accepted through this socket ended. PASSIVE_LEVEL.
  void ReleaseConnection();

  USHORT OpenedPort() const { return port_; }
  LONG accepted = 0;                    // under the listener's lock
  TCPListenSocket* nextRetired = nullptr;  // under the listener's lock

 private:
  TCPListener* listener_;
  USHORT port_;
};

class TCPListener : public TCPListenerBase {
 public:
  explicit TCPListener(TCPListenerOwner* owner) : owner_(owner) {}
  ~TCPListener() override;

  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // 0, -6 already listening, -4 no memory, -13 the port cannot be opened.
  // PASSIVE_LEVEL, the owner's thread.
  int Listen(USHORT port) override;
  // 0, or -9 when not listening. PASSIVE_LEVEL, the owner's thread.
  int Close() override;

  // DISPATCH_LEVEL, from the listen socket's connect event.
  bool OnConnectIndication(TCPListenSocket* listenSocket, const SocketAddress& local, const SocketAddress& remote,
                           DNIKStreamSocket** out);
  bool HandOff(const SocketAddress& local, const SocketAddress& remote, DNIKStreamSocket** out);
  // PASSIVE_LEVEL: one accepted connection of listenSocket ended.
  void ReleaseConnection(TCPListenSocket* listenSocket);

  // Read by the sockets that attach to the listener.
  TCPListenSocket* ListenSocket() const { return listenSocket_; }
  LONG AcceptedCount();

 private:
  TCPListenerOwner* owner_;
  TCPListenSocket* listenSocket_ = nullptr;
  // Listen sockets left behind by a move to another port, kept (not
  // listening) until their accepted connections have ended.
  TCPListenSocket* retired_ = nullptr;
  SpinLock lock_;
};

class TCPListenerFactory {
 public:
  // A new listener, or null without memory.
  TCPListener* create(TCPListenerOwner* owner) { return new TCPListener(owner); }
};

extern GlobalObject<TCPListenerFactory> tcpListenerFactory;

// The socket interfaces every network object of the driver implements: the
// root Socket, its datagram and stream refinements, the event sinks through
// which a socket reports to its owner, the chained socket factories, the
// negative socket results and their texts, and the two translations of
// transport NTSTATUS codes.
#pragma once

#include <atomic>

#include "core/sync.h"
#include "platform/ke/ntdef.h"

class TimerTable;
class TCPListener;
class SSLSecurity;
struct HostRecord;

// A port and an IPv4 address, both in host byte order (the first number of the
// dotted form is the most significant byte of the address).
struct SocketAddress {
  USHORT port = 0;
  ULONG address = 0;
};

// A connection that goes through a proxy: the proxy as the texts name it
// ("SOCKS v5 proxy 10.0.0.8:1080"), and the server at the tunnel's far end
// as the proxy was asked for it (a dotted address or a name) with its port,
// and its IPv4 address when the name is one (0 otherwise).
struct ProxyRoute {
  char proxy[96] = {};
  char server[96] = {};
  SocketAddress address;
};

// Socket results: 0 is success, positive values are counts.
constexpr int SOCKERR_FAILED = -2;
constexpr int SOCKERR_UNSUPPORTED = -3;
constexpr int SOCKERR_NO_MEMORY = -4;
constexpr int SOCKERR_NETWORK = -5;
constexpr int SOCKERR_ALREADY_OPEN = -6;
constexpr int SOCKERR_BAD_ADDRESS = -7;
constexpr int SOCKERR_OVERFLOW = -8;
constexpr int SOCKERR_NOT_OPEN = -9;
constexpr int SOCKERR_NO_RESPONSE = -10;
constexpr int SOCKERR_REFUSED = -12;
constexpr int SOCKERR_PORT_IN_USE = -13;
constexpr int SOCKERR_NO_WINSOCK = -14;
constexpr int SOCKERR_NO_DISPATCH = -15;
constexpr int SOCKERR_WINSOCK_INIT = -16;

// The events a socket raises to its owner.
class SocketEventSink {
 public:
  virtual ~SocketEventSink() = default;
  virtual int ReadyToSend() { return 0; }
  virtual int ReadyToReceive() { return 0; }
  virtual int announceDebug(const char* text) { return 0; }
};

// SocketEventSink plus the connection events of a stream socket.
class StreamSocketEventSink : public SocketEventSink {
 public:
  // status: 0 when the peer closed normally, else the failure.
  virtual int ConnectionClosed(int status) { return 0; }
  // status 0: connected, address is the remote end and port repeats its port.
  virtual int ConnectionOpened(int status, const SocketAddress* address, USHORT port) { return 0; }
};

// The answer to Socket::ResolveName; host is valid only during the call.
class NameResolveListener {
 public:
  virtual ~NameResolveListener() = default;
  virtual void NameResolved(int error, HostRecord* host) = 0;
};

// The root socket interface. Every operation that can fail returns a socket
// result. The bodies here are the defaults an implementation inherits.
class Socket {
 public:
  static constexpr ULONG kNotifyReceive = 1;
  static constexpr ULONG kNotifySend = 2;

  Socket(SocketEventSink* owner, MutexHolder* lock) : owner_(owner), lock_(lock) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  virtual ~Socket() = default;

  // Waits for / releases the owner's mutex object (the one the holder points
  // at when called); nothing when the socket has no lock. PASSIVE_LEVEL.
  virtual void Lock();
  virtual void Unlock();
  virtual int ReceiveNotify(bool receive, bool send);
  virtual int CancelNotify(bool receive, bool send);
  virtual int Close() { return 0; }
  virtual int BindTo(USHORT localPort) { return 0; }
  virtual int CancelBlockingCall() { return 0; }
  // Bytes accepted or a socket result; length 0 only asks for ReadyToSend.
  virtual int Send(const void* data, USHORT length) { return 0; }
  virtual int Receive2(void* descriptor, USHORT count) { return 0; }
  // Bytes copied out and consumed.
  virtual int Receive(void* buffer, USHORT length) { return 0; }
  virtual int Peek2(void* descriptor, USHORT count) { return 0; }
  // Bytes copied, nothing consumed.
  virtual int Peek(void* buffer, USHORT length) { return 0; }
  virtual USHORT GetRemotePort() { return 0; }
  virtual SocketAddress* GetRemoteAddress() { return nullptr; }
  virtual SocketAddress* GetLocalAddress() { return nullptr; }
  virtual bool IsConnected() { return false; }
  // Winsock-numbered last error.
  virtual int GetLastError() { return 0; }
  // 0 accepted (the answer comes through the listener), else a socket result.
  virtual int ResolveName(NameResolveListener* listener, const char* host) { return SOCKERR_FAILED; }
  virtual SSLSecurity* GetSecurity() { return nullptr; }

  // The owner's events pass only while the notify flags word is non-zero.
  void NotifyReadyToSend();
  void NotifyReadyToReceive();

  SocketEventSink* Owner() const { return owner_; }
  ULONG NotifyFlags() const { return notifyFlags_.load(std::memory_order_relaxed); }
  MutexHolder* LockHolder() const { return lock_; }

 protected:
  SocketEventSink* owner_;
  // Set and cleared on the owner's thread, tested by event paths on others.
  std::atomic<ULONG> notifyFlags_{0};
  MutexHolder* lock_;
  NameResolveListener* resolveListener_ = nullptr;
};

// Socket plus send-to, receive-from and the bottom socket.
class DatagramSocket : public Socket {
 public:
  using Socket::Socket;
  virtual int SendTo(const void* data, USHORT length, const SocketAddress* destination) { return 0; }
  virtual int ReceiveFrom(void* buffer, USHORT length, SocketAddress* source) { return 0; }
  virtual DatagramSocket* GetTransportSocket() { return this; }
};

// Socket plus connect, abort, listen, accept and the socket options.
class StreamSocket : public Socket {
 public:
  StreamSocket(StreamSocketEventSink* owner, MutexHolder* lock) : Socket(owner, lock), streamOwner_(owner) {}

  // 0 started (the outcome arrives through ConnectionOpened), else a result.
  virtual int ConnectTo(const char* host, USHORT port) { return 0; }
  virtual int ConnectToSync(const char* host, USHORT port, SocketAddress* out) { return 0; }
  // Abortive close.
  virtual int ConnectAbort() { return 0; }
  virtual bool IsConnecting() { return false; }
  virtual int SetListener(TCPListener* listener) { return 0; }
  // 0 accepted; anything else refuses. Runs at DISPATCH_LEVEL (the listener's
  // connect event). connectionContext points at the listener's
  // DNIKStreamSocket* variable, which receives the endpoint that takes the
  // connection (KStreamSocketPipe::acceptConnectionFrom fills it).
  virtual int AcceptFrom(TCPListener* listener, const SocketAddress* local, const SocketAddress* remote,
                         void** connectionContext) {
    return SOCKERR_REFUSED;
  }
  virtual int GetReceiveBufferSize() { return 0; }
  virtual int SetReceiveBufferSize(int bytes) { return 0; }
  virtual int GetSendBufferSize() { return 0; }
  virtual int SetSendBufferSize(int bytes) { return 0; }
  virtual int SetKeepAlive(bool on) { return 0; }
  virtual int GetReceiveCount() { return 0; }
  virtual int SetNagle(bool enable) { return 0; }
  virtual bool IsInbound() { return false; }
  virtual StreamSocket* GetTransportSocket() { return this; }
  // Why the last connect failed, when a layer of the stack has a reason of
  // its own beyond the socket result (a proxy's answer); null otherwise.
  virtual const char* GetFailureText() { return nullptr; }
  // The route of a connection that is up through a proxy; false for a
  // direct one (and while none is up).
  virtual bool GetProxyRoute(ProxyRoute* route) { return false; }

  // Called unconditionally.
  void NotifyConnectionClosed(int status);
  void NotifyConnectionOpened(int status, const SocketAddress* address, USHORT port);

  StreamSocketEventSink* StreamOwner() const { return streamOwner_; }

 protected:
  StreamSocketEventSink* streamOwner_;
};

// Makes one layer of a connection; filter factories chain to the next one.
class SocketFactory {
 public:
  explicit SocketFactory(SocketFactory* next = nullptr) : next_(next) {}
  virtual ~SocketFactory() = default;
  // The new socket's StreamSocket (a datagram factory returns its
  // DatagramSocket through the same pointer), or null when memory is short.
  // A stream factory's owner is a StreamSocketEventSink and its result a
  // StreamSocket; createStream says so in its types.
  virtual Socket* createServer(SocketEventSink* owner, TimerTable* timerTable, MutexHolder* lock) { return nullptr; }
  StreamSocket* createStream(StreamSocketEventSink* owner, TimerTable* timerTable, MutexHolder* lock) {
    return static_cast<StreamSocket*>(createServer(owner, timerTable, lock));
  }
  SocketFactory* Next() const { return next_; }

 protected:
  SocketFactory* next_;
};

// Writes the text for a socket result (negative) or a resolver status (1 to 5)
// into buffer; a buffer below 128 bytes or code 0 leaves an empty string.
void SocketErrorText(int code, ULONG value, char* buffer, SIZE_T size);

// Transport status -> Winsock-numbered error (the last extended error).
int NtStatusToWinsockError(NTSTATUS status);
// Transport status -> socket result.
int NtStatusToSocketError(NTSTATUS status);

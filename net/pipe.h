// Pipe bases: a pipe is a filter in a stack of sockets, a StreamSocket to the
// object above it and the owner of the StreamSocket below it. By default it
// passes every call down and every event up unchanged; a concrete filter
// derives from Pipe and overrides only what it changes.
#pragma once

#include "net/socket.h"

// Forwards the Socket operations and the data events. Connection events from
// below are swallowed, and the stream operations keep the StreamSocket
// defaults (Pipe forwards them). Without a lower socket (its factory was out
// of memory) every forwarded operation answers SOCKERR_NO_MEMORY.
class PipeBase : public StreamSocketEventSink, public StreamSocket {
 public:
  PipeBase(StreamSocketEventSink* owner, MutexHolder* lock);
  ~PipeBase() override;

  StreamSocket* Lower() const { return lower_; }

  // ---- StreamSocket, called by the owner --------------------------------
  void Lock() override;
  void Unlock() override;
  int ReceiveNotify(bool receive, bool send) override;
  int CancelNotify(bool receive, bool send) override;
  int Close() override;
  int BindTo(USHORT localPort) override;
  int CancelBlockingCall() override;
  int Send(const void* data, USHORT length) override;
  int Receive2(void* descriptor, USHORT count) override;
  int Receive(void* buffer, USHORT length) override;
  int Peek2(void* descriptor, USHORT count) override;
  int Peek(void* buffer, USHORT length) override;
  USHORT GetRemotePort() override;
  SocketAddress* GetRemoteAddress() override;
  SocketAddress* GetLocalAddress() override;
  bool IsConnected() override;
  int GetLastError() override;
  int ResolveName(NameResolveListener* listener, const char* host) override;
  SSLSecurity* GetSecurity() override;
  StreamSocket* GetTransportSocket() override;
  const char* GetFailureText() override;
  bool GetProxyRoute(ProxyRoute* route) override;

  // ---- StreamSocketEventSink, called by the lower socket on the owner's
  // thread --------------------------------------------------------------------
  int ReadyToSend() override;
  int ReadyToReceive() override;
  int announceDebug(const char* text) override;
  int ConnectionClosed(int status) override { return 0; }
  int ConnectionOpened(int status, const SocketAddress* address, USHORT port) override { return 0; }

 protected:
  StreamSocket* lower_ = nullptr;
};

// A PipeBase whose lower socket is made by the next factory of the chain, and
// which also forwards the stream operations and the connection events.
class Pipe : public PipeBase {
 public:
  Pipe(StreamSocketEventSink* owner, SocketFactory* next, TimerTable* timerTable, MutexHolder* lock);

  int ConnectTo(const char* host, USHORT port) override;
  int ConnectToSync(const char* host, USHORT port, SocketAddress* out) override;
  int ConnectAbort() override;
  bool IsConnecting() override;
  int SetListener(TCPListener* listener) override;
  int AcceptFrom(TCPListener* listener, const SocketAddress* local, const SocketAddress* remote,
                 void** connectionContext) override;
  int GetReceiveBufferSize() override;
  int SetReceiveBufferSize(int bytes) override;
  int GetSendBufferSize() override;
  int SetSendBufferSize(int bytes) override;
  int SetKeepAlive(bool on) override;
  int GetReceiveCount() override;
  int SetNagle(bool enable) override;
  bool IsInbound() override;

  int ConnectionClosed(int status) override;
  int ConnectionOpened(int status, const SocketAddress* address, USHORT port) override;
};

// The TCP socket at the bottom of every connection stack: resolves host
// names through the resolver, takes a stream pipe from the idle-pipe pool for
// each connection, connects or accepts through a listener, moves data between
// its owner and the pipe, and turns the pipe's transport statuses into
// socket results and Winsock-numbered last errors.
//
// Lookup answers arrive on the resolver's thread; the socket stores them and
// handles them on the owner's thread (through its ContextSwitchQueue), under
// the owner's mutex, so that the resolver never waits for an owner's lock.
#pragma once

#include "core/context_switch_queue.h"
#include "core/global_objects.h"
#include "net/dns_listener.h"
#include "net/socket.h"

class KStreamSocketPipe;
class TCPListenSocket;

class TCPSocket : public StreamSocket,
                  public StreamSocketEventSink,
                  public DNSListener,
                  public ContextSwitchTarget {
 public:
  enum State : ULONG { kIdle = 0, kConnected = 1, kResolving = 2, kConnecting = 3 };

  TCPSocket(StreamSocketEventSink* owner, TimerTable* table, MutexHolder* lock);
  ~TCPSocket() override;

  // From non-paged pool with the tag "Ddk ".
  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // ---- StreamSocket ------------------------------------------------------
  int ReceiveNotify(bool receive, bool send) override;
  int CancelNotify(bool receive, bool send) override;
  int Close() override;
  int BindTo(USHORT localPort) override;
  int CancelBlockingCall() override { return SOCKERR_UNSUPPORTED; }
  int Send(const void* data, USHORT length) override;
  int Receive2(void* descriptor, USHORT count) override;
  int Receive(void* buffer, USHORT length) override;
  int Peek2(void* descriptor, USHORT count) override;
  int Peek(void* buffer, USHORT length) override;
  USHORT GetRemotePort() override { return remote_.port; }
  SocketAddress* GetRemoteAddress() override { return &remote_; }
  SocketAddress* GetLocalAddress() override { return &local_; }
  bool IsConnected() override { return state_ == kConnected; }
  int GetLastError() override { return lastError_; }
  int ResolveName(NameResolveListener* listener, const char* host) override;
  int ConnectTo(const char* host, USHORT port) override;
  int ConnectToSync(const char* host, USHORT port, SocketAddress* out) override { return SOCKERR_UNSUPPORTED; }
  int ConnectAbort() override { return doClose(true); }
  bool IsConnecting() override { return state_ == kResolving || state_ == kConnecting; }
  int SetListener(TCPListener* listener) override;
  // DISPATCH_LEVEL, from the listener's connect event; the spin lock only.
  int AcceptFrom(TCPListener* listener, const SocketAddress* local, const SocketAddress* remote,
                 void** connectionContext) override;
  int GetReceiveBufferSize() override { return 4096; }
  int SetReceiveBufferSize(int bytes) override;
  int GetSendBufferSize() override { return 4096; }
  int SetSendBufferSize(int bytes) override { return GetSendBufferSize(); }
  int SetKeepAlive(bool on) override;
  int GetReceiveCount() override;
  int SetNagle(bool enable) override;
  bool IsInbound() override;

  // ---- StreamSocketEventSink: the pipe's events, on the owner's thread -----
  int ReadyToSend() override;
  int ReadyToReceive() override;
  int announceDebug(const char* text) override;
  int ConnectionClosed(int status) override;
  int ConnectionOpened(int status, const SocketAddress* address, USHORT port) override;

  // ---- DNSListener: on the resolver's thread ------------------------------
  void DNSMessageReceived(int status, DNSMessage* message, HostRecord* host, void* cookie) override;

  // ---- ContextSwitchTarget: a stored answer, on the owner's thread --------
  int ContextSwitch(int value) override;

  ULONG StateValue() const { return state_; }

 private:
  class Guard;
  friend class Guard;

  int startConnect();
  int doClose(bool abortive);
  void releasePipe();
  int createListenerPipe(TCPListenSocket* listenSocket, KStreamSocketPipe** out);
  void HandleConnectAnswer(int status, bool haveAddress, ULONG address);
  void HandleResolveAnswer(int status, HostRecord* record);
  void DropAnswers();
  bool ActiveConnected() const { return state_ == kConnected && activePipe_ != nullptr; }

  SocketAddress remote_;
  SocketAddress local_;
  int lastError_ = 0;
  TimerTable* table_;
  volatile ULONG state_ = kIdle;
  KStreamSocketPipe* activePipe_ = nullptr;
  KStreamSocketPipe* ownPipe_ = nullptr;
  TCPListenSocket* listenSocket_ = nullptr;
  KStreamSocketPipe* listenerPipe_ = nullptr;
  LONG busy_ = 0;
  SpinLock spin_;

  // Answers stored by the resolver's thread (under answerLock_) until the
  // owner's thread handles them. A connect lookup is told apart from a
  // ResolveName lookup by its cookie, and from an earlier connect attempt by
  // the attempt number in it.
  SpinLock answerLock_;
  ULONG attempt_ = 0;
  bool connectAnswerReady_ = false;
  int connectStatus_ = 0;
  bool connectHasAddress_ = false;
  ULONG connectAddress_ = 0;
  bool resolveAnswerReady_ = false;
  int resolveStatus_ = 0;
  HostRecord* resolveRecord_ = nullptr;
  ContextSwitchQueue queue_;
};

class TCPSocketFactory : public SocketFactory {
 public:
  Socket* createServer(SocketEventSink* owner, TimerTable* timerTable, MutexHolder* lock) override;
};

extern GlobalObject<TCPSocketFactory> tcpSocketFactory;

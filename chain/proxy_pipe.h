// The filter pipe right above the TCP socket of every connection. Without a
// proxy it passes everything through; with one it hands the whole outbound
// connection (connect, data, readiness, close) to a proxy client, while an
// incoming call passes straight through. It reports
// every connection attempt's progress to an optional NotificationSink.
//
// It bounds the proxy's handshake: a timer on the owner's table, armed when
// the proxy is connected, fails the attempt when the tunnel is not up
// within the limit (30 s unless the owner sets another; 0 turns it off).
#pragma once

#include "chain/notification.h"
#include "chain/proxy_protocol.h"
#include "core/global_objects.h"
#include "core/timer_table.h"
#include "net/pipe.h"

class ProxyPipe : public Pipe, public NameResolveListener, public TimerClient {
 public:
  static constexpr SIZE_T kTypeNameSize = 16;
  static constexpr SIZE_T kTargetSize = 256;

  ProxyPipe(StreamSocketEventSink* owner, SocketFactory* next, TimerTable* timerTable, MutexHolder* lock);
  ~ProxyPipe() override;

  // Non-paged pool, tag "Ddk ".
  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // ---- StreamSocket --------------------------------------------------------
  int ConnectTo(const char* host, USHORT port) override;
  int ConnectToSync(const char* host, USHORT port, SocketAddress* out) override;
  int Close() override;
  int Send(const void* data, USHORT length) override;
  int Receive2(void* descriptor, USHORT count) override;
  int Receive(void* buffer, USHORT length) override;
  int Peek2(void* descriptor, USHORT count) override;
  int Peek(void* buffer, USHORT length) override;
  bool IsConnected() override;
  bool IsConnecting() override;
  int GetLastError() override;
  const char* GetFailureText() override;
  bool GetProxyRoute(ProxyRoute* route) override;

  // ---- StreamSocketEventSink: the TCP socket's events ------------------------
  int ReadyToSend() override;
  int ReadyToReceive() override;
  int ConnectionOpened(int status, const SocketAddress* address, USHORT port) override;
  int ConnectionClosed(int status) override;

  // ---- NameResolveListener: the target's lookup ------------------------------
  void NameResolved(int status, HostRecord* host) override;

  // Rebuilds the proxy client from the global settings. PASSIVE_LEVEL.
  void LoadSettings();
  // Builds the proxy client from the arguments; true when one is in place.
  // Refused (false, nothing changed) while connected.
  bool SetProxy(bool enable, const char* type, const char* host, USHORT port, const char* login,
                const char* password);
  void SetNotificationSink(NotificationSink* sink);
  // The handshake limit in ms for the next handshakes; 0: none.
  void SetHandshakeLimit(ULONG ms) { handshakeLimit_ = ms; }
  ULONG HandshakeLimit() const { return handshakeLimit_; }

  // ---- TimerClient: the handshake limit ----------------------------------------------
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;
  void notify(LONG code, LONG value, const char* text) { PostNotification(sink_, code, value, text); }

  ProxyProtocol* Client() const { return client_; }
  const char* TypeName() const { return typeName_; }

 private:
  ProxyProtocol* MakeClient(const char* type);
  // The client that carries the connection: none for an incoming call, which
  // reached the TCP socket straight from its caller.
  ProxyProtocol* Tunnel() const { return inbound_ ? nullptr : client_; }
  void SetTypeName(const char* type);
  // Arms the handshake timer when the client's handshake has begun, and
  // releases it once the handshake is over.
  void WatchHandshake();

  char typeName_[kTypeNameSize] = {};
  ProxyProtocol* client_ = nullptr;
  NotificationSink* sink_ = nullptr;
  bool reload_ = true;
  bool inbound_ = false;
  bool unknownTypeTold_ = false;
  char target_[kTargetSize] = {};
  USHORT targetPort_ = 0;
  ULONG handshakeLimit_ = ProxyProtocol::kHandshakeLimitMs;
  TimerSlot* handshakeTimer_ = nullptr;
};

class ProxySocketFactory : public SocketFactory {
 public:
  using SocketFactory::SocketFactory;
  Socket* createServer(SocketEventSink* owner, TimerTable* timerTable, MutexHolder* lock) override;
};

// Next factory: tcpSocketFactory.
extern GlobalObject<ProxySocketFactory> proxySocketFactory;

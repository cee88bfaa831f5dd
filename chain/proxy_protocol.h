// The base of the proxy clients that the proxy pipe creates. A client takes
// over the pipe's whole connection: it connects its inner socket (the TCP
// socket below the pipe) to the proxy server, runs the proxy's handshake for
// the target through its Step state machine, and in the tunnel state passes
// data and events straight through. It reports to the layer above the proxy
// pipe (its owner) as if it were that pipe, and posts its progress to the
// pipe's notification sink.
//
// Everything runs on the connection's timer-table thread, and ConnectTo also
// on the resolver's answer path under the connection's mutex; the client
// takes no lock of its own.
//
// A failed attempt leaves its reason for the layers above: the proxy, and
// what it answered or asked for ("SOCKS v5 proxy 127.0.0.1:1080: username/
// password required but not supplied"), or why it could not be reached
// ("...: connection refused"), until the next connect. A refusal of the
// connect request names the target it was for, as the route a connection
// takes is named ("192.0.2.7:4001 through SOCKS v5 proxy 127.0.0.1:1080:
// connection refused by the server (SOCKS status 5)").
#pragma once

#include <cstdarg>

#include "chain/notification.h"
#include "net/socket.h"

class ProxyProtocol {
 public:
  // Step events.
  enum Event : int {
    kEventStart = 0,
    kEventSend = 1,
    kEventReceive = 2,
    kEventPeek = 3,
    kEventReadyToSend = 4,
    kEventReadyToReceive = 5,
    kEventClosed = 6,
  };
  // States shared by every client; the handshake uses 2 to 9.
  enum State : int { kIdle = 0, kConnecting = 1, kTunnel = 10, kClosing = 11 };

  static constexpr SIZE_T kTextSize = 256;
  // How long a proxy may take over its whole handshake, from the connection
  // to the proxy until the tunnel is up.
  static constexpr ULONG kHandshakeLimitMs = 30000;

  ProxyProtocol(StreamSocket* inner, StreamSocketEventSink* owner, const char* typeName);
  virtual ~ProxyProtocol();
  ProxyProtocol(const ProxyProtocol&) = delete;
  ProxyProtocol& operator=(const ProxyProtocol&) = delete;

  // Non-paged pool, tag "Ddk ".
  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  virtual bool SetServer(const char* host, USHORT port, const char* login, const char* password);
  virtual bool LoadSettings();
  virtual int ConnectTo(const char* target, USHORT port);
  virtual int ConnectToSync(const char* target, USHORT port, SocketAddress* out);
  virtual int ConnectionOpened(int status, const SocketAddress* address, USHORT port);
  virtual int ConnectionClosed(int status);
  virtual int Close();
  virtual int Send(const void* data, USHORT length);
  virtual int Receive2(void* descriptor, USHORT count);
  virtual int Receive(void* buffer, USHORT length);
  virtual int Peek2(void* descriptor, USHORT count);
  virtual int Peek(void* buffer, USHORT length);
  virtual int ReadyToSend();
  virtual int ReadyToReceive();
  virtual bool IsConnected();
  virtual bool IsConnecting();
  virtual int LastError();
  // The client's protocol step; the base has none.
  virtual int Step(int event) { return 0; }

  // True while the proxy's handshake runs (the proxy is connected, the
  // tunnel is not up yet).
  bool InHandshake() const { return state_ >= 2 && state_ < kTunnel; }
  // The handshake took longer than limitMs: the attempt fails with
  // SOCKERR_NO_RESPONSE and that reason. Nothing outside the handshake.
  int HandshakeTimedOut(ULONG limitMs);
  // The reason of the last attempt's failure in the proxy; null when the
  // attempt did not fail there (or has not ended).
  const char* FailureText() const { return failureText_[0] != '\0' ? failureText_ : nullptr; }
  // The proxy as the texts name it: "SOCKS v5 proxy 127.0.0.1:1080".
  void ProxyName(char* out, SIZE_T size) const;

  void SetNotificationSink(NotificationSink* sink) { sink_ = sink; }
  NotificationSink* Sink() const { return sink_; }
  int StateValue() const { return state_; }
  const char* TypeName() const { return typeName_; }
  const char* ProxyHost() const { return proxyHost_; }
  USHORT ProxyPort() const { return proxyPort_; }
  const char* Login() const { return login_; }
  const SocketAddress& TargetAddress() const { return targetAddress_; }
  const char* TargetHost() const { return targetHost_; }
  const char* LogLine() const { return logLine_; }

  // The value a text gives when read as a dotted address: digits and dots
  // only, each part into the next byte from the most significant one; 0
  // (not known) for anything else.
  static ULONG ReadTargetAddress(const char* text);
  // Winsock number of a socket result.
  static int WinsockErrorOf(int socketResult);

 protected:
  void notify(LONG code, LONG value, const char* text) { PostNotification(sink_, code, value, text); }
  // Formats the log line (at most 255 characters) and announces it.
  void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Records the failure, announces the log line (format may be null) and ends
  // the attempt; returns code.
  int Fail(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Fail with a reason of its own for the layers above (a reply code in
  // words) instead of the one the log line gives.
  int FailBecause(int code, const char* reason, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // The proxy refused the connect request for the target: the reason (null:
  // the log line's words) names the target and the proxy.
  int FailForTarget(int code, const char* reason, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // The tunnel is up: state 10, the notifications (targetText goes with
  // NOTIFY_TARGET_CONNECTED), and the owner's ConnectionOpened for an
  // asynchronous attempt.
  void TunnelOpened(const char* targetText);
  // Turns receive notification on and sends one whole message; a short or
  // failed send posts NOTIFY_PROXY_SEND_FAILED and fails with errorFormat
  // (which takes the send result, and a text when errorText is given).
  int SendMessage(const UCHAR* data, int length, const char* errorFormat, const char* errorText = nullptr);
  // The owner's ConnectionOpened with the inner socket's remote end.
  void ReportOpened(int status);
  // Reports the pending failure of the closing state once.
  void DeliverPendingFailure();

  StreamSocket* inner_;
  StreamSocketEventSink* owner_;
  const char* typeName_;
  char proxyHost_[kTextSize] = {};
  USHORT proxyPort_ = 0;
  char login_[kTextSize] = {};
  char password_[kTextSize] = {};  // in clear once loaded; wiped on destruction
  bool asynchronous_ = false;
  int pendingFailure_ = 0;
  char targetHost_[kTextSize] = {};
  SocketAddress targetAddress_;
  char logLine_[kTextSize] = {};
  int state_ = kIdle;
  NotificationSink* sink_ = nullptr;
  int lastError_ = 0;
  USHORT defaultPort_ = 0;  // what a configured port of 0 stands for
  bool inClosedEvent_ = false;
  char failureText_[kTextSize] = {};

 private:
  int DataStep(int event);
  int FailWith(int code, const char* reason, bool forTarget, const char* format, va_list args);
  // failureText_ from a log line of this client: the proxy, then the line
  // without the client's own prefix and closing words.
  void SetFailureText(const char* line, bool forTarget);
  // failureText_: the proxy (after the target when forTarget), then the reason.
  void SetFailureReason(const char* reason, SIZE_T length, bool forTarget = false);
  // failureText_ for a proxy that could not be reached: the socket result in words.
  void SetUnreachable(int result);
};

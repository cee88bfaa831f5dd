// The connection's network work: a TelnetPipe on the chain of pipes that the
// session's socket factory builds, dialling the port's server list, listening
// on a shared inbound TCP port, Telnet or transparent mode, the basic Telnet
// options, socket errors turned into connection statuses and texts, and a
// host route to the server while connected.
//
// Runs on the port's worker thread under the session's mutex, which the pipe
// stack shares; pipe events arrive on that thread already.
#pragma once

#include "redirector/server_connection.h"
#include "redirector/telnet_pipe.h"
#include "redirector/terminal_options.h"

enum TelnetModeValue : ULONG { TELNET_OFF = 0, TELNET_ON = 1, TELNET_ON_PORT_23 = 2 };
enum BinaryModeValue : ULONG { BINARY_OFF = 0, BINARY_ON = 1, BINARY_8_DATA_BITS = 2 };

class TelnetConnection : public ServerConnection, public StreamSocketEventSink {
 public:
  static constexpr ULONG kMessageSize = 335;
  static constexpr ULONG kStatusTextSize = 192;
  static constexpr ULONG kMaxHostText = 96;
  static constexpr ULONG kStateReportDelay = 250;
  // The transport's last error for a time-out (WSAETIMEDOUT).
  static constexpr int kWinsockTimedOut = 10060;
  // The texts of connections that this side ends itself; the port logs the
  // reason as the connection's close message.
  static constexpr const char kClosedNoComPortControl[] =
      "Connection closed by the host: COM Port Control not negotiated within 30 s";
  static constexpr const char kClosedNoPrompt[] =
      "Connection closed by the host: the server did not prompt for user credentials within 30 s";
  static constexpr const char kClosedNoLogin[] =
      "Connection closed by the host: the server did not accept the user credentials within 30 s";
  static constexpr const char kClosedNotTaking[] =
      "Connection closed by the host: the server stopped taking data (none acknowledged in time)";
  static constexpr const char kClosedNoKeepAlive[] =
      "Connection closed by the host: the server did not answer the COM Port Control keep-alive in time";
  static constexpr const char kClosedPromptsAgain[] =
      "Connection closed by the host: the server kept asking for the user credentials";

  TelnetConnection(ConnectionOwner* owner, SocketFactory* factory, TimerTable* table, MutexHolder* lock);
  ~TelnetConnection() override;

  // ---- ServerConnection ---------------------------------------------------------
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;
  ULONG GetRemoteAddress() override { return remote_.address; }
  int Send(const void* bytes, USHORT length) override;
  int Receive(void* buffer, USHORT length) override;
  void SendBreak(bool on) override;
  void SetBaudRate(ULONG baud) override;
  void SetLineControl(ULONG dataBits, ULONG parity, ULONG stopCode) override;
  void ModemStateChanged(ULONG, ULONG) override {}
  // false: the text names no usable server (a bad bracket, port 0).
  bool Dial(char* text) override;
  bool AcceptConnection() override;
  bool Disconnect() override;
  bool Reset() override;
  void ReloadSecurity() override;
  bool IsActive() override { return ServerConnection::IsActive() || connectResultTimer_ != nullptr; }
  void Lock() override { pipe_->Lock(); }
  void Unlock() override { pipe_->Unlock(); }
  int EnableNotify() override { return pipe_->ReceiveNotify(true, true); }
  void Log(const char* text) override { announceDebug(text); }

  // ---- StreamSocketEventSink (the pipe's events) -----------------------------------
  int ReadyToSend() override;
  int ReadyToReceive() override;
  int announceDebug(const char* text) override;
  int ConnectionClosed(int status) override;
  int ConnectionOpened(int status, const SocketAddress* address, USHORT port) override;

  // ---- the connection's own -------------------------------------------------------
  // In place: the host text within text, or null; *port in/out.
  virtual char* ParseServerAddress(char* text, ULONG* port);
  virtual void OnConnected(const SocketAddress& remote, USHORT port);
  virtual void OnDisconnected(int result, ULONG status);
  virtual void NegotiateOptions(const SocketAddress& remote, USHORT port);

  bool SetTelnetMode(ULONG mode);
  bool SetBinaryMode(ULONG mode);
  bool SetCRMode(ULONG mode);
  bool SetNagle(ULONG value);
  // 0 to 65534; 0 removes the registration.
  bool SetListenPort(ULONG port);

  // (status, close code, text) for a socket result; text holds size bytes.
  void MapConnectError(int result, ULONG* status, ULONG* closeCode, char* text, ULONG size);
  int RegisterListen(ULONG port);
  int ApplyDeferredListen();
  void RefreshListen();
  // Telnet processing is on for a connection to this remote port.
  bool TelnetOnFor(USHORT port) const {
    return telnetMode_ == TELNET_ON || (telnetMode_ == TELNET_ON_PORT_23 && port == 23);
  }

  TelnetPipe* Pipe() const { return pipe_; }
  ULONG TelnetMode() const { return telnetMode_; }
  ULONG BinaryMode() const { return binaryMode_; }
  ULONG CRMode() const { return crMode_; }
  ULONG Nagle() const { return nagle_; }
  ULONG ListenPort() const { return listenPort_; }
  ULONG RemotePort() const { return remotePort_; }
  bool Listening() const { return listening_; }
  bool RouteAdded() const { return routeAdded_; }
  ULONG RouteFlag() const { return routeFlag_; }
  void SetRouteFlag(ULONG on) { routeFlag_ = on; }
  TerminalSpeedOption* TerminalSpeed() const { return terminalSpeed_; }

 protected:
  // Ends the connection and reports status for it (0: the plain close).
  void CloseAndReport(int result, ULONG status);
  void HandleConnectResult(int result);
  // Host routes while connected.
  void AddRoute();
  void RemoveRoute();

  TelnetPipe* pipe_;
  TerminalSpeedOption* terminalSpeed_ = nullptr;
  TerminalTypeOption* terminalType_ = nullptr;
  bool listening_ = false;
  bool deferredListen_ = false;
  ULONG deferredListenPort_ = 0;
  bool unregisterAtReset_ = true;
  ULONG telnetMode_ = TELNET_ON_PORT_23;
  ULONG binaryMode_ = BINARY_OFF;
  ULONG echoFlags_ = 1;
  ULONG crMode_ = 3;
  ULONG breakCommand_ = telnet::BRK;
  USHORT listenPort_ = 0;
  USHORT defaultServerPort_ = 23;
  ULONG nagle_ = 1;
  ULONG routeFlag_ = 0;
  SocketAddress remote_;
  ULONG remotePort_ = 0;
  bool routeAdded_ = false;
  ULONG routeAddress_ = 0;
  TimerSlot* connectResultTimer_ = nullptr;
  TimerSlot* stateReportTimer_ = nullptr;
  // Why this side ends the connection, for the report of its end; null for
  // the plain close.
  const char* closeReason_ = nullptr;
  // A host text rewritten by the address parser.
  char hostText_[256] = {};
};

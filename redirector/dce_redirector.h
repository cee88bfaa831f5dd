// The redirector of every virtual COM port: joins the port's VirtualUART to
// one network connection, the CPCConnection it embeds. At each open it reads
// the port's configuration, sets up Telnet, login and COM Port Control, and
// dials the configured servers, listens for an incoming connection, or both.
// While the port is open it passes line settings, modem outputs, purges and
// XON/XOFF requests to the connection, emulates the modem inputs the
// configuration asks for, moves data both ways and, when the connection
// fails, reports the failure to the port or reconnects with a growing,
// randomised delay.
//
// Runs at PASSIVE_LEVEL on the application's thread (open, close, settings)
// or the port's worker thread (timers, connection events), serialised by the
// redirector's mutex, which the connection and its pipe stack share.
#pragma once

#include "core/global_objects.h"
#include "redirector/connection_owner.h"
#include "redirector/cpc_connection.h"
#include "redirector/new_environ_option.h"
#include "redirector/redirector.h"

enum LineEmulation : LONG { EMULATE_NONE = -1, EMULATE_LOW = 0, EMULATE_HIGH = 1, EMULATE_TRACK = 2 };

enum AuthSourceValue : ULONG {
  AUTH_NONE = 0,
  AUTH_PROMPTED = 1,
  AUTH_WINDOWS_LOGIN = 2,
  AUTH_CONFIGURED = 3,
  AUTH_PROMPTED_AT_OPEN = 4,
};

class DCERedirector : public Redirector, public ConnectionOwner {
 public:
  static constexpr ULONG kRingSize = 512;
  static constexpr ULONG kMaxSend = 32768;
  static constexpr ULONG kReceiveStep = 512;
  static constexpr ULONG kResumeBelow = 128;
  static constexpr ULONG kCredentialBuffer = 4096;
  static constexpr ULONG kTerminatorBuffer = 32;
  static constexpr ULONG kDefaultMaxReconnectDelay = 30000;
  static constexpr ULONG kDefaultLatency = 1000;
  // The shortest reconnect cap taken from the settings.
  static constexpr ULONG kMinReconnectDelay = 1000;
  static constexpr ULONG kFirstRetry = 10;
  static constexpr ULONG kFirstBackoff = 1000;
  static constexpr ULONG kGuardTime = 4000;
  static constexpr ULONG kPulseTime = 500;
  static constexpr ULONG kFramingInterval = 150;
  static constexpr ULONG kBreakTime = 250;
  // The connection's far end as the log names it, and why the host ends a
  // connection itself.
  static constexpr ULONG kPeerTextSize = 200;
  static constexpr ULONG kEndReasonSize = 128;

  DCERedirector(VirtualUART* uart, TimerTable* table, SocketFactory* factory);
  ~DCERedirector() override;

  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // ---- UARTClient ---------------------------------------------------------------------
  LONG ReceiveData(const UCHAR* bytes, LONG length) override;
  void SetBaudRate(ULONG baud) override;
  void SetLineControl(ULONG dataBits, ULONG parity, ULONG stopCode) override;
  void FlushRX() override;
  void FlushTX() override;
  void SetFlowControl(ULONG flow) override;
  bool PortOpen(VirtualUART* uart) override;
  bool PortClose(VirtualUART* uart) override;
  void Lock() override { LockMutexObject(mutex_); }
  void Unlock() override { UnlockMutexObject(mutex_); }
  bool PortReopen(VirtualUART* uart) override;
  // The port was removed: the connection ends now, with that reason.
  void PortRemoved();
  bool SupportsDeferredOpen() override;
  bool SupportsCredentialPrompt() override { return true; }
  void SetXonXoff(ULONG request) override;

  // ---- Redirector ---------------------------------------------------------------------
  LONG ResumeReceive() override;
  LONG SetBreak(ULONG on) override;
  LONG SetDTR(ULONG on) override;
  LONG SetRTS(ULONG on) override;
  // Also ConnectionOwner::Log.
  void Log(const char* text) override;
  LONG DeliverToPort() override;
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;

  virtual void ResetState();
  virtual void EnableNetworkNotify() { connection_.EnableNotify(); }

  // ---- ConnectionOwner ------------------------------------------------------------------
  void EngineReady(bool ready) override;
  void ReportState(ULONG state) override;
  const char* GetPortName() override;
  void SessionStarted(ULONG flags, ULONG baud, ULONG baud2) override;
  void SessionDetail1(ULONG) override {}
  void SessionDetail2(ULONG) override {}
  void BreakReceived() override;
  // Also UARTClient::ReportCommErrors, which the port never calls.
  void ReportCommErrors(ULONG errors) override;
  void ModemStateChanged(ULONG value, ULONG mask) override;
  void ComPortControlNegotiated(bool negotiated) override;
  void RetryPending() override {}
  void RetryEnded() override {}
  void SessionNegotiated() override;
  void SessionClosed(ULONG status, ULONG closeCode, const char* text) override;
  void Spare14() override {}
  void SessionFailed(ULONG status) override;
  void ConnectionLost(int result) override;
  void SessionConnected(int result, SocketAddress address) override;
  void SetNote(const char* text) override;
  void Spare19() override {}
  void DataReceived() override;
  void RequestDrain() override;

  ULONG ScheduleReconnect(ULONG ms);
  void CancelTimers();
  void LoadCredentials();

  // ---- state, for the status of the port and for tests ---------------------------------------
  CPCConnection& Connection() { return connection_; }
  ULONG Backoff() const { return backoff_; }
  ULONG MaxReconnectDelay() const { return maxReconnectDelay_; }
  ULONG ReconnectLatency() const { return latency_; }
  ULONG IncomingPort() const { return incomingPort_; }
  bool Outbound() const { return outbound_; }
  bool AutoReconnect() const { return autoReconnect_ != 0; }
  bool Reconnecting() const { return reconnecting_; }
  bool FirstAttempt() const { return firstAttempt_; }
  bool Negotiated() const { return negotiated_; }
  bool Closing() const { return closing_; }
  bool DTREmulation() const { return dtrEmulation_ != 0; }
  ULONG DTRState() const { return dtrState_; }
  ULONG PulseState() const { return pulseState_; }
  bool NoConnectionFraming() const { return framing_; }
  LONG EmulationDSR() const { return dsrType_; }
  LONG EmulationDCD() const { return dcdType_; }
  LONG EmulationCTS() const { return ctsType_; }
  ULONG ForceBaudThrottle() const { return forceThrottle_; }
  ULONG XonXoffPassing() const { return fsxx_; }
  const char* ServerList() const { return text_; }
  bool ReconnectArmed() const { return reconnectTimer_ != nullptr; }
  bool StartArmed() const { return startTimer_ != nullptr; }

 private:
  // ReceiveData without the waiting mark: the bytes taken.
  LONG TakeFromPort(const UCHAR* bytes, LONG length);
  // Reads "," and the port's ServerAddress into the text buffer; false when
  // the value is missing.
  bool ReadServerList();
  // Dials the text buffer; a text that names no server is a failure.
  void DialServers();
  void ListenOnIncomingPort();
  void LogLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The lines with the emulation type given.
  ULONG LinesEmulated(LONG type) const;
  void ApplyEmulation(LONG type, ULONG bit, const char* name);
  void ArmTimer(TimerSlot** handle, ULONG ms, ULONG cookie = 0);
  void CancelTimer(TimerSlot** handle);
  void OnStartTimer();
  void OnReconnectTimer();
  void OnDTRTimer();
  void OnPulseTimer();
  // Ends the connection for the reason given (the host's own), which the
  // log and the status give as its end.
  void EndConnection(const char* reason);
  void EndSession(const char* reason);
  // The text of a connection's end that the connection gave none for: the
  // host's reason when it ended it, else the server's (or, for a call the
  // port took, the caller's) doing.
  const char* EndText(char* buffer, ULONG size) const;
  // Says what follows a failure that was logged and that no retry follows:
  // the port dials again (or listens again) when it is next opened, or it
  // waits for the next call.
  void LogNextStep();
  // The status record shows the retry due in `delay` ms; CancelReconnect
  // cancels a pending retry and takes it away from the status.
  void ShowRetry(ULONG delay);
  void CancelReconnect();

  CPCConnection connection_;
  NewEnvironOption* newEnviron_ = nullptr;
  UCHAR receiveStorage_[kRingSize];
  UCHAR secondStorage_[kRingSize];
  // Received data on its way to the port, and log lines.
  char scratch_[kReceiveStep];
  ULONG dtrEmulation_ = 0;
  ULONG dcdDsrMask_ = 0;
  ULONG autoReconnect_ = 0;
  ULONG forceThrottle_ = 0;
  bool framing_ = false;
  bool closing_ = false;
  bool removed_ = false;  // the port was removed: no next step is told
  LONG dsrType_ = EMULATE_NONE;
  LONG dcdType_ = EMULATE_NONE;
  LONG ctsType_ = EMULATE_NONE;
  ULONG fsxx_ = 0;
  ULONG dtrState_ = 0;
  ULONG lastSend_ = 0;
  // The port's last write was held back or only partly taken: the pipe's
  // next room for data drains it. Set before a send is tried, so that a
  // ready-to-send racing the send is never lost.
  std::atomic<bool> portWaiting_{false};
  ULONG pulseState_ = 0;
  bool reconnecting_ = false;
  bool firstAttempt_ = false;
  // The status shows a connection up (its connect result was success and
  // no loss or close has been reported since).
  bool linkShown_ = false;
  // The connection's far end since its connect ("192.0.2.7:4001", or
  // "192.0.2.7:4001 through SOCKS v5 proxy 10.0.0.8:1080"); empty when none
  // is up.
  char peerText_[kPeerTextSize] = {};
  // The far end called the port (an incoming connection): it is the caller.
  bool peerIsCaller_ = false;
  // A failure or an end was logged, and what follows it is still to be said.
  bool failureLogged_ = false;
  // Why the host is ending the connection, while it does.
  char endReason_[kEndReasonSize] = {};
  // The current connection has been negotiated: port data flows.
  std::atomic<bool> negotiated_{false};  // written under the lock, read by status queries
  ULONG backoff_ = 0;
  ULONG maxReconnectDelay_ = kDefaultMaxReconnectDelay;
  ULONG latency_ = kDefaultLatency;
  TimerSlot* dtrTimer_ = nullptr;
  TimerSlot* pulseTimer_ = nullptr;
  TimerSlot* reconnectTimer_ = nullptr;
  TimerSlot* latencyTimer_ = nullptr;
  TimerSlot* framingTimer_ = nullptr;
  TimerSlot* startTimer_ = nullptr;
  TimerSlot* breakTimer_ = nullptr;
  ULONG incomingPort_ = 0;
  bool outbound_ = false;
};

// Makes the redirector of each serial device, over the connection's first
// socket factory.
class DCERedirectorFactory {
 public:
  explicit DCERedirectorFactory(SocketFactory* next) : next_(next) {}
  // Null when memory is short.
  DCERedirector* createServer(VirtualUART* uart, TimerTable* table);
  SocketFactory* Next() const { return next_; }

 private:
  SocketFactory* next_;
};

// The driver's factory of port redirectors.
extern GlobalObject<DCERedirectorFactory> dceRedirectorFactory;

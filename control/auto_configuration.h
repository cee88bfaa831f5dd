// The auto-configuration session (type 0): given a dial string, it connects
// through the same chain that ports use (host search with its TLS layer,
// proxy, TCP), finds out whether the server speaks Telnet and RFC 2217 COM
// Port Control, reads the server's signature, answers login and password
// prompts with the credentials the request chose, optionally probes for a
// modem behind the port, and reports all it sees, the received data too, as
// records to its holder. Answers to prompts are never reported.
//
// The session runs on a thread of its own with its own timer table; socket
// events, Telnet option events and the states' runs all happen there, under
// the session mutex, which also guards the current state against stop.
#pragma once

#include <atomic>

#include "chain/host_search_pipe.h"
#include "chain/ssl_library.h"
#include "control/autoconfig_session.h"
#include "core/global_objects.h"
#include "core/pattern_matcher.h"
#include "core/ring_buffer.h"
#include "core/timer_table.h"
#include "redirector/monitor_telnet.h"
#include "redirector/new_environ_option.h"

class AutoConfiguration : public TimerClient,
                          public AutoConfigurationSession,
                          public NotificationSink,
                          public StreamSocketEventSink,
                          public TelnetDetectionListener,
                          public TelnetOptionHandler,
                          public SSLListener {
 public:
  static constexpr ULONG kRequestSize = 488;
  static constexpr ULONG kPrompts = 16;
  static constexpr ULONG kPatternText = 4096;
  static constexpr ULONG kReceiveRing = 1024;
  static constexpr ULONG kReadChunk = 255;
  static constexpr ULONG kRecordChunk = 191;
  static constexpr ULONG kTextSize = 64;
  static constexpr ULONG kDialSize = 262;

  // One probing step (see the states below).
  class State {
   public:
    explicit State(AutoConfiguration* session) : session_(session) {}
    virtual ~State() = default;
    virtual void Enter() {}
    // Milliseconds until the next run; 0 ends the session.
    virtual ULONG Execute() = 0;
    virtual void Exit() {}
    virtual bool KeepsReceivedData() const { return false; }

   protected:
    AutoConfiguration* session_;
  };

  class ConnectionState : public State {
   public:
    using State::State;
    void Enter() override;
    ULONG Execute() override;

   private:
    const char* host_ = nullptr;
    ULONG port_ = 0xFFFFFFFF;
    bool waited_ = false;
  };

  class TelnetDetection : public State {
   public:
    using State::State;
    void Enter() override;
    ULONG Execute() override;
    void Exit() override;

   private:
    LONG polls_ = 0;
  };

  class LoginDetection : public State {
   public:
    using State::State;
    void Enter() override;
    ULONG Execute() override;
    void Exit() override { active_ = false; }

   private:
    bool active_ = false;
    LONG polls_ = 0;
  };

  class ModemDetection : public State {
   public:
    explicit ModemDetection(AutoConfiguration* session);
    void Enter() override;
    ULONG Execute() override;
    bool KeepsReceivedData() const override { return true; }

   private:
    ULONG ProbeOff();
    ULONG ProbeOn();

    bool waitingForQuiet_ = false;
    ULONG quietSince_ = 0;
    ULONG probeTime_ = 0;
    LONG bytesSinceProbe_ = 0;
    LONG triesLeft_ = 0;
    PatternMatcher ok_;
    PatternMatcher okWithNul_;
  };

  class DisconnectState : public State {
   public:
    using State::State;
    void Enter() override;
    ULONG Execute() override { return 0; }
    ULONG Linger() const { return linger_; }

   private:
    ULONG linger_ = 0;
  };

  AutoConfiguration(NotificationSink* sink, SocketFactory* socketFactory);
  ~AutoConfiguration() override;

  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // ---- AutoConfigurationSession -------------------------------------------------
  bool start(const UCHAR* request) override;
  void stop() override;

  // ---- TimerClient: the state timer -------------------------------------------------
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;

  // ---- NotificationSink: the proxy pipe's records, passed on -------------------------
  void notify(const Notification* notification) override { Post(notification); }

  // ---- StreamSocketEventSink of the client stack --------------------------------------
  int ReadyToReceive() override;
  int announceDebug(const char* text) override;
  int ConnectionClosed(int status) override;
  int ConnectionOpened(int status, const SocketAddress* address, USHORT port) override;

  // ---- TelnetDetectionListener: the first received byte was (not) IAC -----------------
  void TelnetDetected(bool detected) override;

  // ---- TelnetOptionHandler for option 44 ----------------------------------------------
  void OptionChanged(TelnetOptionHalf* half, ULONG command) override;
  void Subnegotiation(ULONG option, UCHAR* data, ULONG length) override;
  void Reset() override { negotiationSeen_ = false; }

  // ---- SSLListener --------------------------------------------------------------------
  void sslStateChanged(int state) override;
  void sslErrorReport(ULONG code, const char* text) override;
  void x509ErrorReport(int code, const char* text) override;

  // The dial string's host (the text is changed in place) and *port, or null
  // when it names no valid port: a port in square brackets or parentheses,
  // 1 to 65535, is required.
  static char* ParseDialString(char* text, ULONG* port);

  // For the states.
  ULONG stateChange(State* next);
  void write(const void* bytes, ULONG length);
  bool TelnetFound() const;
  bool ComPortOptionEnabled() const;
  MonitorTelnet* Stack() const { return monitor_; }
  char* DialString() { return dialString_; }
  RingBuffer& Received() { return received_; }
  bool SignaturePending() const { return signaturePending_; }
  bool ModemProbe() const { return modemProbe_; }
  ULONG CredentialsMode() const { return credentialsMode_; }
  ULONG LastAnswerTime() const { return lastAnswer_; }
  bool CredentialUnasked() const;

  ConnectionState connection;
  TelnetDetection telnet;
  LoginDetection login;
  ModemDetection modem;
  DisconnectState disconnect;

 private:
  static void ThreadMain(PVOID context);
  void Run();
  // Builds the client stack; false (after its record) when it cannot.
  bool BuildStack();
  void TearDownStack();
  void LoadAuthenticationPatterns();
  void SetAuthenticationPatterns(const char* logins, const char* passwords);
  void FreePatterns();
  // False: the session ends.
  bool ScanForLoginPatterns(UCHAR byte);
  bool Answer(const char* text);
  void SendSubOption(UCHAR command, const UCHAR* bytes, ULONG length);
  void SendSubOption(UCHAR command, ULONG value);
  void SendSubOptionByte(UCHAR command, UCHAR value) { SendSubOption(command, &value, 1); }

  SocketFactory* socketFactory_;
  HostSearchSocketFactory searchFactory_;
  MutexHolder mutex_ = nullptr;
  TimerSlot* stateTimer_ = nullptr;
  bool loop_ = false;
  State* current_ = nullptr;
  std::atomic<bool> busy_{false};
  std::atomic<bool> stopRequested_{false};
  KEVENT stopEvent_;

  // The request.
  ULONG credentialsMode_ = 0;
  char user_[kTextSize] = {};
  char password_[kTextSize] = {};
  bool tls_ = false;
  ULONG tlsProtocol_ = 0;
  bool modemProbe_ = false;
  char portName_[kTextSize] = {};
  char* dialString_ = nullptr;

  // Prompts and answers.
  PatternMatcher* loginPrompts_[kPrompts] = {};
  PatternMatcher* passwordPrompts_[kPrompts] = {};
  char terminator_[8] = {};
  ULONG lastAnswer_ = 0;
  LONG loginAnswers_ = 0;
  LONG passwordAnswers_ = 0;

  // What the server said.
  PatternMatcher crNul_;
  PatternMatcher refusedCallnest_;
  PatternMatcher refusedHubward_;
  bool signaturePending_ = false;
  bool negotiationSeen_ = false;
  bool endRequested_ = false;
  UCHAR receiveArea_[kReceiveRing];
  RingBuffer received_;

  // The client stack.
  MonitorTelnet* monitor_ = nullptr;
  NewEnvironOption* environ_ = nullptr;
  TelnetOption* comPortOption_ = nullptr;
  UCHAR subOption_[TelnetPipe::kFrameHead + 1 + 256 + TelnetPipe::kFrameTail] = {};
};

class ZVAutoConfigurationSessionFactory final : public AutoConfigurationSessionFactory {
 public:
  explicit ZVAutoConfigurationSessionFactory(SocketFactory* socketFactory) : socketFactory_(socketFactory) {}
  AutoConfigurationSession* create(NotificationSink* sink) override;

 private:
  SocketFactory* socketFactory_;
};

extern GlobalObject<ZVAutoConfigurationSessionFactory> autoConfigurationSessionFactory;

// The session's notification codes.
enum AutoConfigurationCode : LONG {
  NOTIFY_AC_STARTED = 1,
  NOTIFY_AC_CONNECTED = 5,
  NOTIFY_AC_RECEIVED = 8,
  NOTIFY_AC_SENT = 9,
  NOTIFY_AC_MESSAGE = 11,
  NOTIFY_AC_WARNING = 12,
  NOTIFY_AC_NO_MEMORY = 0x8002,
  NOTIFY_AC_NO_CONNECTION = 0x8003,
  NOTIFY_AC_CONNECT_FAILED = 0x8004,
  NOTIFY_AC_CLOSED_BY_SERVER = 0x8006,
  NOTIFY_AC_BAD_DIAL_STRING = 0x8007,
  NOTIFY_AC_SEND_FAILED = 0x800a,
  NOTIFY_TLS_STATE0 = 0x60001,
  NOTIFY_TLS_SUBJECT = 0x60006,
  NOTIFY_TLS_NOT_BEFORE = 0x60008,
  NOTIFY_TLS_NOT_AFTER = 0x60009,
  NOTIFY_TLS_STATE2 = 0x6000a,
  NOTIFY_TLS_END = 0x67fff,
  NOTIFY_TLS_NO_DETAILS = 0x68004,
  NOTIFY_TLS_SUBJECT_MISMATCH = 0x68007,
  NOTIFY_TLS_ERROR = 0x6800b,
  NOTIFY_TLS_CERTIFICATE_ERROR = 0x6800c,
  NOTIFY_AC_CR_NUL = 0x70009,
  NOTIFY_AC_REFUSED = 0x7000a,
  NOTIFY_AC_COM_PORT = 0x7000b,
  NOTIFY_AC_NO_COM_PORT = 0x7800c,
  NOTIFY_AC_SIGNATURE = 0x7000d,
  NOTIFY_AC_TELNET = 0x7000e,
  NOTIFY_AC_NO_TELNET = 0x7000f,
  NOTIFY_AC_LOGIN_DONE = 0x87fff,
  NOTIFY_AC_NO_USER = 0x88001,
  NOTIFY_AC_NO_PASSWORD = 0x88002,
  NOTIFY_AC_LOGIN_FAILED = 0x88003,
  NOTIFY_AC_NO_PROMPT = 0x88004,
  NOTIFY_AC_PROMPT_UNANSWERED = 0x88005,
  NOTIFY_AC_MODEM_OK = 0x97fff,
  NOTIFY_AC_MODEM_NEVER_QUIET = 0x98001,
  NOTIFY_AC_MODEM_NO_ANSWER = 0x98002,
  NOTIFY_AC_MODEM_NO_OK = 0x98003,
};

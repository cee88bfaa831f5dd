// The step engine that the proxy test and proxy detection sessions share:
// the candidate list of proxy addresses, the parameters a session gives its
// steps, the runner that executes one step at a time on the session's
// timer table, and the steps that look a name up, try one proxy type on the
// current candidate, and move on to the next candidate.
//
// Everything runs on the session thread under the session's mutex, except
// the name lookup's answer, which arrives on the resolver's thread: it fills
// the step's list and kicks the runner, which runs the step again on the
// session thread.
#pragma once

#include <atomic>

#include "chain/proxy_pipe.h"
#include "control/autoconfig_session.h"
#include "core/timer_table.h"
#include "net/dns_listener.h"
#include "net/socket.h"

// Up to 32 IPv4 addresses (network byte order) with a cursor, and the host
// name the name lookup keeps with them.
class CandidateList {
 public:
  static constexpr LONG kCapacity = 32;
  static constexpr SIZE_T kHostNameSize = 256;

  explicit CandidateList(USHORT port = 0) : port_(port) {}

  void Clear() { count_ = cursor_ = 0; }
  // False when the list is full.
  bool Append(ULONG address);
  // The address at the cursor; 0 at or past the end.
  ULONG Current() const { return cursor_ < count_ ? addresses_[cursor_] : 0; }
  // Moves the cursor on; the new current address.
  ULONG Advance();
  LONG Count() const { return count_; }
  bool Full() const { return count_ >= kCapacity; }
  USHORT Port() const { return port_; }
  char* HostName() { return hostName_; }
  void SetHostName(const char* name);

 private:
  ULONG addresses_[kCapacity] = {};
  LONG count_ = 0;
  LONG cursor_ = 0;
  USHORT port_;
  char hostName_[kHostNameSize] = {};
};

// What a proxy session gives its steps. Addresses in network byte order.
class ProxyTestParameters {
 public:
  virtual ULONG CandidateAddress() = 0;
  virtual USHORT ProxyPort() = 0;
  virtual ULONG TargetAddress() = 0;
  virtual USHORT TargetPort() = 0;
  virtual const char* TargetHostName() = 0;
  virtual const char* ProxyLogin() = 0;
  virtual const char* ProxyPassword() = 0;
  virtual StreamSocket* TopSocket() = 0;
  virtual ProxyPipe* Proxy() = 0;

 protected:
  ~ProxyTestParameters() = default;
};

class ProxyTestStepRunner;

class ProxyTestStep {
 public:
  ProxyTestStep(ProxyTestStepRunner* runner, ProxyTestStep* next) : runner_(runner), next_(next) {}
  virtual ~ProxyTestStep() = default;

  virtual int ReadyToSend() { return 0; }
  virtual int ReadyToReceive() { return 0; }
  virtual int announceDebug(const char*) { return 0; }
  virtual int ConnectionClosed(int status) { return 0; }
  virtual int ConnectionOpened(int status, const SocketAddress* address, USHORT port) { return 0; }
  virtual void Enter() {}
  // Milliseconds until the next run; 0: no further run.
  virtual ULONG Execute() = 0;
  virtual void Exit() {}

  void SetNext(ProxyTestStep* next) { next_ = next; }

 protected:
  ProxyTestStepRunner* runner_;
  ProxyTestStep* next_;
};

class ProxyTestStepRunner : public TimerClient, public StreamSocketEventSink {
 public:
  ProxyTestStepRunner(AutoConfigurationSession* session, ProxyTestParameters* parameters);
  ~ProxyTestStepRunner() override;

  // Before the first step: the table and mutex of the session's connection.
  void Attach(TimerTable* table, MutexHolder* mutex);
  // Under the mutex. Ends the current step and begins the new one (null:
  // none). Called from a step's run, the new step runs at once and its
  // first delay is the result; from elsewhere (a socket event, stop) it runs
  // on the session thread, which is woken, and the result is 0.
  ULONG setStep(ProxyTestStep* step);
  // Under the mutex: the current step runs again in ms.
  void reschedule(ULONG ms);
  // Any thread, no lock: the current step runs again at once.
  void Kick();
  // The session thread's loop ends once this is false.
  bool Running() const { return current_ != nullptr; }
  // Cancels the runner's timers (after the loop).
  void CancelTimers();

  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;

  int ReadyToSend() override { return current_ ? current_->ReadyToSend() : 0; }
  int ReadyToReceive() override { return current_ ? current_->ReadyToReceive() : 0; }
  int announceDebug(const char* text) override { return current_ ? current_->announceDebug(text) : 0; }
  int ConnectionClosed(int status) override { return current_ ? current_->ConnectionClosed(status) : 0; }
  int ConnectionOpened(int status, const SocketAddress* address, USHORT port) override {
    return current_ ? current_->ConnectionOpened(status, address, port) : 0;
  }

  void Post(LONG code, LONG value = 0, const char* text = nullptr) { session_->Post(code, value, text); }
  ProxyTestParameters* Parameters() const { return parameters_; }
  MutexHolder Mutex() const { return mutex_ ? *mutex_ : nullptr; }

 private:
  // Runs the current step; its result, with the step ended on 0.
  ULONG RunCurrent();
  void Wake();

  AutoConfigurationSession* session_;
  ProxyTestParameters* parameters_;
  MutexHolder* mutex_ = nullptr;
  TimerSlot* stepTimer_ = nullptr;
  TimerSlot* kickTimer_ = nullptr;
  bool inRun_ = false;
  ProxyTestStep* current_ = nullptr;
};

// Looks a name up (type A) and fills a list with its addresses. The
// test-host form reads the name from the global value ProxyTestHostName.
class NameLookupStep : public ProxyTestStep, public DNSListener {
 public:
  NameLookupStep(ProxyTestStepRunner* runner, ProxyTestStep* next, CandidateList* list, const char* name);

  void Enter() override;
  ULONG Execute() override;
  void Exit() override;
  void DNSMessageReceived(int status, DNSMessage* message, HostRecord* host, void* cookie) override;

  void SetName(const char* name);
  // true: Enter reads the name from ProxyTestHostName; false: the name set.
  void UseTestHostName(bool on = true) { testHost_ = on; }

 private:
  char name_[CandidateList::kHostNameSize] = {};
  CandidateList* list_;
  bool testHost_ = false;
  std::atomic<int> phase_{0};  // 0 not started, 1 waiting, 2 answered without addresses, 3 addresses found
};

// One attempt through the proxy pipe: the step's proxy type on the current
// candidate, to the current target.
class ProxyConnectStep : public ProxyTestStep {
 public:
  static constexpr ULONG kAttemptMs = 30000;
  static constexpr ULONG kCloseMs = 5000;

  ProxyConnectStep(ProxyTestStepRunner* runner, ProxyTestStep* next, const char* typeName);

  void Enter() override;
  ULONG Execute() override;
  int ConnectionOpened(int status, const SocketAddress* address, USHORT port) override;
  int ConnectionClosed(int status) override;

  void SetTypeName(const char* typeName);
  bool Found() const { return found_; }

 private:
  char typeName_[ProxyPipe::kTypeNameSize] = {};
  char address_[20] = {};
  int phase_ = 0;  // 0 not started, 1 connecting, 2 connected, 3 finished
  bool found_ = false;
};

// Moves to the next candidate and tries the proxy types again, or ends.
class CandidateLoopStep : public ProxyTestStep {
 public:
  CandidateLoopStep(ProxyTestStepRunner* runner, ProxyTestStep* first, CandidateList* list)
      : ProxyTestStep(runner, first), list_(list) {}
  ULONG Execute() override;

 private:
  CandidateList* list_;
};

// Notification codes of the steps.
enum ProxyStepCode : LONG {
  NOTIFY_STEP_LOOKUP_START = 0x30001,
  NOTIFY_STEP_LOOKUP_NO_NAME = 0x30003,
  NOTIFY_STEP_LOOKUP_ADDRESS = 0x30006,
  NOTIFY_STEP_LOOKUP_END = 0x37fff,
  NOTIFY_STEP_LOOKUP_FAILED = 0x38002,
  NOTIFY_STEP_LOOKUP_NOT_IPV4 = 0x38005,
  NOTIFY_STEP_CONNECT_NOT_STARTED = 0x58008,
  NOTIFY_STEP_CLOSED_WHILE_CONNECTING = 0x58009,
  NOTIFY_STEP_TYPE_REFUSED = 0x5800d,
  NOTIFY_STEP_NO_CANDIDATE_LEFT = 0x58012,
  NOTIFY_STEP_TIMED_OUT = 0x58013,
};

// Dotted text of an address in network byte order ("a.b.c.d").
void FormatNetworkAddress(ULONG address, char* out, SIZE_T size);

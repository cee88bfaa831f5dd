// What the proxy test and proxy detection sessions share: the session
// thread that opens the test connection, runs the steps on the
// connection's timer table and ends with 0x7fff; the stop; the proxy
// login; and the records of the proxy pipe, which pass to the tool
// unchanged.
#pragma once

#include <atomic>

#include "control/autoconfig_session.h"
#include "control/proxy_test_connection.h"
#include "control/proxy_test_steps.h"

class ProxySession : public AutoConfigurationSession, public NotificationSink, public ProxyTestParameters {
 public:
  static constexpr SIZE_T kTextSize = 256;

  ProxySession(NotificationSink* sink, SocketFactory* socketFactory);
  ~ProxySession() override;

  void stop() override;
  // The proxy pipe's records. Each family's report ends with its end record;
  // what the pipe says of that family afterwards, until it opens a new
  // report, is no part of it (a receive failing as a finished tunnel
  // closes) and is dropped.
  void notify(const Notification* notification) override;

  const char* ProxyLogin() override { return login_; }
  const char* ProxyPassword() override { return password_; }
  StreamSocket* TopSocket() override { return connection_.Top(); }
  ProxyPipe* Proxy() override { return connection_.Proxy(); }

 protected:
  // Copies a text field (cut at its NUL, never past the field).
  static void CopyField(char* out, const UCHAR* field, SIZE_T size);
  // The request's test port, else ProxyTestHostPort (80 when 0 or above 0xFFFE).
  static USHORT TestPort(USHORT requested);
  // Whether a thread of this session runs now (a second start is refused).
  bool Busy() const { return busy_; }
  // Runs the session thread with `first` as its first step.
  bool Launch(ProxyTestStep* first);

  ProxyTestConnection connection_;
  ProxyTestStepRunner runner_;
  char login_[kTextSize] = {};
  char password_[kTextSize] = {};

 private:
  static void ThreadMain(PVOID context);
  void Run();

  ProxyTestStep* first_ = nullptr;
  ULONG endedFamilies_ = 0;  // bit n: family n's report has ended (the session thread)
  std::atomic<bool> busy_{false};
  std::atomic<bool> stopRequested_{false};
  KEVENT stopEvent_;
  KEVENT finished_;
};

// Notification codes of the proxy sessions' threads.
enum ProxySessionCode : LONG {
  NOTIFY_SESSION_STARTED = 1,
  NOTIFY_SESSION_NO_MEMORY = 0x8002,
  NOTIFY_SESSION_NO_PIPE = 0x8004,
};

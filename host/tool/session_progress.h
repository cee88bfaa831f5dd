// What the tool makes of a session's records as they come: whether the
// session reached what it probes (its exit status), the failure that
// decided it when it did not, where the next record stands in the report
// (for its words) and, while the session is silent, what it waits for and
// for how long at most, so that a person watching a probe that takes tens
// of seconds is told why nothing appears.
#pragma once

#include <string>

#include "host/tool/record_words.h"

#include "platform/io/user.h"

namespace tool {

enum class SessionKind {
  kServer,       // autoconfig: reached when connected to the server (0x00005)
  kProxyDetect,  // detect-proxy: reached when a proxy carried a connection to the test host (0x50015)
  kProxyTest,    // test-proxy: reached when the proxy carried the connection to the test host (0x50015)
};

// A wait of the session: what it waits for and its longest length.
struct SessionWait {
  std::string what;  // "the name server's answer for www.example.com"
  unsigned seconds = 0;
};

class SessionProgress {
 public:
  // `modem` and `credentials`: the options of an autoconfig session, which
  // decide the waits after the connection.
  explicit SessionProgress(SessionKind kind, bool credentials = false, bool modem = false)
      : kind_(kind), credentials_(credentials), modem_(modem) {
    context_.proxySession = kind != SessionKind::kServer;
  }

  // One record, in the order the session posted them.
  void Record(LONG code, LONG value, const std::string& text);

  bool Reached() const { return reached_; }
  // The wait that the last record began (seconds 0: none known).
  const SessionWait& Wait() const { return wait_; }
  // What a session that did not reach it missed ("did not reach the server").
  const char* Missed() const;
  // Where the next record stands: the context of its words.
  const RecordContext& Context() const { return context_; }
  // The failure record that decided a session that did not reach what it
  // probes, as its line: the first failure of the last connection attempt,
  // else the last failure of the session; "" when none came.
  const std::string& DecidingFailure() const { return attemptFailure_.empty() ? lastFailure_ : attemptFailure_; }

 private:
  void Begin(const std::string& what, unsigned seconds) { wait_ = {what, seconds}; }

  SessionKind kind_;
  bool credentials_, modem_;
  bool reached_ = false;
  bool connected_ = false;
  bool closingFailedAttempt_ = false;
  bool attemptBegun_ = false;  // a failure began the wait for the attempt's close
  std::string proxyType_;
  SessionWait wait_;
  RecordContext context_;
  std::string attemptFailure_, lastFailure_;
};

}  // namespace tool

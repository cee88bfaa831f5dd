// The session records that decide a session's outcome and begin its silent
// waits, with the longest time each wait can last by the session's own
// timers.
#include "host/tool/session_progress.h"

namespace tool {
namespace {

// Records of the sessions and of the proxy pipe beneath them.
constexpr LONG kStarted = 0x00001, kConnected = 0x00005, kSent = 0x00009, kEnded = 0x07fff;
constexpr LONG kTelnet = 0x7000e, kNoTelnet = 0x7000f, kLoginDone = 0x87fff;
constexpr LONG kLookupStart = 0x30001, kLookupEnd = 0x37fff, kGatewayStart = 0x40001;
constexpr LONG kProxyStart = 0x50001, kProxyNone = 0x50002, kProxyConnecting = 0x50003, kProxyConnected = 0x50004,
               kTargetConnecting = 0x50014, kTargetConnected = 0x50015, kProxyEnd = 0x57fff,
               kNoCandidateLeft = 0x58012, kAttemptTimedOut = 0x58013, kClosedWhileConnecting = 0x58009,
               kProxyRefused = 0x5800f;
constexpr LONG kFailure = 0x8000;  // the flag of every failure's code

// The sessions' own limits, in seconds.
constexpr unsigned kConnectLimit = 300;    // autoconfig: a connection to the server
constexpr unsigned kTelnetLimit = 6;       // 12 polls of 500 ms
constexpr unsigned kLoginLimit = 30;       // 30 polls of 1 s, the first prompt within 12 s
constexpr unsigned kSignatureLimit = 2;    // 250 ms and three polls of 500 ms
constexpr unsigned kModemLimit = 70;       // three tries: up to 15 s for a quiet line, 8 s for "OK"
constexpr unsigned kLookupLimit = 30;      // a proxy session's name lookup
constexpr unsigned kAttemptLimit = 30;     // one attempt through a proxy
constexpr unsigned kCloseLimit = 5;        // the close of a failed attempt

std::string Endpoint(const std::string& host, LONG port) { return host + ":" + std::to_string(port); }

}  // namespace

const char* SessionProgress::Missed() const {
  switch (kind_) {
    case SessionKind::kServer: return "did not reach the server";
    case SessionKind::kProxyTest: return "did not reach the test host through the proxy";
    case SessionKind::kProxyDetect: return "found no proxy that answers";
  }
  return "";
}

void SessionProgress::Record(LONG code, LONG value, const std::string& text) {
  if ((code & kFailure) != 0) {
    lastFailure_ = RecordLine(code, value, text, context_);
    if (attemptFailure_.empty() && attemptBegun_) attemptFailure_ = lastFailure_;
  }
  if (code == kProxyStart || code == kProxyNone) {
    context_.inAttempt = attemptBegun_ = true;
    context_.proxyType = code == kProxyStart ? text : std::string();
    context_.proxyRefused = false;
    attemptFailure_.clear();
  } else if (code == kProxyRefused && context_.inAttempt) {
    context_.proxyRefused = true;
  } else if (code == kProxyEnd || code == kAttemptTimedOut || code == kClosedWhileConnecting || code == kEnded) {
    context_.inAttempt = false;
  }
  if (code == kEnded) {
    wait_ = {};
    return;
  }
  const std::string proxy = proxyType_.empty() ? "proxy" : proxyType_ + " proxy";
  if (kind_ == SessionKind::kServer) {
    if (code == kStarted) {
      Begin("the connection to the server", kConnectLimit);
    } else if (code == kConnected) {
      reached_ = connected_ = true;
      Begin("the server's first bytes, to tell whether it speaks Telnet", kTelnetLimit);
    } else if (code == kProxyStart) {
      proxyType_ = text;
    } else if (code == kProxyConnecting && !connected_) {
      Begin("the " + (proxyType_.empty() ? std::string("proxy") : proxyType_ + " proxy") + " at " +
                Endpoint(text, value) + " and the server behind it",
            kConnectLimit);
    } else if (code == kTelnet || code == kNoTelnet) {
      if (credentials_) Begin("the server's login prompts", kLoginLimit);
      else if (modem_) Begin("a modem's \"OK\" to \"ATV1\"", kModemLimit);
      else if (code == kTelnet) Begin("the server's COM Port Control signature", kSignatureLimit);
      else wait_ = {};
    } else if (code == kLoginDone) {
      if (modem_) Begin("a modem's \"OK\" to \"ATV1\"", kModemLimit);
      else Begin("the server's COM Port Control signature", kSignatureLimit);
    } else if (code == kSent) {
      // The modem probe went out; its wait goes on.
    } else if ((code & 0x8000) != 0 || code == 0x97fff || code == 0x7000a) {
      wait_ = {};  // an outcome: the session closes and ends
    }
    return;
  }
  // The proxy sessions.
  if (code == kLookupStart) {
    Begin("the address of " + text, kLookupLimit);
  } else if (code == kLookupEnd || code == kGatewayStart || code == kNoCandidateLeft) {
    wait_ = {};
  } else if (code == kProxyStart) {
    proxyType_ = text;
    Begin("an answer of the " + (text.empty() ? std::string("proxy") : text + " proxy"), kAttemptLimit);
  } else if (code == kProxyConnecting) {
    Begin("the " + proxy + " at " + Endpoint(text, value) + " to answer", kAttemptLimit);
  } else if (code == kProxyConnected) {
    Begin("the " + proxy + " to reach the test host", kAttemptLimit);
  } else if (code == kTargetConnecting) {
    Begin("the " + proxy + "'s connection to " + Endpoint(text, value), kAttemptLimit);
  } else if (code == kTargetConnected) {
    reached_ = true;
    wait_ = {};
  } else if (code == kProxyEnd) {
    // The end of a failed attempt's report comes before its close.
    if (!closingFailedAttempt_) wait_ = {};
  } else if ((code & 0xffff8000) == 0x58000) {
    Begin("the failed attempt's connection to close", kCloseLimit);
    closingFailedAttempt_ = true;
  }
  if (code == kProxyStart || code == kLookupStart || code == kNoCandidateLeft) closingFailedAttempt_ = false;
}

}  // namespace tool

// The auto-configuration session's probe states and its dial-string parser.
#include <cctype>
#include <cstring>

#include "control/auto_configuration.h"

namespace {
// Takes one connection through a chain of probe states: connect, Telnet detection, login, modem
// check, disconnect. Enter resets what a state counts or times, and Execute does one step,
// returning either a delay in milliseconds or the result of stateChange. A failed login goes
// straight to disconnect, skipping the modem check. Findings are reported through the session's
// Post, while the received bytes, answer times and Telnet result that the states judge by are kept
// in the session.
constexpr ULONG kConnectWaitMs = 300000;
constexpr ULONG kTelnetPollMs = 500;
constexpr LONG kTelnetPolls = 12;
constexpr LONG kLoginPolls = 30;
constexpr ULONG kLoginQuietMs = 10000;
constexpr ULONG kModemQuietMs = 2000;
constexpr ULONG kModemNeverQuietMs = 15000;
constexpr ULONG kModemAnswerMs = 8000;
constexpr LONG kModemNoiseLimit = 20;
constexpr ULONG kLingerMs = 10000;

constexpr char kOk[] = "\r\nOK\r\n";
// The same reply with a NUL after each CR, the way Telnet sends a bare carriage return. The
// embedded NULs are why its length is passed explicitly.
constexpr char kOkWithNul[8] = {'\r', '\0', '\n', 'O', 'K', '\r', '\0', '\n'};

bool Blank(char c) { return c == ' ' || c == '\t'; }
// Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives 32
// ms.
ULONG Since(ULONG then) { return GetTickMs() - then; }
}  // namespace

// Splits the text in place: "myhost[4001]" becomes "myhost" with *port set to 4001. The result
// points into the caller's buffer, which must outlive it. Null means no usable port was found, and
// *port is then unchanged.
char* AutoConfiguration::ParseDialString(char* text, ULONG* port) {
  if (text == nullptr) return nullptr;
  char* open = std::strpbrk(text, "[(");
  if (open == nullptr) {
    // No port: the host alone, without trailing commas and blanks.
    size_t n = std::strlen(text);
    while (n > 1 && (text[n - 1] == ',' || std::isspace(static_cast<unsigned char>(text[n - 1])))) text[--n] = '\0';
    return nullptr;
  }
  char close = *open == '[' ? ']' : ')';
  *open = '\0';
  const char* p = open + 1;
  ULONG value = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<ULONG>(*p - '0');
    // Checked at each digit, so value never exceeds 655359 and a long run of digits cannot
    // overflow it.
    if (value > 65535) return nullptr;
    ++p;
    ++digits;
  }
  while (Blank(*p)) ++p;
  // Refuses "[]", "[0]" and a mismatched pair such as "[23)".
  if (digits == 0 || *p != close || value == 0) return nullptr;
  char* after = const_cast<char*>(p) + 1;
  if (*after == ';') *after = '\0';
  *port = value;
  return text;
}

// ---- connect ------------------------------------------------------------------------------

void AutoConfiguration::ConnectionState::Enter() {
  waited_ = false;
  host_ = ParseDialString(session_->DialString(), &port_);
  if (host_ == nullptr) {
    session_->Post(NOTIFY_AC_BAD_DIAL_STRING, 0, session_->DialString());
    return;
  }
  MonitorTelnet* stack = session_->Stack();
  int r = stack != nullptr ? stack->ConnectTo(host_, static_cast<USHORT>(port_)) : SOCKERR_UNSUPPORTED;
  if (r != 0) {
    // A null host_ makes Execute report at once instead of waiting out the five minutes.
    host_ = nullptr;
    session_->Post(NOTIFY_AC_CONNECT_FAILED, stack != nullptr ? stack->GetLastError() : SOCKERR_UNSUPPORTED);
  }
}

// The first call grants the full wait; a second call in this state means that it ran out without a
// connection.
ULONG AutoConfiguration::ConnectionState::Execute() {
  if (waited_ || host_ == nullptr) {
    session_->Post(NOTIFY_AC_NO_CONNECTION);
    return 0;
  }
  waited_ = true;
  return kConnectWaitMs;
}

// ---- Telnet ----------------------------------------------------------------------------------

void AutoConfiguration::TelnetDetection::Enter() {
  polls_ = kTelnetPolls;
  if (MonitorTelnet* stack = session_->Stack()) stack->ReceiveNotify(true, true);
}

ULONG AutoConfiguration::TelnetDetection::Execute() {
  // With 12 polls the countdown allows 11 waits of 500 ms, about 5.5 seconds, and the twelfth call
  // moves on. Finding Telnet ends the wait early.
  if (!session_->TelnetFound() && --polls_ > 0) return kTelnetPollMs;
  session_->stateChange(&session_->login);
  return kTelnetPollMs;
}

void AutoConfiguration::TelnetDetection::Exit() {
  session_->Post(session_->TelnetFound() ? NOTIFY_AC_TELNET : NOTIFY_AC_NO_TELNET);
}

// ---- login ---------------------------------------------------------------------------------

void AutoConfiguration::LoginDetection::Enter() {
  active_ = true;
  polls_ = kLoginPolls;
}

// One countdown from 30 serves both waits, so time spent waiting for a prompt shortens what is
// left for the login. Success needs ten quiet seconds after the last answer and no credential
// still unasked.
ULONG AutoConfiguration::LoginDetection::Execute() {
  if (session_->CredentialsMode() == 0) return session_->stateChange(&session_->modem);
  if (session_->LastAnswerTime() != 0) {
    if (Since(session_->LastAnswerTime()) >= kLoginQuietMs && !session_->CredentialUnasked()) {
      session_->Post(NOTIFY_AC_LOGIN_DONE);
      return session_->stateChange(&session_->modem);
    }
    if (polls_ <= 0) {
      session_->Post(NOTIFY_AC_LOGIN_FAILED);
      return session_->stateChange(&session_->disconnect);
    }
    --polls_;
    return 1000;
  }
  // Reached after 12 one-second polls (30 down to 18) without any answer given.
  if (polls_ <= 18) {
    session_->Post(NOTIFY_AC_NO_PROMPT);
    return session_->stateChange(&session_->disconnect);
  }
  --polls_;
  return 1000;
}

// ---- modem -----------------------------------------------------------------------------------

AutoConfiguration::ModemDetection::ModemDetection(AutoConfiguration* session)
    : State(session), ok_(kOk), okWithNul_(kOkWithNul, sizeof kOkWithNul) {}

void AutoConfiguration::ModemDetection::Enter() {
  quietSince_ = probeTime_ = GetTickMs();
  waitingForQuiet_ = true;
  triesLeft_ = 3;
  ok_.Restart();
  okWithNul_.Restart();
  session_->Received().Clear();
}

ULONG AutoConfiguration::ModemDetection::Execute() { return session_->ModemProbe() ? ProbeOn() : ProbeOff(); }

// Here waitingForQuiet_ only marks the first call. A pending signature gets 250 ms and then up to
// three waits of 500 ms, 1750 ms in all, before the disconnect.
ULONG AutoConfiguration::ModemDetection::ProbeOff() {
  if (waitingForQuiet_) {
    waitingForQuiet_ = false;
    if (session_->SignaturePending()) return 250;
    return session_->stateChange(&session_->disconnect);
  }
  if (session_->SignaturePending() && triesLeft_-- > 0) return 500;
  return session_->stateChange(&session_->disconnect);
}

// Alternates between two phases: wait for two seconds of silence, then send the command and look
// for OK. Stale output would otherwise be mistaken for the reply.
ULONG AutoConfiguration::ModemDetection::ProbeOn() {
  RingBuffer& ring = session_->Received();
  if (waitingForQuiet_) {
    if (ring.Count() > 0) {
      ring.Clear();
      // Measured from the start of this quiet phase, because quietSince_ moves forward whenever
      // bytes arrive.
      if (Since(probeTime_) > kModemNeverQuietMs) {
        session_->Post(NOTIFY_AC_MODEM_NEVER_QUIET);
        return session_->stateChange(&session_->disconnect);
      }
      quietSince_ = GetTickMs();
    } else if (Since(quietSince_) >= kModemQuietMs) {
      session_->write("ATV1\r", 5);
      waitingForQuiet_ = false;
      probeTime_ = GetTickMs();
      bytesSinceProbe_ = 0;
    }
    return 500;
  }
  UCHAR b;
  while (ring.Read(&b, 1) == 1) {
    // Both matchers must see every byte, so they are fed before the test; a short-circuited call
    // would leave one behind.
    int a = ok_.Feed(b);
    int c = okWithNul_.Feed(b);
    if (a == 1 || c == 1) {
      session_->Post(NOTIFY_AC_MODEM_OK);
      return session_->stateChange(&session_->disconnect);
    }
    ++bytesSinceProbe_;
  }
  if (Since(probeTime_) > kModemAnswerMs) {
    // Three tries allow three commands: the first two failures return to the quiet phase, and the
    // third gives up.
    if (--triesLeft_ <= 0) {
      session_->Post(NOTIFY_AC_MODEM_NO_ANSWER);
      return session_->stateChange(&session_->disconnect);
    }
    probeTime_ = quietSince_ = GetTickMs();
    waitingForQuiet_ = true;
  } else if (bytesSinceProbe_ > kModemNoiseLimit) {
    if (--triesLeft_ <= 0) {
      session_->Post(NOTIFY_AC_MODEM_NO_OK);
      return session_->stateChange(&session_->disconnect);
    }
    probeTime_ = quietSince_ = GetTickMs();
    waitingForQuiet_ = true;
  }
  return 500;
}

// ---- disconnect --------------------------------------------------------------------------------

void AutoConfiguration::DisconnectState::Enter() {
  // Stays zero unless an open or pending connection was closed successfully.
  linger_ = 0;
  MonitorTelnet* stack = session_->Stack();
  if (stack == nullptr || !(stack->IsConnected() || stack->IsConnecting())) return;
  if (stack->Close() != 0)
    session_->Post(NOTIFY_AC_CONNECT_FAILED, stack->GetLastError());
  else
    linger_ = kLingerMs;
}

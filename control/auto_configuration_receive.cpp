// The auto-configuration session's receive path (message matchers, login
// prompts and their answers), its Telnet option handling and its TLS and
// connection events.
#include <cstring>

#include "chain/ssl_pipe.h"
#include "chain/tls_engine.h"
#include "control/auto_configuration.h"
#include "control/config_heap.h"
#include "core/registry_settings.h"
#include "core/secure_wipe.h"

namespace {
// RFC 2217 client commands.
constexpr UCHAR kSignature = 0;
constexpr UCHAR kSetBaudRate = 1;
constexpr UCHAR kSetDataSize = 2;
constexpr UCHAR kSetParity = 3;
constexpr UCHAR kSetStopSize = 4;
constexpr UCHAR kSetControl = 5;
constexpr UCHAR kServerSignature = 100;

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Two values joined, without a separator, into out (size bytes).
void ReadJoined(const char* port, const char* first, const char* second, char* out, ULONG size) {
  out[0] = '\0';
  if (port[0] != '\0') {
    ReadPortString(port, first, out, size, "");
    ULONG n = static_cast<ULONG>(std::strlen(out));
    ReadPortString(port, second, out + n, size - n, "");
  }
  if (out[0] != '\0') return;
  ReadGlobalString(first, out, size, "");
  ULONG n = static_cast<ULONG>(std::strlen(out));
  ReadGlobalString(second, out + n, size - n, "");
}
}  // namespace

// ---- prompts -----------------------------------------------------------------------------

void AutoConfiguration::FreePatterns() {
  for (ULONG i = 0; i < kPrompts; ++i) {
    delete loginPrompts_[i];
    delete passwordPrompts_[i];
    loginPrompts_[i] = passwordPrompts_[i] = nullptr;
  }
}

void AutoConfiguration::LoadAuthenticationPatterns() {
  auto* logins = static_cast<char*>(ConfigHeapAlloc(2 * kPatternText));
  if (logins != nullptr) {
    char* passwords = logins + kPatternText;
    ReadJoined(portName_, "LoginPrompts1", "LoginPrompts2", logins, kPatternText);
    ReadJoined(portName_, "PasswordPrompts1", "PasswordPrompts2", passwords, kPatternText);
    SetAuthenticationPatterns(logins, passwords);
    ConfigHeapFree(logins);
  }
  char configured[8] = {};
  if (portName_[0] != '\0') ReadPortString(portName_, "AuthTerminator", configured, sizeof configured, "");
  if (configured[0] == '\0') ReadGlobalString("AuthTerminator", configured, sizeof configured, "");
  ULONG n = 0;
  for (const char* p = configured; *p != '\0' && n + 1 < sizeof terminator_; ++p) {
    if (*p == '\\' && p[1] != '\0') {
      ++p;
      terminator_[n++] = *p == 'n' ? '\n' : *p == 'r' ? '\r' : *p == 't' ? '\t' : *p;
    } else {
      terminator_[n++] = *p;
    }
  }
  terminator_[n] = '\0';
  if (n == 0) std::strcpy(terminator_, "\n");
}

void AutoConfiguration::SetAuthenticationPatterns(const char* logins, const char* passwords) {
  auto split = [](const char* list, PatternMatcher** slots) {
    if (list == nullptr || list[0] == '\0') return;
    const char* piece = list;
    for (;;) {
      const char* end = std::strchr(piece, '|');
      ULONG length = static_cast<ULONG>(end != nullptr ? end - piece : std::strlen(piece));
      ULONG i = 0;
      while (i < kPrompts && slots[i] != nullptr) ++i;
      if (i < kPrompts) {
        char text[PatternMatcher::kMaxLength + 2] = {};
        ULONG n = length < sizeof text - 1 ? length : sizeof text - 1;
        std::memcpy(text, piece, n);
        slots[i] = new PatternMatcher(text, n > 0 ? n : 0);
      }
      if (end == nullptr || end[1] == '\0') return;
      piece = end + 1;
    }
  };
  split(logins, loginPrompts_);
  split(passwords, passwordPrompts_);
}

bool AutoConfiguration::Answer(const char* text) {
  if (monitor_ == nullptr) return true;
  if (monitor_->Send(text, static_cast<USHORT>(std::strlen(text))) < 0) {
    Post(NOTIFY_AC_SEND_FAILED, monitor_->GetLastError());
    return true;
  }
  SessionSleep(150);
  monitor_->Send(terminator_, static_cast<USHORT>(std::strlen(terminator_)));
  monitor_->ReceiveNotify(true, true);
  return true;
}

bool AutoConfiguration::ScanForLoginPatterns(UCHAR byte) {
  struct Kind {
    PatternMatcher** prompts;
    char* answer;
    LONG* count;
    LONG missing;
  } kinds[2] = {{passwordPrompts_, password_, &passwordAnswers_, NOTIFY_AC_NO_PASSWORD},
                {loginPrompts_, user_, &loginAnswers_, NOTIFY_AC_NO_USER}};
  for (Kind& kind : kinds) {
    bool matched = false;
    for (ULONG i = 0; i < kPrompts && !matched; ++i)
      if (kind.prompts[i] != nullptr && kind.prompts[i]->Feed(byte) == 1) matched = true;
    if (!matched) continue;
    lastAnswer_ = GetTickMs();
    if (lastAnswer_ == 0) lastAnswer_ = 1;
    if (kind.answer[0] == '\0') {
      if (*kind.count == 0) Post(credentialsMode_ != 0 ? kind.missing : NOTIFY_AC_PROMPT_UNANSWERED);
      return false;
    }
    ++*kind.count;
    Answer(kind.answer);
    for (ULONG i = 0; i < kPrompts; ++i) {
      if (loginPrompts_[i] != nullptr) loginPrompts_[i]->Restart();
      if (passwordPrompts_[i] != nullptr) passwordPrompts_[i]->Restart();
    }
    if ((loginAnswers_ <= 2 && passwordAnswers_ <= 2) ||
        (loginAnswers_ != 0 && passwordAnswers_ != 0 && loginAnswers_ != passwordAnswers_))
      return true;
    Post(NOTIFY_AC_LOGIN_FAILED);
    SecureWipe(user_, sizeof user_);
    SecureWipe(password_, sizeof password_);
    return false;
  }
  return true;
}

// ---- received data -----------------------------------------------------------------------

int AutoConfiguration::ReadyToReceive() {
  if (monitor_ == nullptr) return 0;
  UCHAR chunk[kReadChunk];
  int n = 0;
  do {
    ULONG room = received_.FreeSpace();
    ULONG want = room < kReadChunk ? room : kReadChunk;
    if (want == 0 || endRequested_) break;
    n = monitor_->Receive(chunk, static_cast<USHORT>(want));
    if (n <= 0) break;
    received_.Write(chunk, static_cast<ULONG>(n));
    int scanned = n;
    for (int i = 0; i < n; ++i) {
      UCHAR b = chunk[i];
      if (crNul_.MatchCount() == 0 && crNul_.Feed(b) == 1) Post(NOTIFY_AC_CR_NUL);
      if (refusedCallnest_.MatchCount() == 0 && refusedHubward_.MatchCount() == 0) {
        if (refusedCallnest_.Feed(b) == 1 || refusedHubward_.Feed(b) == 1) {
          Post(NOTIFY_AC_REFUSED);
          endRequested_ = true;
        }
      }
      if (!ScanForLoginPatterns(b)) {
        endRequested_ = true;
        scanned = i + 1;
        break;
      }
    }
    (void)scanned;
    for (int at = 0; at < n; at += kRecordChunk) {
      int length = n - at < static_cast<int>(kRecordChunk) ? n - at : static_cast<int>(kRecordChunk);
      char text[kRecordChunk + 1];
      std::memcpy(text, chunk + at, static_cast<size_t>(length));
      text[length] = '\0';
      Post(NOTIFY_AC_RECEIVED, length, text);
    }
    LockMutexObject(mutex_);
    if (current_ == nullptr || !current_->KeepsReceivedData()) received_.Clear();
    UnlockMutexObject(mutex_);
  } while (n == static_cast<int>(kReadChunk) && !endRequested_);
  if (endRequested_) {
    endRequested_ = false;
    LockMutexObject(mutex_);
    if (current_ != nullptr && current_ != &disconnect) stateChange(&disconnect);
    UnlockMutexObject(mutex_);
  }
  return 0;
}

int AutoConfiguration::announceDebug(const char* text) {
  if (text == nullptr || StartsWith(text, "Proxy")) return 0;
  bool warning = StartsWith(text, "Warn") || StartsWith(text, "Err") || StartsWith(text, "No");
  Post(warning ? NOTIFY_AC_WARNING : NOTIFY_AC_MESSAGE, 0, text);
  return 0;
}

// ---- connection events --------------------------------------------------------------------

int AutoConfiguration::ConnectionOpened(int status, const SocketAddress*, USHORT) {
  if (status != 0) {
    Post(NOTIFY_AC_CONNECT_FAILED, monitor_ != nullptr ? monitor_->GetLastError() : SOCKERR_UNSUPPORTED);
    stateChange(nullptr);
    return 0;
  }
  Post(NOTIFY_AC_CONNECTED);
  lastAnswer_ = 0;
  if (monitor_ != nullptr) monitor_->SetCRMode(0);
  stateChange(&telnet);
  return 0;
}

int AutoConfiguration::ConnectionClosed(int) {
  LockMutexObject(mutex_);
  if (current_ != nullptr) {
    if (current_ != &disconnect) Post(NOTIFY_AC_CLOSED_BY_SERVER);
    stateChange(nullptr);
  }
  UnlockMutexObject(mutex_);
  return 0;
}

// ---- Telnet ---------------------------------------------------------------------------------

void AutoConfiguration::TelnetDetected(bool detected) {
  if (!detected || monitor_ == nullptr) return;
  monitor_->RequestDo(telnet::OPT_ECHO);
  monitor_->RequestDo(telnet::OPT_SGA);
  monitor_->RequestWill(telnet::OPT_SGA);
  monitor_->RequestDo(telnet::OPT_BINARY);
  monitor_->RequestWill(telnet::OPT_BINARY);
  monitor_->RequestDo(telnet::OPT_COM_PORT);
  monitor_->RequestWill(telnet::OPT_COM_PORT);
  signaturePending_ = true;
}

void AutoConfiguration::SendSubOption(UCHAR command, const UCHAR* bytes, ULONG length) {
  if (monitor_ == nullptr || length > 256) return;
  UCHAR* frame = subOption_ + TelnetPipe::kFrameHead;
  frame[0] = command >= 100 ? static_cast<UCHAR>(command - 100) : command;
  if (length > 0) std::memcpy(frame + 1, bytes, length);
  monitor_->SendSubnegotiation(telnet::OPT_COM_PORT, frame, length + 1);
}

void AutoConfiguration::SendSubOption(UCHAR command, ULONG value) {
  UCHAR bytes[4] = {UCHAR(value >> 24), UCHAR(value >> 16), UCHAR(value >> 8), UCHAR(value)};
  SendSubOption(command, bytes, 4);
}

void AutoConfiguration::OptionChanged(TelnetOptionHalf* half, ULONG command) {
  if (monitor_ != nullptr) monitor_->OptionChanged(half, command);
  if (!negotiationSeen_) {
    if (ComPortOptionEnabled()) {
      Post(NOTIFY_AC_COM_PORT);
      SendSubOption(kSignature, nullptr, 0);
      signaturePending_ = true;
      if (modemProbe_) {
        SendSubOptionByte(kSetControl, 8);  // DTR on
        SendSubOption(kSetBaudRate, 9600);
        SendSubOptionByte(kSetDataSize, 8);
        SendSubOptionByte(kSetParity, 1);  // none
        SendSubOptionByte(kSetStopSize, 1);
        SendSubOptionByte(kSetControl, 1);  // no flow control
      }
    } else {
      signaturePending_ = false;
      Post(NOTIFY_AC_NO_COM_PORT);
    }
    negotiationSeen_ = true;
  }
  LockMutexObject(mutex_);
  if (current_ == &telnet) stateChange(&login);
  UnlockMutexObject(mutex_);
}

void AutoConfiguration::Subnegotiation(ULONG, UCHAR* data, ULONG length) {
  if (length < 2 || data[0] != kServerSignature || !ComPortOptionEnabled()) return;
  char text[256];
  ULONG n = length - 1 < sizeof text - 1 ? length - 1 : sizeof text - 1;
  std::memcpy(text, data + 1, n);
  text[n] = '\0';
  Post(NOTIFY_AC_SIGNATURE, 0, text);
  signaturePending_ = false;
  LockMutexObject(mutex_);
  if (!modemProbe_ && current_ == &modem) stateChange(&disconnect);
  UnlockMutexObject(mutex_);
}

// ---- TLS -----------------------------------------------------------------------------------

void AutoConfiguration::sslStateChanged(int state) {
  auto* search = monitor_ != nullptr ? dynamic_cast<HostSearchPipe*>(monitor_->Lower()) : nullptr;
  SSLSecurity* security = search != nullptr ? search->GetSecurity() : nullptr;
  if (security == nullptr) return;
  if (state == 0) {
    Post(NOTIFY_TLS_STATE0);
  } else if (state == 1) {
    if (security->CertificateInformationPresent()) {
      for (int i = 0; i < SSLSecurity::kFields; ++i)
        if (const char* field = security->PeerSubject(i); field != nullptr && field[0] != '\0')
          Post(NOTIFY_TLS_SUBJECT, i, field);
      char text[256];
      LONG before = security->GetNotBefore(text, sizeof text);
      Post(NOTIFY_TLS_NOT_BEFORE, before, text);
      LONG after = security->GetNotAfter(text, sizeof text);
      Post(NOTIFY_TLS_NOT_AFTER, after, text);
      if (security->RequireValidatedCertificate()) {
        bool all = true;
        for (int i = 0; i < SSLSecurity::kFields; ++i) all = all && security->FieldMatched(i);
        if (!all)
          for (int i = 0; i < SSLSecurity::kFields; ++i)
            if (!security->FieldMatched(i)) Post(NOTIFY_TLS_SUBJECT_MISMATCH, i, security->SubjectPattern(i));
        if (int error = search->GetLastError(); error != 0) {
          char message[256];
          TlsEngineErrorText(static_cast<ULONG>(error), message, sizeof message);
          Post(NOTIFY_TLS_ERROR, error, message);
        }
      }
    } else if (security->RequireValidatedCertificate()) {
      Post(NOTIFY_TLS_NO_DETAILS);
    }
  } else if (state == 2) {
    Post(NOTIFY_TLS_STATE2, 0, "");
    Post(NOTIFY_TLS_END);
  }
}

void AutoConfiguration::sslErrorReport(ULONG code, const char* text) {
  Post(NOTIFY_TLS_ERROR, static_cast<LONG>(code), text);
}

void AutoConfiguration::x509ErrorReport(int code, const char* text) { Post(NOTIFY_TLS_CERTIFICATE_ERROR, code, text); }

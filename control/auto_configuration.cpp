// The auto-configuration session: its request, thread, state engine and
// client stack.
#include "control/auto_configuration.h"

#include <cstring>

#include "chain/proxy_pipe.h"
#include "control/config_heap.h"
#include "control/session_holder.h"
#include "core/credential_store.h"
#include "core/secure_wipe.h"

namespace {
constexpr ULONG kStateCookie = 1;
// The sizes reported when a part of the client stack cannot be made.
constexpr LONG kMonitorSize = 27864;
constexpr LONG kEnvironSize = 32872;
// The server's CR NUL pair.
constexpr char kCrNul[2] = {'\r', '\0'};

void CopyField(char* out, const UCHAR* field, SIZE_T size) {
  SIZE_T i = 0;
  for (; i + 1 < size && field[i] != '\0'; ++i) out[i] = static_cast<char>(field[i]);
  out[i] = '\0';
}
}  // namespace

AutoConfiguration::AutoConfiguration(NotificationSink* sink, SocketFactory* socketFactory)
    : TimerClient(NewTimerTable(), true),
      AutoConfigurationSession(sink),
      connection(this),
      telnet(this),
      login(this),
      modem(this),
      disconnect(this),
      socketFactory_(socketFactory),
      searchFactory_(socketFactory),
      crNul_(kCrNul, 2),
      refusedCallnest_("Callnest/Server: cannot"),
      refusedHubward_("Hubward: cannot") {
  CreateMutexObject(mutex_);
  KeInitializeEvent(&stopEvent_, NotificationEvent, FALSE);
  received_.SetSize(kReceiveRing, receiveArea_);
}

AutoConfiguration::~AutoConfiguration() {
  if (timerTable != nullptr) timerTable->CancelTimer(&stateTimer_);
  FreePatterns();
  ConfigHeapFree(dialString_);
  SecureWipe(password_, sizeof password_);
  DestroyMutexObject(mutex_);
}

void* AutoConfiguration::operator new(SIZE_T bytes) noexcept { return ConfigHeapAlloc(bytes); }
void AutoConfiguration::operator delete(void* p) noexcept { ConfigHeapFree(p); }

AutoConfigurationSession* ZVAutoConfigurationSessionFactory::create(NotificationSink* sink) {
  auto* session = new AutoConfiguration(sink, socketFactory_);
  if (session != nullptr && session->timerTable == nullptr) {
    delete session;
    return nullptr;
  }
  return session;
}

// ---- start and stop -----------------------------------------------------------------

bool AutoConfiguration::start(const UCHAR* r) {
  ULONG size;
  std::memcpy(&size, r, 4);
  if (busy_ || current_ != nullptr || size != kRequestSize) return false;
  std::memcpy(&tlsProtocol_, r + 24, 4);
  std::memcpy(&credentialsMode_, r + 28, 4);
  modemProbe_ = r[32] != 0;
  tls_ = r[33] != 0;
  CopyField(portName_, r + 162, sizeof portName_);
  char dial[kDialSize];
  CopyField(dial, r + 226, sizeof dial);
  ConfigHeapFree(dialString_);
  dialString_ = ConfigHeapStrDup(dial);
  if (dialString_ == nullptr) return false;
  SecureWipe(user_, sizeof user_);
  SecureWipe(password_, sizeof password_);
  if (credentialsMode_ == 1 || credentialsMode_ == 2)
    GetStoredCredentials(credentialsMode_ == 2, user_, sizeof user_, password_, sizeof password_);
  else if (credentialsMode_ == 3) {
    CopyField(user_, r + 34, sizeof user_);
    CopyField(password_, r + 98, sizeof password_);
  }
  stopRequested_ = false;
  KeResetEvent(&stopEvent_);
  busy_ = true;
  if (!LaunchThread(&ThreadMain)) {
    busy_ = false;
    ConfigHeapFree(dialString_);
    dialString_ = nullptr;
    return false;
  }
  return true;
}

void AutoConfiguration::stop() {
  stopRequested_ = true;
  KeSetEvent(&stopEvent_, 0, FALSE);
  // Under the mutex no state is running: the change is taken at once and
  // the thread closes the connection at its next run.
  LockMutexObject(mutex_);
  if (current_ != nullptr && current_ != &disconnect) stateChange(&disconnect);
  UnlockMutexObject(mutex_);
}

// ---- the thread ---------------------------------------------------------------------------

void AutoConfiguration::ThreadMain(PVOID context) {
  // The context is the session part that started the thread.
  auto* self = static_cast<AutoConfiguration*>(static_cast<AutoConfigurationSession*>(context));
  self->Run();
  self->busy_ = false;
  self->safeDelete();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void AutoConfiguration::Run() {
  SessionSleep(150, &stopEvent_);
  crNul_.Restart();
  refusedCallnest_.Restart();
  refusedHubward_.Restart();
  received_.Clear();
  loginAnswers_ = passwordAnswers_ = 0;
  lastAnswer_ = 0;
  endRequested_ = false;
  FreePatterns();
  LoadAuthenticationPatterns();
  Post(NOTIFY_AC_STARTED);
  if (!stopRequested_ && BuildStack()) {
    LockMutexObject(mutex_);
    loop_ = false;
    if (!stopRequested_) {
      current_ = &connection;
      connection.Enter();
      timerTable->SetTimer(this, &stateTimer_, 0, kStateCookie);
    }
    UnlockMutexObject(mutex_);
    for (;;) {
      LockMutexObject(mutex_);
      bool running = current_ != nullptr;
      loop_ = true;
      UnlockMutexObject(mutex_);
      if (!running) break;
      timerTable->Wait();
      LockMutexObject(mutex_);
      while (current_ != nullptr && timerTable->NextDue() == 0) timerTable->FireDue();
      UnlockMutexObject(mutex_);
    }
    FreePatterns();
    timerTable->CancelTimer(&stateTimer_);
  }
  Post(kSessionEnded);
  TearDownStack();
  SecureWipe(password_, sizeof password_);
  // After closing a live connection the thread stays a while, so that the
  // close reaches the server before the session is gone.
  if (disconnect.Linger() != 0) SessionSleep(disconnect.Linger());
}

bool AutoConfiguration::BuildStack() {
  monitor_ = new MonitorTelnet(this, &searchFactory_, timerTable, &mutex_, this);
  if (monitor_ == nullptr) {
    Post(NOTIFY_AC_NO_MEMORY, kMonitorSize);
    return false;
  }
  environ_ = new NewEnvironOption(monitor_);
  if (environ_ == nullptr) {
    Post(NOTIFY_AC_NO_MEMORY, kEnvironSize);
    return false;
  }
  auto* search = dynamic_cast<HostSearchPipe*>(monitor_->Lower());
  if (search != nullptr) {
    SSLSecurity* security = search->GetSecurity();
    security->Reset(portName_[0] != '\0' ? portName_ : nullptr, true);
    security->SetTLSEnabled(tls_);
    security->SetProtocol(tlsProtocol_);
    search->SetSSLListener(this);
  }
  auto* proxy = search != nullptr ? dynamic_cast<ProxyPipe*>(search->Lower()) : nullptr;
  if (proxy == nullptr) {
    Post(NOTIFY_AC_CONNECT_FAILED, SOCKERR_UNSUPPORTED);
    return false;
  }
  proxy->SetNotificationSink(this);
  comPortOption_ = monitor_->RegisterOption(this, telnet::OPT_COM_PORT);
  return true;
}

void AutoConfiguration::TearDownStack() {
  LockMutexObject(mutex_);
  if (monitor_ != nullptr) {
    if (comPortOption_ != nullptr) monitor_->UnregisterOption(this, telnet::OPT_COM_PORT);
    comPortOption_ = nullptr;
    if (auto* search = dynamic_cast<HostSearchPipe*>(monitor_->Lower())) {
      search->SetSSLListener(nullptr);
      if (auto* proxy = dynamic_cast<ProxyPipe*>(search->Lower())) proxy->SetNotificationSink(nullptr);
    }
  }
  delete environ_;
  environ_ = nullptr;
  delete monitor_;
  monitor_ = nullptr;
  UnlockMutexObject(mutex_);
}

// ---- the state engine ----------------------------------------------------------------------

ULONG AutoConfiguration::timeoutExpired(TimerSlot*, ULONG cookie) {
  if (cookie != kStateCookie) return 0;
  LockMutexObject(mutex_);
  loop_ = false;
  if (current_ != nullptr) {
    ULONG r = current_->Execute();
    if (r < 1) {
      if (State* ending = current_) {
        current_ = nullptr;
        ending->Exit();
      }
    } else if (current_ != nullptr) {
      timerTable->SetTimer(this, &stateTimer_, r, kStateCookie);
    }
  }
  loop_ = true;
  UnlockMutexObject(mutex_);
  return 0;
}

ULONG AutoConfiguration::stateChange(State* next) {
  LockMutexObject(mutex_);
  if (State* old = current_) {
    current_ = nullptr;
    old->Exit();
  }
  current_ = next;
  if (next != nullptr) next->Enter();
  ULONG result = 1;
  if (!loop_) {
    // Inside a state's run: the new state runs at once.
    result = next != nullptr && current_ == next ? next->Execute() : 0;
  } else {
    if (next != nullptr) timerTable->SetTimer(this, &stateTimer_, 0, kStateCookie);
    WakeTimerThread(this);
  }
  UnlockMutexObject(mutex_);
  return result;
}

bool AutoConfiguration::TelnetFound() const {
  return monitor_ != nullptr && monitor_->Decided() && !monitor_->IsTransparent();
}

bool AutoConfiguration::ComPortOptionEnabled() const {
  return comPortOption_ != nullptr && (comPortOption_->him.state == 1 || comPortOption_->us.state == 1);
}

bool AutoConfiguration::CredentialUnasked() const {
  return (password_[0] != '\0' && passwordAnswers_ == 0) || (user_[0] != '\0' && loginAnswers_ == 0);
}

void AutoConfiguration::write(const void* bytes, ULONG length) {
  if (monitor_ == nullptr) return;
  int r = monitor_->Send(bytes, static_cast<USHORT>(length));
  if (r < 0) {
    Post(NOTIFY_AC_SEND_FAILED, monitor_->GetLastError());
    return;
  }
  char text[kRecordChunk + 1];
  ULONG n = length < kRecordChunk ? length : kRecordChunk;
  std::memcpy(text, bytes, n);
  text[n] = '\0';
  Post(NOTIFY_AC_SENT, static_cast<LONG>(length), text);
  monitor_->ReceiveNotify(true, true);
}

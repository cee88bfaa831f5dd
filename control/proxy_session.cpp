#include "control/proxy_session.h"

#include "control/session_holder.h"
#include "core/registry_settings.h"
#include "core/secure_wipe.h"

ProxySession::ProxySession(NotificationSink* sink, SocketFactory* socketFactory)
    : AutoConfigurationSession(sink), connection_(socketFactory), runner_(this, this) {
  KeInitializeEvent(&stopEvent_, NotificationEvent, FALSE);
  KeInitializeEvent(&finished_, NotificationEvent, FALSE);
  runner_.Attach(connection_.Table(), connection_.Mutex());
}

ProxySession::~ProxySession() {
  SecureWipe(password_, sizeof password_);
}

void ProxySession::CopyField(char* out, const UCHAR* field, SIZE_T size) {
  SIZE_T i = 0;
  for (; i + 1 < size && field[i] != '\0'; ++i) out[i] = static_cast<char>(field[i]);
  out[i] = '\0';
}

USHORT ProxySession::TestPort(USHORT requested) {
  if (requested != 0) return requested;
  ULONG port = 80;
  ReadGlobalDword("ProxyTestHostPort", &port, 80);
  return port == 0 || port > 0xFFFE ? 80 : static_cast<USHORT>(port);
}

void ProxySession::notify(const Notification* n) {
  const ULONG family = ULONG(n->code) >> 16 & 31;
  const ULONG number = ULONG(n->code) & 0x7FFF;
  const ULONG bit = 1u << family;
  if (number == 1 || n->code == NOTIFY_PROXY_NONE) {
    endedFamilies_ &= ~bit;  // a new report of the family
  } else if (endedFamilies_ & bit) {
    return;
  }
  if (number == 0x7FFF) endedFamilies_ |= bit;
  Post(n);
}

bool ProxySession::Launch(ProxyTestStep* first) {
  first_ = first;
  endedFamilies_ = 0;
  stopRequested_ = false;
  KeResetEvent(&stopEvent_);
  KeResetEvent(&finished_);
  busy_ = true;
  if (!LaunchThread(&ThreadMain)) {
    busy_ = false;
    return false;
  }
  return true;
}

void ProxySession::ThreadMain(PVOID context) {
  auto* self = static_cast<ProxySession*>(static_cast<AutoConfigurationSession*>(context));
  self->Run();
  KeSetEvent(&self->finished_, 0, FALSE);
  self->busy_ = false;
  self->safeDelete();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void ProxySession::Run() {
  SessionSleep(150, &stopEvent_);
  Post(NOTIFY_SESSION_STARTED);
  if (!stopRequested_) {
    if (!connection_.open(&runner_)) {
      Post(NOTIFY_SESSION_NO_MEMORY);
    } else if (connection_.Tls() == nullptr || connection_.Proxy() == nullptr) {
      Post(NOTIFY_SESSION_NO_PIPE, SOCKERR_UNSUPPORTED);
    } else {
      connection_.Proxy()->SetNotificationSink(this);
      MutexHolder mutex = *connection_.Mutex();
      TimerTable* table = connection_.Table();
      LockMutexObject(mutex);
      if (!stopRequested_) runner_.setStep(first_);
      UnlockMutexObject(mutex);
      for (;;) {
        LockMutexObject(mutex);
        bool running = runner_.Running();
        UnlockMutexObject(mutex);
        if (!running) break;
        table->Wait();
        LockMutexObject(mutex);
        while (runner_.Running() && table->NextDue() == 0) table->FireDue();
        UnlockMutexObject(mutex);
      }
      LockMutexObject(mutex);
      if (connection_.Top() != nullptr) connection_.Top()->Close();
      connection_.Proxy()->SetNotificationSink(nullptr);
      UnlockMutexObject(mutex);
    }
    runner_.CancelTimers();
  }
  connection_.close();
  Post(kSessionEnded);
}

void ProxySession::stop() {
  stopRequested_ = true;
  KeSetEvent(&stopEvent_, 0, FALSE);
  // Each round ends the current step; the thread then leaves its loop.
  for (int round = 0; round < 10 && busy_; ++round) {
    LockMutexObject(*connection_.Mutex());
    if (runner_.Running()) runner_.setStep(nullptr);
    UnlockMutexObject(*connection_.Mutex());
    LARGE_INTEGER timeout;
    timeout.QuadPart = -250LL * 10000;
    if (KeWaitForSingleObject(&finished_, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) break;
  }
}

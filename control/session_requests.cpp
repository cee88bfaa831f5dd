#include "control/session_requests.h"

#include <cstring>

#include "control/caller_rights.h"
#include "control/control_requests.h"
#include "core/secure_wipe.h"

namespace {
ULONG Get32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}

// The type-0 record's fields that the control device looks at.
constexpr ULONG kCredentialsModeAt = 28;
constexpr ULONG kPortNameAt = 162;
constexpr ULONG kPortNameSize = 64;
// The password fields of the three start records.
constexpr ULONG kPasswordAt = 98, kTextFieldSize = 64;
constexpr ULONG kDetectPasswordAt = 280, kTestPasswordAt = 556, kProxyTextSize = 256;
}  // namespace

bool ValidSessionPortName(const UCHAR* field) {
  if (field[0] == '\0') return true;
  if (std::memcmp(field, "COM", 3) != 0) return false;
  ULONG i = 3;
  while (i < kPortNameSize && field[i] >= '0' && field[i] <= '9') ++i;
  return i > 3 && i <= 7 && i < kPortNameSize && field[i] == '\0';
}

SessionRequests::SessionRequests(AutoConfigurationSessionFactory* server, AutoConfigurationSessionFactory* proxyDetect,
                                 AutoConfigurationSessionFactory* proxyTest) {
  factories_[SESSION_SERVER] = server;
  factories_[SESSION_PROXYDETECT] = proxyDetect;
  factories_[SESSION_PROXYTEST] = proxyTest;
  CreateMutexObject(mutex_);
  SessionsBegin();
}

SessionRequests::~SessionRequests() {
  while (AutoConfigurationSessionHolder* holder = TakeFirst(nullptr, true)) StopAndDelete(holder);
  SessionsUnloadAndJoin();
  DestroyMutexObject(mutex_);
}

ULONG SessionRequests::Count() {
  LockMutexObject(mutex_);
  ULONG n = 0;
  for (ListNode* p = sessions_.Next(); p != &sessions_; p = p->Next()) ++n;
  UnlockMutexObject(mutex_);
  return n;
}

AutoConfigurationSessionHolder* SessionRequests::TakeFirst(PVOID file, bool anyFile) {
  LockMutexObject(mutex_);
  AutoConfigurationSessionHolder* found = nullptr;
  for (ListNode* p = sessions_.Next(); p != &sessions_; p = p->Next()) {
    auto* holder = static_cast<AutoConfigurationSessionHolder*>(p);
    if (anyFile || holder->IsOwner(file)) {
      found = holder;
      found->Unlink();
      break;
    }
  }
  UnlockMutexObject(mutex_);
  return found;
}

void SessionRequests::StopAndDelete(AutoConfigurationSessionHolder* holder) {
  if (holder->Session() != nullptr) holder->Session()->stop();
  delete holder;
}

NTSTATUS SessionRequests::Start(PIRP irp, UCHAR* b, PVOID file) {
  const ULONG type = Get32(b + 8);
  AutoConfigurationSessionFactory* factory = type < 4 ? factories_[type] : nullptr;
  if (type != SESSION_SERVER && type != SESSION_PROXYDETECT && type != SESSION_PROXYTEST)
    return STATUS_INVALID_PARAMETER;
  if (type == SESSION_SERVER) {
    // The port name becomes a registry key name.
    if (!ValidSessionPortName(b + kPortNameAt)) return STATUS_INVALID_PARAMETER;
    // Remembered credentials would be typed to a host of the caller's choice.
    ULONG mode = Get32(b + kCredentialsModeAt);
    if (mode == 1 || mode == 2) {
      NTSTATUS rights = RequireAdministrator(irp);
      if (!NT_SUCCESS(rights)) return rights;
    }
  }
  ULONG64 event;
  std::memcpy(&event, b + 16, 8);
  auto* holder = new AutoConfigurationSessionHolder(factory, file, reinterpret_cast<HANDLE>(event));
  if (holder == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  AutoConfigurationSession* session = holder->Session();
  if (session == nullptr) {
    delete holder;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  LockMutexObject(mutex_);
  holder->InsertAfter(&sessions_);
  UnlockMutexObject(mutex_);
  bool started = session->start(b);
  // The session keeps its own copy: the clear password goes no further.
  if (type == SESSION_SERVER) SecureWipe(b + kPasswordAt, kTextFieldSize);
  if (type == SESSION_PROXYDETECT) SecureWipe(b + kDetectPasswordAt, kProxyTextSize);
  if (type == SESSION_PROXYTEST) SecureWipe(b + kTestPasswordAt, kProxyTextSize);
  if (!started) {
    LockMutexObject(mutex_);
    holder->Unlink();
    UnlockMutexObject(mutex_);
    delete holder;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS SessionRequests::Handle(PIRP irp) {
  auto* b = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  PVOID file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  const ULONG op = Get32(b + 4);
  if (op == AUTOCONFIG_START) return Start(irp, b, file);
  if (op == AUTOCONFIG_STOP) {
    AutoConfigurationSessionHolder* holder = TakeFirst(file, false);
    if (holder == nullptr) return STATUS_INVALID_PARAMETER;
    StopAndDelete(holder);
    return STATUS_SUCCESS;
  }
  if (op == AUTOCONFIG_GETNOTIFICATION) {
    // The holder stays listed while it is read: a STOP of the same file
    // waits for the list mutex.
    LockMutexObject(mutex_);
    AutoConfigurationSessionHolder* found = nullptr;
    for (ListNode* p = sessions_.Next(); p != &sessions_ && found == nullptr; p = p->Next())
      if (static_cast<AutoConfigurationSessionHolder*>(p)->IsOwner(file))
        found = static_cast<AutoConfigurationSessionHolder*>(p);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (found != nullptr) {
      Notification n;
      bool got = found->GetNotification(&n);
      if (got) std::memcpy(b + 24, &n, sizeof(n));
      b[224] = got ? 1 : 0;
      status = STATUS_SUCCESS;
    }
    UnlockMutexObject(mutex_);
    return status;
  }
  return STATUS_INVALID_PARAMETER;
}

void SessionRequests::FileCleanedUp(PVOID file) {
  while (AutoConfigurationSessionHolder* holder = TakeFirst(file, false)) StopAndDelete(holder);
}

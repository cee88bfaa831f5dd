#include "control/session_requests.h"

#include <cstring>

#include <cstdio>

#include "control/caller_rights.h"
#include "control/control_requests.h"
#include "control/refusal_log.h"
#include "core/kernel_utils.h"
#include "core/secure_wipe.h"
#include "platform/io/descriptor_reserve.h"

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
  places_ = SessionPlaces::Create();
  SessionsBegin();
}

SessionRequests::~SessionRequests() {
  for (bool found = true; found;)
    if (AutoConfigurationSessionHolder* holder = TakeFirst(nullptr, true, &found)) StopAndDelete(holder);
  SessionsUnloadAndJoin();
  if (places_ != nullptr) places_->Release();
  DestroyMutexObject(mutex_);
}

ULONG SessionRequests::Live() { return places_ != nullptr ? places_->Held() : 0; }

ULONG SessionRequests::Count() {
  LockMutexObject(mutex_);
  ULONG n = 0;
  for (ListNode* p = sessions_.Next(); p != &sessions_; p = p->Next()) ++n;
  UnlockMutexObject(mutex_);
  return n;
}

AutoConfigurationSessionHolder* SessionRequests::TakeFirst(PVOID file, bool anyFile, bool* found) {
  LockMutexObject(mutex_);
  AutoConfigurationSessionHolder* taken = nullptr;
  *found = false;
  for (ListNode* p = sessions_.Next(); p != &sessions_; p = p->Next()) {
    auto* holder = static_cast<AutoConfigurationSessionHolder*>(p);
    if (anyFile || holder->IsOwner(file)) {
      *found = true;
      holder->Unlink();
      if (holder->Starting())
        holder->MarkTakenWhileStarting();
      else
        taken = holder;
      break;
    }
  }
  UnlockMutexObject(mutex_);
  return taken;
}

NTSTATUS SessionRequests::RoomFor(PVOID file, const char* user, bool administrator, char* why, SIZE_T whySize) {
  if (places_ == nullptr) {
    std::snprintf(why, whySize, "session refused: no memory");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG listed = 0, handle = 0;
  for (ListNode* p = sessions_.Next(); p != &sessions_; p = p->Next()) {
    auto* holder = static_cast<AutoConfigurationSessionHolder*>(p);
    if (std::strcmp(holder->User(), user) == 0) ++listed;
    if (holder->IsOwner(file)) ++handle;
  }
  // Stopped sessions still closing their connections count as running.
  const ULONG all = places_->Held(), mine = places_->HeldBy(user);
  char ending[64] = "";
  if (mine > listed)
    std::snprintf(ending, sizeof ending, " (%u of them ending)",
                  static_cast<unsigned>(mine - listed));
  if (handle >= kSessionsPerHandle) {
    std::snprintf(why, whySize, "session refused: %s runs %u on one handle, the most per handle", user,
                  static_cast<unsigned>(handle));
    return STATUS_QUOTA_EXCEEDED;
  }
  if (mine >= kSessionsPerUser) {
    std::snprintf(why, whySize, "session refused: %s runs %u, the most one user may%s", user,
                  static_cast<unsigned>(mine), ending);
    return STATUS_QUOTA_EXCEEDED;
  }
  const ULONG limit = administrator ? kSessionsInAll : kSessionsInAll - kSessionsKeptForAdministrators;
  if (all >= limit) {
    std::snprintf(why, whySize, "session refused: %s: %u run, the most %s", user, static_cast<unsigned>(all),
                  administrator ? "in all" : "for non-administrators");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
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
  char user[AutoConfigurationSessionHolder::kUserSize];
  if (!CallerUserSidText(user, sizeof user)) return STATUS_ACCESS_DENIED;
  // The session's connections are the host's descriptors: none for users'
  // sessions out of those kept for the host and its administrators.
  if (!platform::io::RequestMayOpenSocket(type == SESSION_SERVER ? "an auto-configuration session"
                                          : type == SESSION_PROXYDETECT ? "a proxy detection session"
                                                                        : "a proxy test session"))
    return STATUS_TOO_MANY_OPENED_FILES;
  const bool administrator = CallerIsAdministrator(irp);
  ULONG64 event;
  std::memcpy(&event, b + 16, 8);
  auto* holder = new AutoConfigurationSessionHolder(factory, file, reinterpret_cast<HANDLE>(event));
  if (holder == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  AutoConfigurationSession* session = holder->Session();
  if (session == nullptr) {
    delete holder;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  holder->SetUser(user);
  // Listed while it starts, so that the session's first records can be
  // fetched and it counts against the caps; a STOP or clean-up that comes
  // meanwhile only takes it off the list, and the rest is done here once
  // start() has returned.
  char why[AutoConfigurationSessionHolder::kUserSize + 128];
  LockMutexObject(mutex_);
  NTSTATUS room = RoomFor(file, user, administrator, why, sizeof why);
  SessionPlace* place = NT_SUCCESS(room) ? places_->Take(user) : nullptr;
  if (NT_SUCCESS(room) && place == nullptr) {
    std::snprintf(why, sizeof why, "session refused: no memory");
    room = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(room)) {
    session->HoldPlace(place);
    holder->SetStarting(true);
    holder->InsertAfter(&sessions_);
  }
  UnlockMutexObject(mutex_);
  if (!NT_SUCCESS(room)) {
    delete holder;
    LogRefusal(IoGetCurrentIrpStackLocation(irp)->DeviceObject, room, IRP_MJ_DEVICE_CONTROL, CTLIOCTL_AUTOCONFIG, why);
    return room;
  }
  bool started = session->start(b);
  // The session keeps its own copy: the clear password goes no further.
  if (type == SESSION_SERVER) SecureWipe(b + kPasswordAt, kTextFieldSize);
  if (type == SESSION_PROXYDETECT) SecureWipe(b + kDetectPasswordAt, kProxyTextSize);
  if (type == SESSION_PROXYTEST) SecureWipe(b + kTestPasswordAt, kProxyTextSize);
  LockMutexObject(mutex_);
  holder->SetStarting(false);
  const bool taken = holder->TakenWhileStarting();
  if (!started && !taken) holder->Unlink();
  UnlockMutexObject(mutex_);
  if (started && taken) StopAndDelete(holder);
  if (!started) delete holder;
  return started ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS SessionRequests::Handle(PIRP irp) {
  auto* b = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  PVOID file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  const ULONG op = Get32(b + 4);
  if (op == AUTOCONFIG_START) return Start(irp, b, file);
  if (op == AUTOCONFIG_STOP) {
    bool found = false;
    AutoConfigurationSessionHolder* holder = TakeFirst(file, false, &found);
    if (!found) return STATUS_INVALID_PARAMETER;
    if (holder != nullptr) StopAndDelete(holder);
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
      if (got)
        std::memcpy(b + 24, &n, sizeof(n));
      else
        std::memset(b + 24, 0, sizeof(n));
      b[224] = got ? 1 : 0;
      status = STATUS_SUCCESS;
    }
    UnlockMutexObject(mutex_);
    return status;
  }
  return STATUS_INVALID_PARAMETER;
}

void SessionRequests::FileCleanedUp(PVOID file) {
  for (bool found = true; found;)
    if (AutoConfigurationSessionHolder* holder = TakeFirst(file, false, &found)) StopAndDelete(holder);
}

// Places counted by file and by user, refused past their limits.
#include "control/client_quota.h"

#include <cstdio>
#include <cstring>

#include "platform/ke/pool.h"

namespace {
// Keeps one list entry per file with its user and count, plus a running total. Take checks the
// limits and adds a place in one hold of the mutex, so two callers cannot both get the last one.
// Give and GiveAll reverse it, and a file's entry goes with its last place. Throughout, all_
// equals the sum of the entries' counts.
constexpr ULONG kTag = PoolTag("CsQu");
}  // namespace

void* ClientQuota::Places::operator new(SIZE_T bytes) noexcept {
  return ExAllocatePoolWithTag(PagedPool, bytes, kTag);
}
void ClientQuota::Places::operator delete(void* p) noexcept {
  if (p) ExFreePoolWithTag(p, kTag);
}

ClientQuota::ClientQuota(const char* what, ClientQuotaLimits limits) : what_(what), limits_(limits) {
  CreateMutexObject(mutex_);
}

// Deleting an entry unlinks it, so Next() yields a new one each time until the list is empty.
ClientQuota::~ClientQuota() {
  while (!files_.IsAlone()) delete static_cast<Places*>(files_.Next());
  DestroyMutexObject(mutex_);
}

// Under the mutex.
ClientQuota::Places* ClientQuota::Find(PVOID file) {
  for (ListNode* n = files_.Next(); n != &files_; n = n->Next())
    if (static_cast<Places*>(n)->file == file) return static_cast<Places*>(n);
  return nullptr;
}

// Limits are tested in the order handle, user, total, and the first one reached supplies the
// reason. On success why is not written.
NTSTATUS ClientQuota::Take(PVOID file, const char* user, bool administrator, char* why, SIZE_T whySize) {
  LockMutexObject(mutex_);
  Places* own = nullptr;
  ULONG mine = 0;
  for (ListNode* n = files_.Next(); n != &files_; n = n->Next()) {
    auto* p = static_cast<Places*>(n);
    if (p->file == file) own = p;
    // A user's places are summed over all files, so opening more handles does not raise the user's
    // limit.
    if (std::strcmp(p->user, user) == 0) mine += p->count;
  }
  const ULONG onHandle = own ? own->count : 0;
  // With inAll 10 and 2 kept, others are refused once 8 are held, while an administrator can go on
  // to 10. The kept number must not exceed inAll, or the unsigned subtraction wraps.
  const ULONG allowed = administrator ? limits_.inAll : limits_.inAll - limits_.keptForAdministrators;
  NTSTATUS status = STATUS_SUCCESS;
  if (limits_.perHandle != 0 && onHandle >= limits_.perHandle) {
    std::snprintf(why, whySize, "%s refused: %s holds %u on one handle, the most per handle", what_, user,
                  static_cast<unsigned>(onHandle));
    status = STATUS_QUOTA_EXCEEDED;
  } else if (mine >= limits_.perUser) {
    std::snprintf(why, whySize, "%s refused: %s holds %u, the most one user may", what_, user,
                  static_cast<unsigned>(mine));
    status = STATUS_QUOTA_EXCEEDED;
  } else if (all_ >= allowed) {
    std::snprintf(why, whySize, "%s refused: %s: %u held, the most %s", what_, user, static_cast<unsigned>(all_),
                  administrator ? "in all" : "for non-administrators");
    // Allocated only after every limit has passed, so a refusal leaves no empty entry behind. If
    // memory runs out, own stays null and is caught below.
    status = STATUS_QUOTA_EXCEEDED;
  } else if (own == nullptr && (own = new Places) != nullptr) {
    own->file = file;
    std::snprintf(own->user, sizeof own->user, "%s", user);
    own->InsertAfter(&files_);
  }
  if (NT_SUCCESS(status) && own == nullptr) {
    std::snprintf(why, whySize, "%s refused: no memory", what_);
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (NT_SUCCESS(status)) {
    ++own->count;
    ++all_;
  }
  UnlockMutexObject(mutex_);
  return status;
}

void ClientQuota::Give(PVOID file) {
  LockMutexObject(mutex_);
  Places* p = Find(file);
  if (p != nullptr) {
    --all_;
    if (--p->count == 0) delete p;  // unlinks
  }
  UnlockMutexObject(mutex_);
}

void ClientQuota::GiveAll(PVOID file) {
  LockMutexObject(mutex_);
  if (Places* p = Find(file)) {
    // The count must be subtracted while the entry still exists.
    all_ -= p->count;
    delete p;
  }
  UnlockMutexObject(mutex_);
}

ULONG ClientQuota::HeldOn(PVOID file) {
  LockMutexObject(mutex_);
  Places* p = Find(file);
  const ULONG n = p ? p->count : 0;
  UnlockMutexObject(mutex_);
  return n;
}

ULONG ClientQuota::HeldBy(const char* user) {
  LockMutexObject(mutex_);
  ULONG n = 0;
  for (ListNode* p = files_.Next(); p != &files_; p = p->Next())
    if (std::strcmp(static_cast<Places*>(p)->user, user) == 0) n += static_cast<Places*>(p)->count;
  UnlockMutexObject(mutex_);
  return n;
}

// The number may be outdated once the mutex is released, so it suits reporting; the decision to
// grant a place belongs in Take.
ULONG ClientQuota::Held() {
  LockMutexObject(mutex_);
  const ULONG n = all_;
  UnlockMutexObject(mutex_);
  return n;
}

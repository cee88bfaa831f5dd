// Places counted by file and by user, refused past their limits.
#include "control/client_quota.h"

#include <cstdio>
#include <cstring>

ClientQuota::ClientQuota(const char* what, ClientQuotaLimits limits) : what_(what), limits_(limits) {
  CreateMutexObject(mutex_);
}

ClientQuota::~ClientQuota() { DestroyMutexObject(mutex_); }

NTSTATUS ClientQuota::Take(PVOID file, const char* user, bool administrator, char* why, SIZE_T whySize) {
  LockMutexObject(mutex_);
  Places* own = nullptr;
  ULONG mine = 0;
  for (Places& p : files_) {
    if (p.file == file) own = &p;
    if (std::strcmp(p.user, user) == 0) mine += p.count;
  }
  const ULONG onHandle = own ? own->count : 0;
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
    status = STATUS_QUOTA_EXCEEDED;
  } else {
    if (own == nullptr) {
      Places p{file, 0, {}};
      std::snprintf(p.user, sizeof p.user, "%s", user);
      files_.push_back(p);
      own = &files_.back();
    }
    ++own->count;
    ++all_;
  }
  UnlockMutexObject(mutex_);
  return status;
}

void ClientQuota::Give(PVOID file) {
  LockMutexObject(mutex_);
  for (SIZE_T i = 0; i < files_.size(); ++i) {
    if (files_[i].file != file) continue;
    --all_;
    if (--files_[i].count == 0) {
      files_[i] = files_.back();
      files_.pop_back();
    }
    break;
  }
  UnlockMutexObject(mutex_);
}

void ClientQuota::GiveAll(PVOID file) {
  LockMutexObject(mutex_);
  for (SIZE_T i = 0; i < files_.size(); ++i) {
    if (files_[i].file != file) continue;
    all_ -= files_[i].count;
    files_[i] = files_.back();
    files_.pop_back();
    break;  // a file has one entry
  }
  UnlockMutexObject(mutex_);
}

ULONG ClientQuota::HeldOn(PVOID file) {
  LockMutexObject(mutex_);
  ULONG n = 0;
  for (const Places& p : files_)
    if (p.file == file) n = p.count;
  UnlockMutexObject(mutex_);
  return n;
}

ULONG ClientQuota::HeldBy(const char* user) {
  LockMutexObject(mutex_);
  ULONG n = 0;
  for (const Places& p : files_)
    if (std::strcmp(p.user, user) == 0) n += p.count;
  UnlockMutexObject(mutex_);
  return n;
}

ULONG ClientQuota::Held() {
  LockMutexObject(mutex_);
  const ULONG n = all_;
  UnlockMutexObject(mutex_);
  return n;
}

// What one kind of object that clients make through the control device
// (handles, status clients, trace readers) may number: on one handle (file
// object), for one user, and in all, of which the last few places are kept
// for administrators, so that users who fill theirs do not lock the host's
// administrators out. A place is taken before the object is made and given
// back when it goes; a file's places all go at its clean-up and close.
// PASSIVE_LEVEL; the places are guarded by the quota's own mutex.
#pragma once

#include "core/list_node.h"
#include "core/sync.h"
#include "platform/ke/ntdef.h"

struct ClientQuotaLimits {
  ULONG perHandle;  // 0: no limit of its own (one handle holds one place)
  ULONG perUser;
  ULONG inAll;
  ULONG keptForAdministrators;
};

class ClientQuota {
 public:
  // `what` names the object in refusals ("status client").
  ClientQuota(const char* what, ClientQuotaLimits limits);
  ~ClientQuota();
  ClientQuota(const ClientQuota&) = delete;
  ClientQuota& operator=(const ClientQuota&) = delete;

  // One place for the file, charged to `user` (the caller's SID as text):
  // STATUS_SUCCESS, or STATUS_QUOTA_EXCEEDED with the reason in `why`.
  NTSTATUS Take(PVOID file, const char* user, bool administrator, char* why, SIZE_T whySize);
  // One place of the file back; nothing when it holds none.
  void Give(PVOID file);
  // Every place of the file back.
  void GiveAll(PVOID file);

  ULONG HeldOn(PVOID file);
  ULONG HeldBy(const char* user);
  ULONG Held();
  const ClientQuotaLimits& Limits() const { return limits_; }

  static constexpr SIZE_T kUserSize = 192;

 private:
  // The places of one file (pool memory, as the driver's own objects).
  struct Places : ListNode {
    PVOID file = nullptr;
    ULONG count = 0;
    char user[kUserSize] = {};
    static void* operator new(SIZE_T bytes) noexcept;
    static void operator delete(void* p) noexcept;
  };
  Places* Find(PVOID file);
  const char* what_;
  ClientQuotaLimits limits_;
  ListNode files_;  // one entry per file that holds places
  ULONG all_ = 0;
  MutexHolder mutex_ = nullptr;
};

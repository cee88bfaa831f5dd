// The places that sessions hold in their users' caps. A session holds its
// place from its start until the session itself is gone: after its tool
// stopped it or closed its handle, its thread still closes its connection,
// and it counts until then, so that a tool that starts and stops sessions
// at will cannot make the host hold more connections than the caps allow.
//
// The set is shared by the control device's session list and the places it
// handed out, and goes when the list has let go of it and the last place
// came back (a session may outlive the list at unload). PASSIVE_LEVEL; the
// set's own mutex guards it, and nests inside the session list's.
#pragma once

#include "core/list_node.h"
#include "core/sync.h"
#include "platform/ke/ntdef.h"

class SessionPlaces;

// One session's place, charged to the user who started it.
class SessionPlace : public ListNode {
 public:
  static constexpr SIZE_T kUserSize = 192;
  const char* User() const { return user_; }

 private:
  friend class SessionPlaces;
  SessionPlace() = default;
  ~SessionPlace() override = default;
  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;
  SessionPlaces* places_ = nullptr;
  char user_[kUserSize] = {};
};

class SessionPlaces {
 public:
  // A new set, held by the caller; null without memory.
  static SessionPlaces* Create();
  // The caller lets go; the set goes with its last place.
  void Release();

  // A place for `user` (the SID as text), or null without memory.
  SessionPlace* Take(const char* user);
  // The place back; nothing for null.
  static void Give(SessionPlace* place);

  ULONG HeldBy(const char* user);
  ULONG Held();

 private:
  SessionPlaces() = default;
  ~SessionPlaces() = default;
  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;
  // Frees the set once it is let go and empty; called with the mutex held,
  // which it releases.
  static void UnlockAndMaybeFree(SessionPlaces* places);

  ListNode places_;
  MutexHolder mutex_ = nullptr;
  bool released_ = false;
};

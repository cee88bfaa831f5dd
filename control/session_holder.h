// The holder of one session that a tool started: it belongs to the tool's
// file object, is listed in the control device's session list, receives
// every record the session posts, keeps them for the tool to fetch and sets
// the tool's event each time one is queued.
//
// The queue has 32 slots of which one always stays empty: 31 records. The
// last of them is kept for the record that ends the session (0x7fff), so a
// tool that fetches slowly still learns that the session ended: other
// records are dropped once 30 are waiting.
#pragma once

#include "chain/notification.h"
#include "control/autoconfig_session.h"
#include "core/list_node.h"
#include "core/sync.h"

constexpr LONG kSessionEnded = 0x7fff;

class AutoConfigurationSessionHolder : public ListNode, public NotificationSink {
 public:
  static constexpr ULONG kSlots = 32;
  static constexpr ULONG kCapacity = kSlots - 1;
  static constexpr ULONG kOrdinaryCapacity = kCapacity - 1;

  // On the requesting thread: the event handle is referenced for that
  // caller (UserMode, EVENT_MODIFY_STATE); a handle that is not such an
  // event leaves the holder without one. The session is the factory's.
  AutoConfigurationSessionHolder(AutoConfigurationSessionFactory* factory, PVOID owner, HANDLE event);
  // Detaches the session and drops the holder's reference.
  ~AutoConfigurationSessionHolder() override;

  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // On the session's thread.
  void notify(const Notification* notification) override;
  // On the tool's thread: the oldest record into *out; false when none waits.
  bool GetNotification(Notification* out);

  bool IsOwner(PVOID file) const { return owner_ == file; }
  // Under the session list's mutex: whether START is still inside the
  // session's start(), and whether a STOP or a clean-up took the holder off
  // the list meanwhile (START then stops and deletes it).
  bool Starting() const { return starting_; }
  void SetStarting(bool starting) { starting_ = starting; }
  bool TakenWhileStarting() const { return takenWhileStarting_; }
  void MarkTakenWhileStarting() { takenWhileStarting_ = true; }
  // The user who started the session (the SID as text), set before it is
  // listed; what the sessions of each user are counted by.
  static constexpr SIZE_T kUserSize = 192;
  void SetUser(const char* user);
  const char* User() const { return user_; }
  AutoConfigurationSession* Session() const { return session_; }
  bool HasEvent() const { return event_ != nullptr; }

 private:
  Notification fifo_[kSlots] = {};
  ULONG read_ = 0;
  ULONG write_ = 0;
  MutexHolder mutex_ = nullptr;
  PKEVENT event_ = nullptr;
  AutoConfigurationSession* session_ = nullptr;
  PVOID owner_;
  bool starting_ = false;
  bool takenWhileStarting_ = false;
  char user_[kUserSize] = {};
};

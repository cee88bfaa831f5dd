// Millisecond timers run by one thread. Every timed action is a call of
// TimerClient::timeoutExpired made by the thread that runs the client's
// TimerTable; the table holds 31 timers, and a timer's handle is the address
// of its slot. Deadlines are GetTickMs values compared wrap-safely.
#pragma once

#include <atomic>

#include "core/sync.h"
#include "core/tick.h"

class TimerClient;

// One timer of a TimerTable; its address is the timer handle.
struct TimerSlot {
  static constexpr ULONG kFree = 0xFFFFFFFFu;

  ULONG deadline = kFree;  // kFree: the slot is free
  TimerClient* owner = nullptr;
  ULONG cookie = 0;
  // Set while the slot's callback runs: the slot is then neither allocated,
  // released nor fired.
  UCHAR inCallback = 0;
  // The owner's handle variable that was given this slot. When the slot has
  // fired and the variable still names it, the variable is cleared, so that
  // the owner never keeps a handle to a slot that another client may be given
  // next. Cancelling or re-arming the handle detaches it; an owner that
  // deletes itself from its callback does one of the two first.
  TimerSlot** holder = nullptr;

  bool IsFree() const { return deadline == kFree; }
  // Wrap-safe: a deadline up to 2^31 ms behind now is due, one further behind
  // lies in the future after a wrap. A deadline equal to now is due.
  bool IsDue(ULONG now) const;
  // Milliseconds until the deadline; 0 when free or due. now 0 reads the clock.
  ULONG Remaining(ULONG now = 0) const;
  ULONG RemainingAt(ULONG now) const;
};
using TimerHandle = TimerSlot*;

// A handle variable is written by the table (when its timer fires, and by
// SetTimer and CancelTimer) while its owner may read it on another thread:
// an owner that reads or writes it off the table's thread goes through these.
inline TimerSlot* LoadHandle(TimerSlot* const& handle) {
  return std::atomic_ref<TimerSlot*>(const_cast<TimerSlot*&>(handle)).load(std::memory_order_acquire);
}
inline void StoreHandle(TimerSlot*& handle, TimerSlot* slot) {
  std::atomic_ref<TimerSlot*>(handle).store(slot, std::memory_order_release);
}

class TimerTable {
 public:
  static constexpr ULONG kSlots = 32;
  static constexpr ULONG kUsableSlots = 31;  // the last slot always stays free

  TimerTable();
  // Drops every pending timer without calling it.
  virtual ~TimerTable();
  TimerTable(const TimerTable&) = delete;
  TimerTable& operator=(const TimerTable&) = delete;

  // Tables made with new live on the TIMR heap; null when it has no memory.
  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // Arms a timer for owner in *handle, cancelling the timer *handle held.
  // *handle is null afterwards when all slots are taken or owner is null.
  // Does not wake the table's thread (see WakeTimerThread).
  // Any thread, IRQL <= DISPATCH_LEVEL; takes the table's spin lock.
  void SetTimer(TimerClient* owner, TimerSlot** handle, ULONG delayMs, ULONG cookie);
  // Releases the slot in *handle (unless its callback is running: it is then
  // freed when the callback returns) and nulls *handle.
  // Any thread, IRQL <= DISPATCH_LEVEL; takes the table's spin lock.
  void CancelTimer(TimerSlot** handle);

  // The table's own thread only:
  // 0 when a timer is due, else ms to the nearest deadline, 0xFFFFFFFF if none.
  ULONG NextDue();
  // Calls every due timer once, with the lock released; returns how many. When
  // none was due, waits 1 ms on the table's event.
  ULONG FireDue();
  // Calls every due timer once, as FireDue, and returns what NextDue returns
  // afterwards, from the same hold of the lock. Never waits: a slot whose
  // callback runs on another thread counts as not armed. While its callbacks
  // run, Wake leaves the event alone: the caller looks at everything that a
  // wake-up may be for (the slots, and its own state) after this returns and
  // before it sleeps.
  ULONG FireDueAndNext();
  // Sleeps until the next deadline or a wake-up; returns NextDue afterwards.
  ULONG Wait();
  // Sleeps up to ms (a NextDue result just taken) or until a wake-up.
  void Sleep(ULONG ms);

  // Ends the table thread's sleep so that it recomputes it, after a change
  // the thread looks at (a timer armed, its state). Sets the event unless
  // the thread is in the callbacks of FireDueAndNext, and will look anyway.
  // Any thread, IRQL <= DISPATCH_LEVEL.
  void Wake();
  EventObject& Event() { return event_; }
  // Counts SetTimer calls: a thread that ran work in the table thread's
  // stead compares it before and after, and wakes the thread when a timer
  // was armed meanwhile (its sleep may end too late otherwise).
  ULONG Arms() const { return arms_.load(std::memory_order_acquire); }
  // Slots below the high-water mark (one past the highest slot in use).
  ULONG HighWater() const { return static_cast<ULONG>(highWater_ - slots_); }
  const TimerSlot* Slots() const { return slots_; }

 private:
  TimerSlot* AllocateLocked(TimerClient* owner, ULONG delayMs, ULONG cookie);
  ULONG FireLocked();
  ULONG NextDueLocked(ULONG now, bool skipRunning) const;
  void ReleaseLocked(TimerSlot* slot);
  void TrimLocked();
  bool Owns(const TimerSlot* slot) const { return slot >= slots_ && slot < slots_ + kSlots; }

  TimerSlot slots_[kSlots];
  EventObject event_;
  TimerSlot* highWater_;
  SpinLock lock_;
  std::atomic<ULONG> arms_{0};
  // Set while FireDueAndNext runs callbacks (see Wake).
  std::atomic<bool> firing_{false};
};

// Base of every object that owns timers.
class TimerClient {
 public:
  explicit TimerClient(TimerTable* table = nullptr, bool ownsTable = false)
      : timerTable(table), ownsTable(ownsTable) {}
  // Called on the table's thread with the slot that is the timer's handle; the
  // result is not used.
  virtual ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) { return 0; }
  // Deletes the table when it owns it.
  virtual ~TimerClient();
  TimerClient(const TimerClient&) = delete;
  TimerClient& operator=(const TimerClient&) = delete;

  TimerTable* timerTable;  // the table of the thread that runs this client's timers
  bool ownsTable;
};

// A new table from the TIMR heap, or null when the heap has no memory.
TimerTable* NewTimerTable();

// Wakes the thread of the client's table so that it recomputes its sleep.
// Needed after SetTimer from any other thread. Any IRQL <= DISPATCH_LEVEL.
void WakeTimerThread(TimerClient* client);

// The loop of every thread that owns a table: sleeps until a deadline or a
// wake-up and fires what is due, until running is cleared. The caller then
// marks its thread ended and terminates it.
void RunTimerLoop(TimerTable& table, const std::atomic<bool>& running);
// Clears running and wakes the loop.
void StopTimerLoop(TimerTable& table, std::atomic<bool>& running);

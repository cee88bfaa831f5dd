#include "core/timer_table.h"

#include "core/global_heaps.h"

// ---- TimerSlot ------------------------------------------------------------------

bool TimerSlot::IsDue(ULONG now) const {
  ULONG d = deadline;
  if (now < d) return d - now > 0x80000000u;  // passed before the clock wrapped
  return !(d < now && now - d > 0x80000000u);  // far behind: lies ahead after a wrap
}

ULONG TimerSlot::RemainingAt(ULONG now) const {
  if (IsFree() || IsDue(now)) return 0;
  ULONG d = deadline;
  if (d < now && now - d > 0x80000000u) return 0xFFFFFFFFu - now + d;
  return d - now;
}

ULONG TimerSlot::Remaining(ULONG now) const { return RemainingAt(now == 0 ? GetTickMs() : now); }

// ---- TimerTable -----------------------------------------------------------------

void* TimerTable::operator new(SIZE_T bytes) noexcept { return HeapAllocate(timerHeap, bytes); }

void TimerTable::operator delete(void* p) noexcept { HeapFree(timerHeap, p); }

TimerTable::TimerTable() : highWater_(slots_) {}

TimerTable::~TimerTable() = default;

TimerSlot* TimerTable::AllocateLocked(TimerClient* owner, ULONG delayMs, ULONG cookie) {
  for (ULONG i = 0; i < kUsableSlots; ++i) {
    TimerSlot* s = &slots_[i];
    if (!s->IsFree() || s->inCallback) continue;
    ULONG deadline = GetTickMs() + delayMs;
    s->deadline = deadline == TimerSlot::kFree ? TimerSlot::kFree - 1 : deadline;  // never reads as free
    s->owner = owner;
    s->cookie = cookie;
    if (s >= highWater_) highWater_ = s + 1;
    return s;
  }
  return nullptr;
}

void TimerTable::ReleaseLocked(TimerSlot* slot) {
  slot->holder = nullptr;
  if (slot->inCallback) return;  // freed by FireDue when the callback returns
  slot->deadline = TimerSlot::kFree;
  slot->owner = nullptr;
  slot->cookie = 0;
  TrimLocked();
}

void TimerTable::TrimLocked() {
  while (highWater_ > slots_ && highWater_->IsFree()) --highWater_;
  if (!highWater_->IsFree()) ++highWater_;
}

// Any thread, IRQL <= DISPATCH_LEVEL; under the table's spin lock. The
// handle is read under the lock: a timer that fired meanwhile has cleared it,
// so its slot (perhaps another client's by now) is left alone.
void TimerTable::SetTimer(TimerClient* owner, TimerSlot** handle, ULONG delayMs, ULONG cookie) {
  if (handle == nullptr) return;
  lock_.Lock();
  TimerSlot* old = LoadHandle(*handle);
  TimerSlot* slot = owner != nullptr ? AllocateLocked(owner, delayMs, cookie) : nullptr;
  if (old != nullptr && Owns(old)) ReleaseLocked(old);  // a slot in its callback is left to FireDue
  if (slot != nullptr) slot->holder = handle;
  StoreHandle(*handle, slot);
  arms_.fetch_add(1, std::memory_order_acq_rel);
  lock_.Unlock();
}

// Any thread, IRQL <= DISPATCH_LEVEL; under the table's spin lock.
void TimerTable::CancelTimer(TimerSlot** handle) {
  if (handle == nullptr) return;
  lock_.Lock();
  TimerSlot* slot = LoadHandle(*handle);
  if (slot != nullptr && Owns(slot)) ReleaseLocked(slot);
  StoreHandle(*handle, nullptr);
  lock_.Unlock();
}

// Under the lock. A slot in its callback is due for its thread (FireDue
// waits for it) or, with skipRunning, not armed at all.
ULONG TimerTable::NextDueLocked(ULONG now, bool skipRunning) const {
  ULONG next = 0xFFFFFFFFu;
  for (const TimerSlot* s = slots_; s < highWater_; ++s) {
    if (s->IsFree() || (skipRunning && s->inCallback)) continue;
    if (s->IsDue(now)) return 0;
    ULONG r = s->RemainingAt(now);
    if (r < next) next = r;
  }
  return next;
}

// Table thread only.
ULONG TimerTable::NextDue() {
  ULONG now = GetTickMs();
  lock_.Lock();
  ULONG next = NextDueLocked(now, false);
  lock_.Unlock();
  return next;
}

// Table thread only; entered and left with the lock held, which is released
// around every callback.
ULONG TimerTable::FireLocked() {
  ULONG now = GetTickMs();
  ULONG fired = 0;
  for (TimerSlot* s = slots_; s < highWater_; ++s) {  // re-reads the mark after every callback
    if (s->IsFree() || s->inCallback || !s->IsDue(now)) continue;
    ++fired;
    s->inCallback = 1;
    TimerClient* owner = s->owner;
    ULONG cookie = s->cookie;
    lock_.Unlock();
    if (owner != nullptr) owner->timeoutExpired(s, cookie);
    lock_.Lock();
    // The owner's handle no longer names a timer of its own, unless the
    // callback re-armed or cancelled it (which detached the slot already).
    if (s->holder != nullptr && LoadHandle(*s->holder) == s) StoreHandle(*s->holder, nullptr);
    s->holder = nullptr;
    s->deadline = TimerSlot::kFree;
    s->owner = nullptr;
    s->cookie = 0;
    s->inCallback = 0;
  }
  TrimLocked();
  return fired;
}

// Table thread only; callbacks run with the table's lock released.
ULONG TimerTable::FireDue() {
  lock_.Lock();
  ULONG fired = FireLocked();
  lock_.Unlock();
  // Nothing fired: a due slot may still be finished by SetTimer on another
  // thread; do not spin on it.
  if (fired == 0) WaitForEvent(event_, 1);
  return fired;
}

// Table thread only. The clock is read again once the callbacks are done:
// the next sleep counts from then.
//
// A waker that finds firing_ set leaves the event alone. Its change comes
// before a full fence and its look at firing_; the clearing of firing_
// comes before a full fence and the look at the slots below and the
// caller's look at its state. So either the waker sees firing_ clear and
// sets the event, or this thread sees the change.
ULONG TimerTable::FireDueAndNext() {
  lock_.Lock();
  if (highWater_ != slots_) {
    firing_.store(true, std::memory_order_relaxed);
    FireLocked();
    firing_.store(false, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  ULONG next = highWater_ == slots_ ? 0xFFFFFFFFu : NextDueLocked(GetTickMs(), true);
  lock_.Unlock();
  return next;
}

// Any thread, IRQL <= DISPATCH_LEVEL (see FireDueAndNext).
void TimerTable::Wake() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!firing_.load(std::memory_order_relaxed)) event_.Set();
}

// Table thread only.
ULONG TimerTable::Wait() {
  ULONG due = NextDue();
  if (due == 0) return 0;
  WaitForEvent(event_, due);
  return NextDue();
}

void TimerTable::Sleep(ULONG ms) {
  if (ms != 0) WaitForEvent(event_, ms);
}

// ---- clients and threads ---------------------------------------------------------

TimerClient::~TimerClient() {
  if (ownsTable) delete timerTable;
}

TimerTable* NewTimerTable() { return new TimerTable; }

void WakeTimerThread(TimerClient* client) {
  if (client != nullptr && client->timerTable != nullptr) client->timerTable->Wake();
}

// One hold of the table's lock per wake-up: the pass that fires what is due
// also says how long the next sleep is.
void RunTimerLoop(TimerTable& table, const std::atomic<bool>& running) {
  while (running.load(std::memory_order_acquire)) {
    ULONG next = table.FireDueAndNext();
    if (next != 0 && running.load(std::memory_order_acquire)) table.Sleep(next);
  }
}

void StopTimerLoop(TimerTable& table, std::atomic<bool>& running) {
  running.store(false, std::memory_order_release);
  table.Event().Set();
}

// The context switch queue.
#include "core/context_switch_queue.h"

#include <new>

namespace {
// A full timer table is retried after this long.
constexpr LONGLONG kRetryMs = 5;
}  // namespace

ContextSwitchQueue::ContextSwitchQueue(ULONG capacity, TimerTable* table, Lockable* lock)
    : TimerClient(table, false),
      lock_(lock ? lock : &ownLock_),
      entries_(new (std::nothrow) Entry[capacity ? capacity : 1]),
      capacity_(entries_ ? capacity : 0) {
  KeInitializeTimer(&retryTimer_);
  KeInitializeDpc(&retryDpc_, &ContextSwitchQueue::RetryDpc, this);
}

// A retry DPC may still be running (it arms the table and wakes its thread):
// it is waited out before the pending run is cancelled and the queue goes.
ContextSwitchQueue::~ContextSwitchQueue() {
  // Destroyed by a call of its own run (on the table's thread): the run
  // returns without touching the queue again.
  lock_->Lock();
  if (destroyedInRun_ != nullptr) *destroyedInRun_ = true;
  closing_ = true;
  count_ = 0;
  bool retry = retryArmed_ || retryRunning_;
  lock_->Unlock();
  if (retry && !KeCancelTimer(&retryTimer_)) KeFlushQueuedDpcs();
  lock_->Lock();
  TimerSlot* pending = LoadHandle(handle_);
  if (pending == &placeholder_) pending = nullptr;
  StoreHandle(handle_, nullptr);
  lock_->Unlock();
  if (pending && timerTable) timerTable->CancelTimer(&pending);
  delete[] entries_;
}

// Any thread, IRQL <= DISPATCH_LEVEL; takes the queue's lock.
bool ContextSwitchQueue::Schedule(ContextSwitchTarget* target, int value) {
  lock_->Lock();
  if (closing_ || count_ >= capacity_) {
    lock_->Unlock();
    return false;
  }
  entries_[(head_ + count_) % capacity_] = {target, value};
  ++count_;
  bool arm = LoadHandle(handle_) == nullptr;
  if (arm) StoreHandle(handle_, &placeholder_);
  lock_->Unlock();
  if (arm) ArmTimer();
  return true;
}

// Outside the lock, with the handle holding the placeholder. Any IRQL <=
// DISPATCH_LEVEL.
void ContextSwitchQueue::ArmTimer() {
  lock_->Lock();
  TimerTable* table = timerTable;  // SetTimerTable changes it under the lock
  lock_->Unlock();
  if (!table) return;  // armed when a table is given
  table->SetTimer(this, &handle_, 0, 0);
  lock_->Lock();
  bool full = LoadHandle(handle_) == nullptr && count_ > 0 && !closing_;
  if (full) {
    // No free slot: keep the run claimed and try again shortly.
    StoreHandle(handle_, &placeholder_);
    if (!retryArmed_) {
      retryArmed_ = true;
      LARGE_INTEGER due;
      due.QuadPart = -kRetryMs * 10000;
      KeSetTimer(&retryTimer_, due, &retryDpc_);
    }
  }
  lock_->Unlock();
  if (!full) table->Wake();
}

// DISPATCH_LEVEL (DPC): the retry after a full timer table.
void ContextSwitchQueue::RetryDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* q = static_cast<ContextSwitchQueue*>(context);
  q->lock_->Lock();
  q->retryArmed_ = false;
  bool arm = !q->closing_ && LoadHandle(q->handle_) == &q->placeholder_;
  q->retryRunning_ = arm;
  q->lock_->Unlock();
  if (!arm) return;
  q->ArmTimer();
  q->lock_->Lock();
  q->retryRunning_ = false;
  q->lock_->Unlock();
}

TimerTable* ContextSwitchQueue::Table() {
  lock_->Lock();
  TimerTable* table = timerTable;
  lock_->Unlock();
  return table;
}

ULONG ContextSwitchQueue::Queued() {
  lock_->Lock();
  ULONG n = count_;
  lock_->Unlock();
  return n;
}

void ContextSwitchQueue::Clear() {
  lock_->Lock();
  count_ = 0;
  head_ = 0;
  TimerSlot* pending = LoadHandle(handle_);
  if (pending == &placeholder_) pending = nullptr;
  if (pending) StoreHandle(handle_, nullptr);
  lock_->Unlock();
  if (pending && timerTable) timerTable->CancelTimer(&pending);
}

void ContextSwitchQueue::SetTimerTable(TimerTable* table) {
  lock_->Lock();
  TimerTable* old = timerTable;
  TimerSlot* handle = LoadHandle(handle_);
  TimerSlot* pending = handle != &placeholder_ ? handle : nullptr;
  bool arming = handle == &placeholder_;
  timerTable = table;
  bool rearm = !arming && count_ > 0;
  StoreHandle(handle_, rearm ? &placeholder_ : (arming ? handle : nullptr));
  lock_->Unlock();
  if (pending && old) old->CancelTimer(&pending);
  if (rearm) ArmTimer();
}

// The table's thread, PASSIVE_LEVEL: runs the calls queued when it starts.
ULONG ContextSwitchQueue::timeoutExpired(TimerSlot* handle, ULONG cookie) {
  lock_->Lock();
  if (handle != LoadHandle(handle_)) {
    // A run cancelled by a table switch that had already started firing.
    lock_->Unlock();
    return 0;
  }
  // Detached from the slot, not only cleared: once the calls below have run,
  // the queue may be destroyed before the table is done with the slot, and
  // the table must not look at this handle then.
  timerTable->CancelTimer(&handle_);
  ULONG n = count_;
  bool destroyed = false;
  destroyedInRun_ = &destroyed;
  while (n-- > 0 && count_ > 0) {
    Entry e = entries_[head_];
    head_ = (head_ + 1) % capacity_;
    --count_;
    lock_->Unlock();
    int result = e.target ? e.target->ContextSwitch(e.value) : 0;
    // A target that tore down its owner took the queue (and maybe its lock)
    // with it.
    if (destroyed) return 0;
    lock_->Lock();
    if (result == 1) break;
  }
  destroyedInRun_ = nullptr;
  // Calls left behind by a stopped run, or queued while this run went on
  // after its own Schedule found the run claimed, get a run of their own.
  bool arm = count_ > 0 && LoadHandle(handle_) == nullptr && !closing_;
  if (arm) StoreHandle(handle_, &placeholder_);
  lock_->Unlock();
  if (arm) ArmTimer();
  return 0;
}

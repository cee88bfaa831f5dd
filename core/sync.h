// The small synchronisation primitives every component shares: a spin lock
// that remembers the IRQL to return to, a reference to a spin lock owned
// elsewhere, the kernel mutex objects that guard an object's lists, and a
// kernel event with a millisecond wait.
#pragma once

#include "platform/ke/ke.h"

// A spin lock that keeps the IRQL its holder found. Not re-entrant; the saved
// IRQL belongs to the one holder. Lock raises to DISPATCH_LEVEL.
class SpinLock {
 public:
  SpinLock();
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void Lock();
  void Unlock();  // returns to the IRQL that Lock found
  // Points the lock back at its own KSPIN_LOCK and clears it.
  void Reset();

 private:
  PKSPIN_LOCK lock_;
  KSPIN_LOCK own_;
  KIRQL savedIrql_;
};

// A KSPIN_LOCK owned elsewhere. The caller releases with the kernel call that
// matches the way it acquired (KeReleaseSpinLockFromDpcLevel for
// DISPATCH_LEVEL, KeReleaseSpinLock otherwise).
struct SpinLockRef {
  PKSPIN_LOCK lock = nullptr;

  // Returns the IRQL to return to: DISPATCH_LEVEL when called at DPC level.
  KIRQL Acquire(bool atDpcLevel);
};

// Mutex objects: a KMUTEX (level 0) in a small wrapper from the CRIT heap.
// The owner keeps a holder that is null when there is no mutex; owners whose
// holder is null skip locking altogether. A KMUTEX may be taken again by the
// thread that holds it; every acquisition is matched by one release.
using MutexHolder = PKMUTEX;

// Leaves the holder null when the heap has no memory.
void CreateMutexObject(MutexHolder& holder);
void DestroyMutexObject(MutexHolder& holder);
// Waits for the mutex (alertable, no time-out), PASSIVE_LEVEL only; a null
// holder does nothing. Returns the wait status.
NTSTATUS LockMutexObject(MutexHolder holder);
void UnlockMutexObject(MutexHolder holder);

// A kernel synchronisation (auto-reset) event, not signalled at construction.
class EventObject {
 public:
  EventObject();
  virtual ~EventObject();
  EventObject(const EventObject&) = delete;
  EventObject& operator=(const EventObject&) = delete;

  void Set();  // increment 0, no wait follows
  void Clear();
  PKEVENT Event() { return &event_; }

 private:
  KEVENT event_;
};

// Waits up to timeoutMs on the event (alertable): 1 signalled, 0 timed out,
// 2 any other wait result (an alert or user APC).
int WaitForEvent(EventObject& event, ULONG timeoutMs);

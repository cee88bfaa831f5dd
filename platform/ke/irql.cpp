// Interrupt levels and spin locks.
//
// The level is per thread. Spin locks raise to DISPATCH_LEVEL and remember
// their owner, so a second acquisition by the same thread (which would spin
// for ever on a real machine) stops the process instead. When a platform
// thread's level drops below DISPATCH_LEVEL, the DPCs it queued run first,
// at DISPATCH_LEVEL, as the DPC interrupt does on a processor.
#include <atomic>
#include <thread>

#include "platform/ke/internal.h"

namespace {
thread_local KIRQL tIrql = PASSIVE_LEVEL;
thread_local bool tDpcsPending = false;
thread_local char tTagAnchor;

ULONG_PTR OwnerTag() { return reinterpret_cast<ULONG_PTR>(&tTagAnchor) | 1; }

void Spin(PKSPIN_LOCK lock) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  const ULONG_PTR me = OwnerTag();
  if (word.load(std::memory_order_relaxed) == me)
    PlatformBugCheck("spin lock %p acquired again by the thread that holds it", static_cast<void*>(lock));
  unsigned spins = 0;
  for (;;) {
    ULONG_PTR expected = 0;
    if (word.compare_exchange_weak(expected, me, std::memory_order_acquire, std::memory_order_relaxed)) return;
    if (++spins > 64) std::this_thread::yield();
  }
}

void Unspin(PKSPIN_LOCK lock) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  if (word.load(std::memory_order_relaxed) != OwnerTag())
    PlatformBugCheck("spin lock %p released by a thread that does not hold it", static_cast<void*>(lock));
  word.store(0, std::memory_order_release);
}
}  // namespace

KIRQL KeGetCurrentIrql() { return tIrql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  if (newIrql < tIrql) PlatformBugCheck("KeRaiseIrql to %u below the current level %u", newIrql, tIrql);
  *oldIrql = tIrql;
  tIrql = newIrql;
}

void platform::ke::MarkThreadDpcsPending() { tDpcsPending = true; }

void KeLowerIrql(KIRQL newIrql) {
  if (newIrql > tIrql) PlatformBugCheck("KeLowerIrql to %u above the current level %u", newIrql, tIrql);
  while (newIrql < DISPATCH_LEVEL && tDpcsPending) {
    tIrql = DISPATCH_LEVEL;
    tDpcsPending = false;
    platform::ke::RunThreadDpcs();
  }
  tIrql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) { std::atomic_ref<ULONG_PTR>(*lock).store(0); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
  KIRQL old = KeRaiseIrqlToDpcLevel();
  Spin(lock);
  return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
  Unspin(lock);
  KeLowerIrql(newIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  if (tIrql < DISPATCH_LEVEL) PlatformBugCheck("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
  Spin(lock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { Unspin(lock); }

BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock) {
  return std::atomic_ref<ULONG_PTR>(*lock).load(std::memory_order_relaxed) == 0 ? TRUE : FALSE;
}

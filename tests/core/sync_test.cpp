#include "core/sync.h"

#include <gtest/gtest.h>

#include "core/global_heaps.h"
#include "platform/ke/clock.h"

namespace {

TEST(SpinLock, ReturnsToTheIrqlItFound) {
  SpinLock lock;
  lock.Lock();
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  lock.Unlock();
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  lock.Lock();
  lock.Unlock();
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeLowerIrql(old);

  KSPIN_LOCK other;
  KeInitializeSpinLock(&other);
  SpinLockRef ref{&other};
  KIRQL back = ref.Acquire(false);
  EXPECT_EQ(back, PASSIVE_LEVEL);
  KeReleaseSpinLock(&other, back);
}

TEST(MutexObject, LivesOnTheCritHeapAndIsReentrant) {
  ULONG regions = critHeap->RegionCount();
  MutexHolder mutex = nullptr;
  CreateMutexObject(mutex);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(critHeap->RegionCount(), regions == 0 ? 1u : regions);
  EXPECT_EQ(LockMutexObject(mutex), STATUS_SUCCESS);
  EXPECT_EQ(LockMutexObject(mutex), STATUS_SUCCESS);
  UnlockMutexObject(mutex);
  UnlockMutexObject(mutex);
  DestroyMutexObject(mutex);
  EXPECT_EQ(mutex, nullptr);
  EXPECT_EQ(critHeap->RegionCount(), regions);
  DestroyMutexObject(mutex);  // no mutex: nothing
  EXPECT_EQ(LockMutexObject(nullptr), STATUS_SUCCESS);
  UnlockMutexObject(nullptr);
}

TEST(MutexObjectDeathTest, TakenAtDispatchLevelStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MutexHolder mutex = nullptr;
        CreateMutexObject(mutex);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeWaitForSingleObject(mutex, Executive, KernelMode, TRUE, nullptr);
      },
      "DISPATCH_LEVEL");
}

TEST(WaitForEvent, SignalledTimedOutOrAlerted) {
  platform::clock::ManualScope manual;
  EventObject event;
  event.Set();
  EXPECT_EQ(WaitForEvent(event, 1000), 1);
  EXPECT_EQ(WaitForEvent(event, 0), 0);  // auto-reset: the first wait took it
  KeAlertThread(KeGetCurrentThread(), KernelMode);
  EXPECT_EQ(WaitForEvent(event, 1000), 2);
}

}  // namespace

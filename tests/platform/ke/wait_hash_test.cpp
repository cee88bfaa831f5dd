// The process's futex hash grows with the platform's threads, and waits and
// wake-ups carry on across the moves.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <vector>

#include "platform/ke/ke.h"
#include "platform/ke/ob.h"
#include "platform/ke/wait_hash.h"

TEST(WaitHash, GrowsToFourSlotsPerThreadWhileThreadsWaitAndWake) {
  constexpr int kThreads = 300;
  KEVENT go;
  KeInitializeEvent(&go, NotificationEvent, FALSE);
  std::vector<PVOID> threads;
  for (int i = 0; i < kThreads; ++i) {
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID e) { KeWaitForSingleObject(e, Executive, KernelMode, FALSE, nullptr); },
                                   &go),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &object, nullptr), STATUS_SUCCESS);
    ZwClose(handle);
    threads.push_back(object);
  }
  const long kernelSlots = prctl(78 /* PR_FUTEX_HASH */, 2 /* GET_SLOTS */, 0UL, 0UL, 0UL);
  KeSetEvent(&go, 0, FALSE);
  for (PVOID t : threads) {
    KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(t);
  }
  if (platform::ke::WaitHashSlots() == 0) GTEST_SKIP() << "the kernel keeps no private futex hash";
  EXPECT_EQ(static_cast<unsigned long>(kernelSlots), platform::ke::WaitHashSlots());
  EXPECT_GE(platform::ke::WaitHashSlots(), 4UL * kThreads);
}

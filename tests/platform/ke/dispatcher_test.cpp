// Waits, events, mutexes, semaphores, kernel timers and DPCs, on real and
// manual time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>
#include <thread>

#include "platform/ke/clock.h"
#include "platform/ke/ke.h"
#include "platform/ke/ob.h"
#include "tests/support/wait.h"

namespace {

LARGE_INTEGER RelativeMs(LONGLONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10000;
  return t;
}

struct ThreadRun {
  HANDLE handle = nullptr;
  PVOID object = nullptr;
  template <typename F>
  explicit ThreadRun(F* fn) {
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID c) { (*static_cast<F*>(c))(); }, fn),
              STATUS_SUCCESS);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &object, nullptr), STATUS_SUCCESS);
  }
  void Join() {
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  }
  ~ThreadRun() {
    ObDereferenceObject(object);
    ZwClose(handle);
  }
};

TEST(Events, NotificationStaysSetSynchronizationResetsOnWake) {
  KEVENT n, s;
  KeInitializeEvent(&n, NotificationEvent, FALSE);
  KeInitializeEvent(&s, SynchronizationEvent, FALSE);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&n, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&n, 0, FALSE);
  KeSetEvent(&s, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&n, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&n, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST(Events, SetReleasesAWaitingThreadAndOneSynchronizationWaiterOnly) {
  KEVENT s;
  KeInitializeEvent(&s, SynchronizationEvent, FALSE);
  std::atomic<int> woke{0};
  auto body = [&] {
    KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, nullptr);
    ++woke;
  };
  ThreadRun a(&body), b(&body);
  ASSERT_TRUE(platform::clock::Settle());
  KeSetEvent(&s, 0, FALSE);
  ASSERT_TRUE(platform::clock::Settle());
  EXPECT_EQ(woke.load(), 1);
  KeSetEvent(&s, 0, FALSE);
  a.Join();
  b.Join();
  EXPECT_EQ(woke.load(), 2);
}

// A synchronisation event used as a lock by several threads, taken by single
// waits (which may take it without the dispatcher lock) and by a wait for it
// together with a set notification event: one holder at a time, no wake-up
// lost.
TEST(Events, ASynchronizationEventAdmitsOneHolderAtATimeUnderContention) {
  constexpr int kThreads = 4, kRounds = 3000;
  KEVENT turn, open;
  KeInitializeEvent(&turn, SynchronizationEvent, TRUE);
  KeInitializeEvent(&open, NotificationEvent, TRUE);
  std::atomic<int> inside{0}, most{0}, timedOut{0};
  long count = 0;
  std::atomic<int> next{0};
  auto body = [&] {
    const bool withAll = next.fetch_add(1) == 0;
    for (int i = 0; i < kRounds; ++i) {
      LARGE_INTEGER t = RelativeMs(30000);
      NTSTATUS s;
      if (withAll) {
        PVOID objs[2] = {&turn, &open};
        s = KeWaitForMultipleObjects(2, objs, WaitAll, Executive, KernelMode, FALSE, &t, nullptr);
      } else {
        s = KeWaitForSingleObject(&turn, Executive, KernelMode, FALSE, &t);
      }
      if (s != STATUS_SUCCESS) {
        ++timedOut;
        return;
      }
      int now = ++inside;
      if (now > most) most = now;
      ++count;
      --inside;
      KeSetEvent(&turn, 0, FALSE);
    }
  };
  std::vector<std::unique_ptr<ThreadRun>> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(std::make_unique<ThreadRun>(&body));
  for (auto& t : threads) t->Join();
  EXPECT_EQ(timedOut.load(), 0);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(count, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(KeReadStateEvent(&turn), 1);
}

TEST(Waits, MultipleObjectsAnyReturnsIndexAllNeedsEvery) {
  KEVENT a, b;
  KeInitializeEvent(&a, NotificationEvent, FALSE);
  KeInitializeEvent(&b, NotificationEvent, FALSE);
  PVOID objs[2] = {&a, &b};
  LARGE_INTEGER zero{};
  KeSetEvent(&b, 0, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objs, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_WAIT_1);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objs, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_TIMEOUT);
  KeSetEvent(&a, 0, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objs, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_SUCCESS);
}

TEST(Waits, RelativeTimeoutOnRealClock) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  LARGE_INTEGER t = RelativeMs(20);
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
}

TEST(Waits, AnEarlierTimerFiresOnTimeBehindALaterOne) {
  KTIMER later, sooner;
  KeInitializeTimer(&later);
  KeInitializeTimer(&sooner);
  KeSetTimer(&later, RelativeMs(10 * 60 * 1000), nullptr);
  ASSERT_TRUE(platform::clock::Settle());  // the timer thread sleeps for the later one
  KeSetTimer(&sooner, RelativeMs(20), nullptr);
  LARGE_INTEGER t = RelativeMs(10000);
  EXPECT_EQ(KeWaitForSingleObject(&sooner, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
  EXPECT_FALSE(KeReadStateTimer(&later));
  KeCancelTimer(&later);
}

TEST(Waits, AlertEndsAnAlertableWaitOnly) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  PKTHREAD waiter = nullptr;
  std::atomic<NTSTATUS> result{-1};
  auto body = [&] {
    waiter = KeGetCurrentThread();
    result = KeWaitForSingleObject(&e, Executive, KernelMode, TRUE, nullptr);
  };
  ThreadRun t(&body);
  ASSERT_TRUE(platform::clock::Settle());
  KeAlertThread(waiter, KernelMode);
  t.Join();
  EXPECT_EQ(result.load(), STATUS_ALERTED);
}

TEST(Mutexes, ReentrantForOwnerExcludesOthers) {
  KMUTEX m;
  KeInitializeMutex(&m, 0);
  ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  std::atomic<bool> got{false};
  auto body = [&] {
    KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
    got = true;
    KeReleaseMutex(&m, FALSE);
  };
  ThreadRun t(&body);
  ASSERT_TRUE(platform::clock::Settle());
  KeReleaseMutex(&m, FALSE);
  ASSERT_TRUE(platform::clock::Settle());
  EXPECT_FALSE(got.load()) << "one release of two acquisitions must keep the mutex";
  KeReleaseMutex(&m, FALSE);
  t.Join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(KeReadStateMutex(&m), 1);
}

TEST(Semaphores, CountsAndLimit) {
  KSEMAPHORE s;
  KeInitializeSemaphore(&s, 0, 2);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeReleaseSemaphore(&s, 0, 2, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST(ManualClock, FiveMinuteTimedWaitEndsOnlyWhenTimeIsAdvanced) {
  platform::clock::ManualScope manual;
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> result{-1};
  auto body = [&] {
    LARGE_INTEGER t = RelativeMs(5 * 60 * 1000);
    result = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
  };
  ThreadRun t(&body);
  ASSERT_TRUE(platform::clock::Settle());
  platform::clock::Advance(5 * 60 * 1000 - 1);
  ASSERT_TRUE(platform::clock::Settle());
  EXPECT_EQ(result.load(), -1);
  platform::clock::Advance(1);
  t.Join();
  EXPECT_EQ(result.load(), STATUS_TIMEOUT);
}

TEST(ManualClock, ATimedWaitBegunInRealTimeEndsByAdvance) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  std::atomic<PKTHREAD> waiter{nullptr};
  std::atomic<NTSTATUS> result{-1};
  auto body = [&] {
    waiter = KeGetCurrentThread();
    LARGE_INTEGER t = RelativeMs(10 * 60 * 1000);
    result = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
  };
  ThreadRun t(&body);
  ASSERT_TRUE(testsupport::WaitFor([&] { return platform::threads::IsWaiting(waiter.load()); }));
  platform::clock::ManualScope manual;
  platform::clock::Advance(10 * 60 * 1000);
  t.Join();
  EXPECT_EQ(result.load(), STATUS_TIMEOUT);
}

struct DpcProbe {
  std::atomic<int> runs{0};
  std::atomic<KIRQL> irql{0};
  static void Routine(PKDPC, PVOID ctx, PVOID, PVOID) {
    auto* p = static_cast<DpcProbe*>(ctx);
    p->irql = KeGetCurrentIrql();
    ++p->runs;
  }
};

TEST(ManualClock, KernelTimerSignalsAndQueuesItsDpcAtDispatchLevel) {
  platform::clock::ManualScope manual;
  KTIMER timer;
  KDPC dpc;
  DpcProbe probe;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, DpcProbe::Routine, &probe);
  EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(30000), &dpc));
  platform::clock::Advance(29999);
  ASSERT_TRUE(platform::clock::Settle());
  EXPECT_EQ(probe.runs.load(), 0);
  EXPECT_FALSE(KeReadStateTimer(&timer));
  platform::clock::Advance(1);
  ASSERT_TRUE(platform::clock::Settle());
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_EQ(probe.irql.load(), DISPATCH_LEVEL);
  EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST(ManualClock, CancelledTimerNeverFiresAndPeriodicTimerRepeats) {
  platform::clock::ManualScope manual;
  KTIMER once, periodic;
  KDPC d1, d2;
  DpcProbe p1, p2;
  KeInitializeTimer(&once);
  KeInitializeTimer(&periodic);
  KeInitializeDpc(&d1, DpcProbe::Routine, &p1);
  KeInitializeDpc(&d2, DpcProbe::Routine, &p2);
  KeSetTimer(&once, RelativeMs(10), &d1);
  KeSetTimerEx(&periodic, RelativeMs(10), 10, &d2);
  EXPECT_TRUE(KeCancelTimer(&once));
  EXPECT_FALSE(KeCancelTimer(&once));
  platform::clock::Run(35, 5);
  EXPECT_EQ(p1.runs.load(), 0);
  EXPECT_EQ(p2.runs.load(), 3);
  KeCancelTimer(&periodic);
}

TEST(ManualClock, TicksAndSystemTimeFollowAdvance) {
  platform::clock::ManualScope manual;
  LARGE_INTEGER t0, t1, s0, s1;
  KeQueryTickCount(&t0);
  KeQuerySystemTime(&s0);
  platform::clock::Advance(1234);
  KeQueryTickCount(&t1);
  KeQuerySystemTime(&s1);
  EXPECT_EQ(t1.QuadPart - t0.QuadPart, 1234 * 10000 / KeQueryTimeIncrement());
  EXPECT_EQ(s1.QuadPart - s0.QuadPart, 1234 * 10000);
}

TEST(ManualClock, SwitchingBackNeverRunsBackwards) {
  ULONGLONG before;
  {
    platform::clock::ManualScope manual;
    platform::clock::Advance(60000);
    before = KeQueryInterruptTime();
  }
  EXPECT_GE(KeQueryInterruptTime(), before);
}

TEST(WorkItems, RunAtPassiveLevelOnAWorkerThread) {
  struct Probe {
    KEVENT done;
    KIRQL irql = 99;
    PKTHREAD thread = nullptr;
  } probe;
  KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
  WORK_QUEUE_ITEM item;
  ExInitializeWorkItem(&item, [](PVOID p) {
    auto* pr = static_cast<Probe*>(p);
    pr->irql = KeGetCurrentIrql();
    pr->thread = KeGetCurrentThread();
    KeSetEvent(&pr->done, 0, FALSE);
  }, &probe);
  ExQueueWorkItem(&item, DelayedWorkQueue);
  KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
  EXPECT_NE(probe.thread, KeGetCurrentThread());
}

TEST(Threads, TerminateEndsTheThreadAndSignalsItsObject) {
  std::atomic<bool> after{false};
  auto body = [&] {
    PsTerminateSystemThread(STATUS_SUCCESS);
    after = true;
  };
  ThreadRun t(&body);
  t.Join();
  EXPECT_FALSE(after.load());
}

using RuleDeathTest = ::testing::Test;

TEST(RuleDeathTest, BrokenKernelRulesStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KMUTEX m;
        KeInitializeMutex(&m, 0);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
      },
      "mutex .* acquired at DISPATCH_LEVEL");
  EXPECT_DEATH(
      {
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        KSPIN_LOCK l;
        KeInitializeSpinLock(&l);
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&l);
        LARGE_INTEGER t = RelativeMs(1);
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
        KeReleaseSpinLock(&l, old);
      },
      "blocking wait at DISPATCH_LEVEL");
  EXPECT_DEATH(
      {
        KSPIN_LOCK l;
        KeInitializeSpinLock(&l);
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&l);
        KeAcquireSpinLockAtDpcLevel(&l);
        KeReleaseSpinLock(&l, old);
      },
      "acquired again");
  EXPECT_DEATH(
      {
        KMUTEX m;
        KeInitializeMutex(&m, 0);
        KeReleaseMutex(&m, FALSE);
      },
      "does not own it");
}

TEST(Irql, SpinLockRaisesAndRestores) {
  KSPIN_LOCK l;
  KeInitializeSpinLock(&l);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&l);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_FALSE(KeTestSpinLock(&l));
  KeReleaseSpinLock(&l, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_TRUE(KeTestSpinLock(&l));
}

}  // namespace

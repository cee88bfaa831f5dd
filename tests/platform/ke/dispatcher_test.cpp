// Waits, events, mutexes, semaphores, kernel timers and DPCs, on real and
// manual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// A waiter may free the object it waited for as soon as its wait returns,
// as a caller does with an event in its own frame: whoever signalled it (a
// setter, a releaser, the timer thread) must be done with the object by
// then. Under AddressSanitizer, a signaller that still looks at it fails.
TEST(Waits, AWaiterMayFreeTheObjectAsSoonAsItsWaitReturns) {
  enum Kind { kEvent, kMutex, kSemaphore, kTimer };
  constexpr int kRounds = 300;
  union Object {
    KEVENT event;
    KMUTEX mutex;
    KSEMAPHORE semaphore;
    KTIMER timer;
  };
  const PKTHREAD self = KeGetCurrentThread();
  for (Kind kind : {kEvent, kMutex, kSemaphore, kTimer}) {
    std::atomic<Object*> handed{nullptr};
    std::atomic<bool> held{false}, stop{false};
    // Takes each mutex handed to it, then signals each object once this
    // thread sleeps on it.
    auto signaller = [&] {
      while (!stop) {
        Object* o = handed.exchange(nullptr);
        if (!o) {
          std::this_thread::yield();
          continue;
        }
        if (kind == kMutex) {
          KeWaitForSingleObject(&o->mutex, Executive, KernelMode, FALSE, nullptr);
          held = true;
        }
        testsupport::WaitFor([&] { return platform::threads::IsWaiting(self); });
        if (kind == kEvent) KeSetEvent(&o->event, 0, FALSE);
        if (kind == kMutex) KeReleaseMutex(&o->mutex, FALSE);
        if (kind == kSemaphore) KeReleaseSemaphore(&o->semaphore, 0, 1, FALSE);
      }
    };
    ThreadRun t(&signaller);
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto* o = new Object;
      if (kind == kEvent) KeInitializeEvent(&o->event, SynchronizationEvent, FALSE);
      if (kind == kMutex) KeInitializeMutex(&o->mutex, 0);
      if (kind == kSemaphore) KeInitializeSemaphore(&o->semaphore, 0, 1);
      if (kind == kTimer) {
        KeInitializeTimer(&o->timer);
        KeSetTimer(&o->timer, RelativeMs(1), nullptr);
      } else {
        held = false;
        handed = o;
        if (kind == kMutex) testsupport::WaitFor([&] { return held.load(); });
      }
      LARGE_INTEGER limit = RelativeMs(30000);
      if (KeWaitForSingleObject(o, Executive, KernelMode, FALSE, &limit) != STATUS_SUCCESS) ++failures;
      if (kind == kMutex) KeReleaseMutex(&o->mutex, FALSE);
      delete o;
    }
    stop = true;
    t.Join();
    EXPECT_EQ(failures, 0) << "kind " << kind;
  }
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

// Two mutexes guarding two counters, taken in every way a wait can take
// them by threads that start together: single waits with recursion, tries
// with a zero time-out, a wait for both at once (which must give back the
// first when the second is taken from under it), and a wait for either of a
// mutex and an event that stays clear. Single waits and releases take no
// dispatcher lock unless someone waits, so this is where a release missing a
// waiter that is about to sleep would show: one holder at a time, no wait
// times out, both free at the end.
TEST(Mutexes, EveryKindOfWaitKeepsOneHolderUnderContention) {
  constexpr int kRounds = 5000;
  KMUTEX a, b;
  KeInitializeMutex(&a, 0);
  KeInitializeMutex(&b, 0);
  KEVENT never, go;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  KeInitializeEvent(&go, NotificationEvent, FALSE);
  struct Guarded {
    std::atomic<int> inside{0}, most{0};
    long count = 0;
    void Enter() {
      int now = ++inside;
      if (now > most) most = now;
      ++count;
      --inside;
    }
  } ga, gb;
  std::atomic<int> failures{0};
  auto ok = [&](NTSTATUS s, NTSTATUS expected) {
    if (s == expected) return true;
    ++failures;
    return false;
  };
  auto recursive = [&](KMUTEX* m, Guarded* g) {
    KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    for (int i = 0; i < kRounds; ++i) {
      LARGE_INTEGER t = RelativeMs(30000);
      if (!ok(KeWaitForSingleObject(m, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS)) return;
      if (i % 2) KeWaitForSingleObject(m, Executive, KernelMode, FALSE, nullptr);
      g->Enter();
      if (i % 2) KeReleaseMutex(m, FALSE);
      KeReleaseMutex(m, FALSE);
    }
  };
  auto onA = [&] { recursive(&a, &ga); };
  auto onB = [&] { recursive(&b, &gb); };
  auto tries = [&](KMUTEX* m, Guarded* g) {
    KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    for (int i = 0; i < kRounds; ++i) {
      auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      LARGE_INTEGER zero{};
      while (KeWaitForSingleObject(m, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT) {
        if (std::chrono::steady_clock::now() > giveUp) {
          ++failures;
          return;
        }
        std::this_thread::yield();
      }
      g->Enter();
      KeReleaseMutex(m, FALSE);
    }
  };
  auto triesA = [&] { tries(&a, &ga); };
  auto triesB = [&] { tries(&b, &gb); };
  auto both = [&] {
    KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    PVOID objs[2] = {&a, &b};
    for (int i = 0; i < kRounds; ++i) {
      LARGE_INTEGER t = RelativeMs(30000);
      if (!ok(KeWaitForMultipleObjects(2, objs, WaitAll, Executive, KernelMode, FALSE, &t, nullptr), STATUS_SUCCESS))
        return;
      ga.Enter();
      gb.Enter();
      KeReleaseMutex(&b, FALSE);
      KeReleaseMutex(&a, FALSE);
    }
  };
  auto either = [&] {
    KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    PVOID objs[2] = {&never, &b};
    for (int i = 0; i < kRounds; ++i) {
      LARGE_INTEGER t = RelativeMs(30000);
      if (!ok(KeWaitForMultipleObjects(2, objs, WaitAny, Executive, KernelMode, FALSE, &t, nullptr), STATUS_WAIT_1))
        return;
      gb.Enter();
      KeReleaseMutex(&b, FALSE);
    }
  };
  {
    ThreadRun t1(&onA), t2(&onA), t3(&onB), t4(&triesA), t5(&triesB), t6(&both), t7(&either);
    KeSetEvent(&go, 0, FALSE);
    for (ThreadRun* t : {&t1, &t2, &t3, &t4, &t5, &t6, &t7}) t->Join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ga.most.load(), 1);
  EXPECT_EQ(gb.most.load(), 1);
  EXPECT_EQ(ga.count, 4L * kRounds);
  EXPECT_EQ(gb.count, 4L * kRounds);
  EXPECT_EQ(KeReadStateMutex(&a), 1);
  EXPECT_EQ(KeReadStateMutex(&b), 1);
}

TEST(Mutexes, ATimedWaitOnAHeldMutexEndsByAdvanceAndLeavesItToItsOwner) {
  platform::clock::ManualScope manual;
  KMUTEX m;
  KeInitializeMutex(&m, 0);
  ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  std::atomic<NTSTATUS> result{-1};
  auto body = [&] {
    LARGE_INTEGER t = RelativeMs(30000);
    result = KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &t);
  };
  ThreadRun t(&body);
  ASSERT_TRUE(platform::clock::Settle());
  platform::clock::Advance(30000);
  t.Join();
  EXPECT_EQ(result.load(), STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateMutex(&m), 0);
  KeReleaseMutex(&m, FALSE);
  EXPECT_EQ(KeReadStateMutex(&m), 1);
}

// An alert that is already pending ends an alertable wait before it takes
// anything, even an object it could take at once.
TEST(Waits, APendingAlertEndsAnAlertableWaitBeforeItTakesTheObject) {
  KEVENT e;
  KeInitializeEvent(&e, SynchronizationEvent, TRUE);
  KMUTEX m;
  KeInitializeMutex(&m, 0);
  KSEMAPHORE s;
  KeInitializeSemaphore(&s, 1, 1);
  struct Case {
    PVOID object;
    LONG (*state)(PVOID);
  } cases[] = {
      {&e, [](PVOID o) { return KeReadStateEvent(static_cast<PRKEVENT>(o)); }},
      {&m, [](PVOID o) { return KeReadStateMutex(static_cast<PRKMUTEX>(o)); }},
      {&s, [](PVOID o) { return KeReadStateSemaphore(static_cast<PRKSEMAPHORE>(o)); }},
  };
  for (const Case& c : cases) {
    KeAlertThread(KeGetCurrentThread(), KernelMode);
    EXPECT_EQ(KeWaitForSingleObject(c.object, Executive, KernelMode, TRUE, nullptr), STATUS_ALERTED);
    EXPECT_EQ(c.state(c.object), 1);
    EXPECT_EQ(KeWaitForSingleObject(c.object, Executive, KernelMode, TRUE, nullptr), STATUS_SUCCESS);
  }
}

// Producers release a semaphore one count at a time while consumers take
// the counts, sleeping when there are none: every count released is taken
// once, and none is left over.
TEST(Semaphores, NoCountIsLostOrTakenTwiceBetweenProducersAndConsumers) {
  constexpr int kProducers = 2, kConsumers = 3, kPerConsumer = 2000;
  constexpr int kPerProducer = kConsumers * kPerConsumer / kProducers;
  KSEMAPHORE s;
  KeInitializeSemaphore(&s, 0, kConsumers * kPerConsumer);
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  std::atomic<int> taken{0}, failures{0};
  std::atomic<int> nextConsumer{0};
  auto produce = [&] {
    for (int i = 0; i < kPerProducer; ++i) KeReleaseSemaphore(&s, 0, 1, FALSE);
  };
  auto consume = [&] {
    const bool withAny = nextConsumer.fetch_add(1) == 0;
    PVOID objs[2] = {&never, &s};
    for (int i = 0; i < kPerConsumer; ++i) {
      LARGE_INTEGER t = RelativeMs(30000);
      NTSTATUS r = withAny ? KeWaitForMultipleObjects(2, objs, WaitAny, Executive, KernelMode, FALSE, &t, nullptr)
                           : KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &t);
      if (r != (withAny ? STATUS_WAIT_1 : STATUS_SUCCESS)) {
        ++failures;
        return;
      }
      ++taken;
    }
  };
  {
    std::vector<std::unique_ptr<ThreadRun>> threads;
    for (int i = 0; i < kConsumers; ++i) threads.push_back(std::make_unique<ThreadRun>(&consume));
    for (int i = 0; i < kProducers; ++i) threads.push_back(std::make_unique<ThreadRun>(&produce));
    for (auto& t : threads) t->Join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(taken.load(), kConsumers * kPerConsumer);
  EXPECT_EQ(KeReadStateSemaphore(&s), 0);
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

// While a thread waits for them, objects read, set, reset and release as
// they do with nobody waiting; the wait takes them only once all are free.
TEST(Waits, ObjectsKeepTheirStatesWhileAThreadWaitsForThem) {
  KEVENT e;
  KMUTEX m;
  KSEMAPHORE s;
  KeInitializeEvent(&e, SynchronizationEvent, FALSE);
  KeInitializeMutex(&m, 0);
  KeInitializeSemaphore(&s, 0, 3);
  LARGE_INTEGER zero{};
  ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  std::atomic<PKTHREAD> waiter{nullptr};
  std::atomic<NTSTATUS> result{-1};
  std::atomic<LONG> heldAfter{2};
  auto body = [&] {
    waiter = KeGetCurrentThread();
    PVOID objects[3] = {&e, &m, &s};
    result = KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
    heldAfter = KeReadStateMutex(&m);
    KeReleaseMutex(&m, FALSE);
  };
  ThreadRun t(&body);
  ASSERT_TRUE(testsupport::WaitFor([&] { return platform::threads::IsWaiting(waiter.load()); }));
  EXPECT_EQ(KeReadStateEvent(&e), 0);
  EXPECT_EQ(KeReadStateMutex(&m), -1);
  EXPECT_EQ(KeReadStateSemaphore(&s), 0);
  EXPECT_EQ(KeSetEvent(&e, 0, FALSE), 0);
  EXPECT_EQ(KeSetEvent(&e, 0, FALSE), 1);
  EXPECT_EQ(KeResetEvent(&e), 1);
  EXPECT_EQ(KeReadStateEvent(&e), 0);
  KeSetEvent(&e, 0, FALSE);
  EXPECT_EQ(KeReleaseSemaphore(&s, 0, 2, FALSE), 0);
  EXPECT_EQ(KeReadStateSemaphore(&s), 2);
  EXPECT_EQ(KeReleaseMutex(&m, FALSE), -1);
  EXPECT_EQ(KeReadStateMutex(&m), 0);
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(KeReleaseMutex(&m, FALSE), 0);
  t.Join();
  EXPECT_EQ(result.load(), STATUS_SUCCESS);
  EXPECT_EQ(heldAfter.load(), 0);
  EXPECT_EQ(KeReadStateMutex(&m), 1);
  EXPECT_EQ(KeReadStateEvent(&e), 0);
  EXPECT_EQ(KeReadStateSemaphore(&s), 1);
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
  EXPECT_DEATH(
      {
        KMUTEX m;
        KeInitializeMutex(&m, 0);
        KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
        std::thread([&] { KeReleaseMutex(&m, FALSE); }).join();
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

// Where and when DPCs run: on the platform thread that queued them as soon as
// its level drops, in queue order, never one object twice at once; on the
// DPC thread when another thread queued them; many threads at once on the
// same objects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/ke/ke.h"
#include "platform/ke/ob.h"
#include "tests/support/wait.h"

namespace {

// Runs `body` on a system thread and waits for it to end.
template <typename F>
void OnSystemThread(F body) {
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID c) { (*static_cast<F*>(c))(); }, &body),
            STATUS_SUCCESS);
  PVOID object = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &object, nullptr), STATUS_SUCCESS);
  KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(object);
  ZwClose(handle);
}

struct Probe {
  KDPC dpc;
  int id = 0;
  std::vector<int>* order = nullptr;
  std::atomic<int> runs{0};
  std::atomic<PKTHREAD> thread{nullptr};
  std::atomic<KIRQL> irql{PASSIVE_LEVEL};

  explicit Probe(int i = 0, std::vector<int>* o = nullptr) : id(i), order(o) {
    KeInitializeDpc(&dpc, Routine, this);
  }
  static void Routine(PKDPC, PVOID c, PVOID, PVOID) {
    auto* p = static_cast<Probe*>(c);
    p->thread = KeGetCurrentThread();
    p->irql = KeGetCurrentIrql();
    if (p->order) p->order->push_back(p->id);
    ++p->runs;
  }
};

TEST(Dpcs, QueuedAtDispatchLevelTheyRunInOrderOnTheThreadWhenItsLevelDrops) {
  std::vector<int> order;
  Probe a(1, &order), b(2, &order);
  PKTHREAD self = nullptr;
  int runsBeforeRelease = -1;
  OnSystemThread([&] {
    self = KeGetCurrentThread();
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    KeInsertQueueDpc(&b.dpc, nullptr, nullptr);
    KeInsertQueueDpc(&a.dpc, nullptr, nullptr);
    runsBeforeRelease = a.runs + b.runs;
    KeReleaseSpinLock(&lock, old);
  });
  EXPECT_EQ(runsBeforeRelease, 0);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(a.thread.load(), self);
  EXPECT_EQ(a.irql.load(), DISPATCH_LEVEL);
}

TEST(Dpcs, QueuedBelowDispatchLevelItRunsBeforeTheQueueCallReturns) {
  Probe p;
  PKTHREAD self = nullptr;
  int runsAfterQueue = -1;
  KIRQL irqlAfter = DISPATCH_LEVEL;
  OnSystemThread([&] {
    self = KeGetCurrentThread();
    KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
    runsAfterQueue = p.runs;
    irqlAfter = KeGetCurrentIrql();
  });
  EXPECT_EQ(runsAfterQueue, 1);
  EXPECT_EQ(p.thread.load(), self);
  EXPECT_EQ(p.irql.load(), DISPATCH_LEVEL);
  EXPECT_EQ(irqlAfter, PASSIVE_LEVEL);
}

TEST(Dpcs, RemovedBeforeTheLevelDropsItNeverRuns) {
  Probe p;
  BOOLEAN removed = FALSE, again = TRUE;
  OnSystemThread([&] {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
    removed = KeRemoveQueueDpc(&p.dpc);
    again = KeRemoveQueueDpc(&p.dpc);
    KeLowerIrql(old);
  });
  EXPECT_TRUE(removed);
  EXPECT_FALSE(again);
  EXPECT_EQ(p.runs.load(), 0);
}

TEST(Dpcs, QueuedByAThreadThePlatformDidNotMakeItRunsOnTheDpcThread) {
  Probe p;
  KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_EQ(p.runs.load(), 1);
  EXPECT_NE(p.thread.load(), KeGetCurrentThread());
  EXPECT_EQ(p.irql.load(), DISPATCH_LEVEL);
}

TEST(Dpcs, AKernelTimersDpcRunsAtDispatchLevelInRealTime) {
  Probe p;
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER due;
  due.QuadPart = -20 * 10000;
  KeSetTimer(&timer, due, &p.dpc);
  ASSERT_TRUE(testsupport::WaitFor([&] { return p.runs.load() == 1; }));
  EXPECT_EQ(p.irql.load(), DISPATCH_LEVEL);
  EXPECT_TRUE(KeReadStateTimer(&timer));
}

// A DPC queued again while its routine runs runs once more afterwards, on the
// thread that runs it, never beside itself: by itself (re-queued from its
// routine) and by another thread.
struct Requeue {
  KDPC dpc;
  std::atomic<int> runs{0}, inside{0}, most{0};
  std::atomic<bool> started{false}, requeued{false};
  std::atomic<PKTHREAD> firstThread{nullptr}, lastThread{nullptr};
  int selfRequeues = 0;

  Requeue() { KeInitializeDpc(&dpc, Routine, this); }
  static void Routine(PKDPC dpc, PVOID c, PVOID, PVOID) {
    auto* r = static_cast<Requeue*>(c);
    int now = ++r->inside;
    if (now > r->most) r->most = now;
    int run = ++r->runs;
    if (run == 1) r->firstThread = KeGetCurrentThread();
    r->lastThread = KeGetCurrentThread();
    if (run == 1 && r->selfRequeues == 0) {
      r->started = true;
      while (!r->requeued) {
      }  // another thread queues it meanwhile
    }
    if (run <= r->selfRequeues) KeInsertQueueDpc(dpc, nullptr, nullptr);
    --r->inside;
  }
};

TEST(Dpcs, OneDpcObjectNeverRunsTwiceAtOnce) {
  Requeue byItself;
  byItself.selfRequeues = 3;
  OnSystemThread([&] { KeInsertQueueDpc(&byItself.dpc, nullptr, nullptr); });
  EXPECT_EQ(byItself.runs.load(), 4);
  EXPECT_EQ(byItself.most.load(), 1);

  Requeue byAnother;
  PKTHREAD self = nullptr;
  BOOLEAN queuedAgain = FALSE;
  std::thread other([&] {
    while (!byAnother.started) std::this_thread::yield();
    queuedAgain = KeInsertQueueDpc(&byAnother.dpc, nullptr, nullptr);
    byAnother.requeued = true;
  });
  OnSystemThread([&] {
    self = KeGetCurrentThread();
    KIRQL old = KeRaiseIrqlToDpcLevel();
    KeInsertQueueDpc(&byAnother.dpc, nullptr, nullptr);
    KeLowerIrql(old);
  });
  other.join();
  EXPECT_TRUE(queuedAgain);
  // Another thread queued it while it ran: it ran again on the same thread.
  EXPECT_EQ(byAnother.runs.load(), 2);
  EXPECT_EQ(byAnother.most.load(), 1);
  EXPECT_EQ(byAnother.firstThread.load(), self);
  EXPECT_EQ(byAnother.lastThread.load(), self);
}


// Many threads queue and remove the same few DPC objects at once, system
// threads (their own queues) and others (the DPC thread), at PASSIVE_LEVEL
// and at DISPATCH_LEVEL: every queueing that returned TRUE and was not
// removed runs exactly once, one object never beside itself, and
// KeFlushQueuedDpcs, once the threads are done, has waited for all of them
// wherever they were queued.
struct Shared {
  KDPC dpc;
  std::atomic<int> inside{0}, most{0};
  std::atomic<long> runs{0}, queued{0}, removed{0};

  Shared() { KeInitializeDpc(&dpc, Routine, this); }
  static void Routine(PKDPC, PVOID c, PVOID, PVOID) {
    auto* s = static_cast<Shared*>(c);
    int now = ++s->inside;
    if (now > s->most) s->most = now;
    for (int i = 0; i < 50; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
    ++s->runs;
    --s->inside;
  }
};

struct Stress {
  Shared objects[6];
  static constexpr int kRounds = 3000;

  void Run(unsigned seed) {
    for (int i = 0; i < kRounds; ++i) {
      seed = seed * 1103515245u + 12345u;
      Shared& s = objects[(seed >> 8) % 6];
      const unsigned how = (seed >> 16) % 8;
      if (how == 0) {
        if (KeRemoveQueueDpc(&s.dpc)) ++s.removed;
        continue;
      }
      KIRQL old = PASSIVE_LEVEL;
      const bool raise = how < 4 && KeGetCurrentIrql() == PASSIVE_LEVEL;
      if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
      if (KeInsertQueueDpc(&s.dpc, nullptr, nullptr)) ++s.queued;
      if (raise) KeLowerIrql(old);
    }
  }
};

TEST(Dpcs, QueuedAndRemovedFromManyThreadsEachRunsOnceAndFlushWaitsForAll) {
  Stress stress;
  constexpr int kSystemThreads = 4, kOtherThreads = 3;
  std::vector<PVOID> systemThreads;
  struct Start {
    Stress* stress;
    unsigned seed;
  } starts[kSystemThreads];
  for (int i = 0; i < kSystemThreads; ++i) {
    starts[i] = Start{&stress, 17u * static_cast<unsigned>(i) + 1};
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID c) {
                                     auto* st = static_cast<Start*>(c);
                                     st->stress->Run(st->seed);
                                   },
                                   &starts[i]),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &object, nullptr), STATUS_SUCCESS);
    ZwClose(handle);
    systemThreads.push_back(object);
  }
  std::vector<std::thread> others;
  for (int i = 0; i < kOtherThreads; ++i) others.emplace_back([&, i] { stress.Run(1000u + static_cast<unsigned>(i)); });
  for (auto& t : others) t.join();
  for (PVOID object : systemThreads) {
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
  }
  KeFlushQueuedDpcs();
  long total = 0;
  for (Shared& s : stress.objects) {
    EXPECT_EQ(s.runs.load(), s.queued.load() - s.removed.load());
    EXPECT_EQ(s.most.load(), 1);
    total += s.runs;
  }
  EXPECT_GT(total, 0);
}

}  // namespace

// The dispatcher's own costs: arming and cancelling kernel timers, a timer's
// fire through its DPC, timed waits handed back and forth between two
// threads, a DPC queued from a system thread, DPCs queued and run by several
// system threads at once, events with no waiter,
// mutexes and semaphores taken and given back with and without contention,
// and many threads each in timed waits on objects of their own (the way a
// port's worker waits in its timer table while an I/O thread sets events).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ke/ke.h"
#include "platform/ke/ob.h"

namespace {

LARGE_INTEGER RelativeMs(LONGLONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10000;
  return t;
}

// Runs `body` on a system thread and waits for it to end.
template <typename F>
void OnSystemThread(F body) {
  HANDLE handle = nullptr;
  PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                       [](PVOID c) { (*static_cast<F*>(c))(); }, &body);
  PVOID object = nullptr;
  ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &object, nullptr);
  KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(object);
  ZwClose(handle);
}

// Arming and cancelling one timer among `range` armed ones.
void BM_KernelTimerArmCancel(benchmark::State& state) {
  std::vector<KTIMER> others(static_cast<size_t>(state.range(0)));
  for (auto& t : others) {
    KeInitializeTimer(&t);
    KeSetTimer(&t, RelativeMs(60000), nullptr);
  }
  KTIMER timer;
  KeInitializeTimer(&timer);
  for (auto _ : state) {
    KeSetTimer(&timer, RelativeMs(1000), nullptr);
    KeCancelTimer(&timer);
  }
  for (auto& t : others) KeCancelTimer(&t);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelTimerArmCancel)->Arg(0)->Arg(30)->UseRealTime();

// Re-arming an idle timer on every unit of data: each deadline is later.
void BM_KernelTimerReArm(benchmark::State& state) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  for (auto _ : state) KeSetTimer(&timer, RelativeMs(1000), nullptr);
  KeCancelTimer(&timer);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelTimerReArm)->UseRealTime();

// A timer due at once, until its DPC has run.
void BM_KernelTimerFire(benchmark::State& state) {
  struct Fired {
    KEVENT event;
  } fired;
  KeInitializeEvent(&fired.event, SynchronizationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, [](PKDPC, PVOID c, PVOID, PVOID) { KeSetEvent(&static_cast<Fired*>(c)->event, 0, FALSE); },
                  &fired);
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER due;
  due.QuadPart = -1;
  for (auto _ : state) {
    KeSetTimer(&timer, due, &dpc);
    KeWaitForSingleObject(&fired.event, Executive, KernelMode, FALSE, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelTimerFire)->UseRealTime();

// Two system threads hand a turn back and forth, each waiting with a
// time-out (the way worker loops wait): one iteration is one round trip.
void BM_TimedWaitPingPong(benchmark::State& state) {
  struct Pair {
    KEVENT ping, pong;
    volatile bool stop = false;
  } pair;
  KeInitializeEvent(&pair.ping, SynchronizationEvent, FALSE);
  KeInitializeEvent(&pair.pong, SynchronizationEvent, FALSE);
  HANDLE handle = nullptr;
  PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID c) {
    auto* p = static_cast<Pair*>(c);
    for (;;) {
      LARGE_INTEGER t = RelativeMs(1000);
      if (KeWaitForSingleObject(&p->ping, Executive, KernelMode, FALSE, &t) != STATUS_SUCCESS) continue;
      if (p->stop) break;
      KeSetEvent(&p->pong, 0, FALSE);
    }
  }, &pair);
  OnSystemThread([&] {
    for (auto _ : state) {
      KeSetEvent(&pair.ping, 0, FALSE);
      LARGE_INTEGER t = RelativeMs(1000);
      KeWaitForSingleObject(&pair.pong, Executive, KernelMode, FALSE, &t);
    }
  });
  pair.stop = true;
  KeSetEvent(&pair.ping, 0, FALSE);
  PVOID object = nullptr;
  ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &object, nullptr);
  KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(object);
  ZwClose(handle);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimedWaitPingPong)->UseRealTime();

// A system thread queues a DPC at DISPATCH_LEVEL under a spin lock and waits
// for what the DPC signals.
void BM_DpcFromSystemThread(benchmark::State& state) {
  struct Done {
    KEVENT event;
  } done;
  KeInitializeEvent(&done.event, SynchronizationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, [](PKDPC, PVOID c, PVOID, PVOID) { KeSetEvent(&static_cast<Done*>(c)->event, 0, FALSE); },
                  &done);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  OnSystemThread([&] {
    for (auto _ : state) {
      KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
      KeInsertQueueDpc(&dpc, nullptr, nullptr);
      KeReleaseSpinLock(&lock, old);
      KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DpcFromSystemThread)->UseRealTime();

// System threads each queue DPCs of their own and run them when their level
// drops (as ports' I/O threads complete requests through DPCs): with several
// threads, what their queues share is what they wait for. One iteration is
// two DPCs queued under a spin lock and run on its release.
void BM_DpcsOnOwnThreads(benchmark::State& state) {
  struct Counts {
    KDPC first, second;
    long runs = 0;
  } counts;
  auto routine = [](PKDPC, PVOID c, PVOID, PVOID) { ++static_cast<Counts*>(c)->runs; };
  KeInitializeDpc(&counts.first, routine, &counts);
  KeInitializeDpc(&counts.second, routine, &counts);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  OnSystemThread([&] {
    for (auto _ : state) {
      KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
      KeInsertQueueDpc(&counts.first, nullptr, nullptr);
      KeInsertQueueDpc(&counts.second, nullptr, nullptr);
      KeReleaseSpinLock(&lock, old);
    }
  });
  if (counts.runs != 2 * static_cast<long>(state.iterations())) state.SkipWithError("DPCs lost");
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_DpcsOnOwnThreads)->Threads(1)->Threads(4)->UseRealTime();

// Setting an event nobody waits for, and waiting on one that is set.
void BM_EventSetNoWaiter(benchmark::State& state) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  for (auto _ : state) KeSetEvent(&e, 0, FALSE);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventSetNoWaiter)->Threads(1)->Threads(4)->UseRealTime();

void BM_WaitOnSetEvent(benchmark::State& state) {
  static KEVENT& e = *[] {
    static KEVENT set;
    KeInitializeEvent(&set, NotificationEvent, TRUE);
    return &set;
  }();
  for (auto _ : state) KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WaitOnSetEvent)->Threads(1)->Threads(4)->UseRealTime();

// A mutex acquired and released by one thread, and the same with it already
// held (recursion).
void BM_MutexUncontended(benchmark::State& state) {
  KMUTEX m;
  KeInitializeMutex(&m, 0);
  if (state.range(0)) KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
  for (auto _ : state) {
    KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&m, FALSE);
  }
  if (state.range(0)) KeReleaseMutex(&m, FALSE);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexUncontended)->ArgName("held")->Arg(0)->Arg(1)->UseRealTime();

// Threads each take and give back one shared mutex around a short critical
// section (as workers do with a socket's send mutex); with 1 thread there is
// no contention. One iteration is one acquire and release.
void BM_MutexShared(benchmark::State& state) {
  static KMUTEX& m = *[] {
    static KMUTEX shared;
    KeInitializeMutex(&shared, 0);
    return &shared;
  }();
  static long counter = 0;
  for (auto _ : state) {
    KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
    benchmark::DoNotOptimize(++counter);
    KeReleaseMutex(&m, FALSE);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexShared)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Each thread takes and gives back its own mutex: no contention on the
// object, only on whatever the dispatcher shares between objects.
void BM_MutexPerThread(benchmark::State& state) {
  KMUTEX m;
  KeInitializeMutex(&m, 0);
  for (auto _ : state) {
    KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&m, FALSE);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexPerThread)->Threads(1)->Threads(4)->UseRealTime();

// A semaphore released with no waiter and waited on with a count left.
void BM_SemaphoreNoWaiter(benchmark::State& state) {
  KSEMAPHORE s;
  KeInitializeSemaphore(&s, 0, 1);
  for (auto _ : state) {
    KeReleaseSemaphore(&s, 0, 1, FALSE);
    KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SemaphoreNoWaiter)->Threads(1)->Threads(4)->UseRealTime();

// Many threads each wait with a time-out on an event of their own and
// answer on a second one; the benchmark's threads set the events of their
// share of them and wait for every answer. One item is one wait ended by a
// set and answered. Arg: waiting threads per benchmark thread.
struct OwnEvents {
  struct Waiter {
    KEVENT wake, answer;
  };
  std::vector<std::unique_ptr<Waiter>> waiters;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
};
OwnEvents* gOwnEvents = nullptr;

void BM_TimedWaitsOnOwnEvents(benchmark::State& state) {
  const size_t share = static_cast<size_t>(state.range(0));
  if (state.thread_index() == 0) {
    gOwnEvents = new OwnEvents;
    const size_t total = share * static_cast<size_t>(state.threads());
    for (size_t i = 0; i < total; ++i) {
      auto w = std::make_unique<OwnEvents::Waiter>();
      KeInitializeEvent(&w->wake, SynchronizationEvent, FALSE);
      KeInitializeEvent(&w->answer, SynchronizationEvent, FALSE);
      gOwnEvents->threads.emplace_back([w = w.get(), o = gOwnEvents] {
        while (!o->stop.load(std::memory_order_relaxed)) {
          LARGE_INTEGER t = RelativeMs(20);
          if (KeWaitForSingleObject(&w->wake, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS)
            KeSetEvent(&w->answer, 0, FALSE);
        }
      });
      gOwnEvents->waiters.push_back(std::move(w));
    }
  }
  const size_t first = share * static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    OwnEvents& o = *gOwnEvents;
    for (size_t i = first; i < first + share; ++i) KeSetEvent(&o.waiters[i]->wake, 0, FALSE);
    for (size_t i = first; i < first + share; ++i) {
      LARGE_INTEGER t = RelativeMs(5000);
      KeWaitForSingleObject(&o.waiters[i]->answer, Executive, KernelMode, FALSE, &t);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(share));
  if (state.thread_index() == 0) {
    gOwnEvents->stop = true;
    for (auto& w : gOwnEvents->waiters) KeSetEvent(&w->wake, 0, FALSE);
    for (auto& t : gOwnEvents->threads) t.join();
    delete gOwnEvents;
    gOwnEvents = nullptr;
  }
}
BENCHMARK(BM_TimedWaitsOnOwnEvents)->Arg(16)->Arg(256)->Threads(1)->Threads(4)->UseRealTime();

// Many threads each in a loop of 1 ms timed waits that end by their time-out
// (an idle worker's timer table). One item is one such wait, on any thread;
// the benchmark's own thread takes part.
void BM_ShortTimedWaits(benchmark::State& state) {
  const int others = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false};
  std::atomic<long long> waits{0};
  auto loop = [&] {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    long long mine = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      LARGE_INTEGER t = RelativeMs(1);
      KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t);
      ++mine;
    }
    waits += mine;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < others; ++i) threads.emplace_back(loop);
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  long long before = 0;
  for (auto _ : state) {
    LARGE_INTEGER t = RelativeMs(1);
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t);
    ++before;
  }
  stop = true;
  for (auto& t : threads) t.join();
  state.SetItemsProcessed(waits.load() + before);
}
BENCHMARK(BM_ShortTimedWaits)->Arg(0)->Arg(256)->Arg(2048)->UseRealTime();

}  // namespace

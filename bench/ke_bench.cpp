// The dispatcher's own costs: arming and cancelling kernel timers, a timer's
// fire through its DPC, timed waits handed back and forth between two
// threads, a DPC queued from a system thread, events with no waiter, and
// mutexes and semaphores taken and given back with and without contention.
#include <benchmark/benchmark.h>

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

}  // namespace

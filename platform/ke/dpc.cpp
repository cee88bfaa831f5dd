// DPCs and system work items.
//
// DPCs run at DISPATCH_LEVEL in queue order. A platform thread (a system
// thread or a system worker) has a DPC queue of its own, as a processor has:
// what it queues runs on it as soon as its level drops below DISPATCH_LEVEL,
// which saves a thread hop. DPCs queued by other threads (a host's own
// threads, the DPC thread itself) run on the DPC thread; kernel timers' DPCs
// on the timer thread in real time, on the DPC thread when Advance expires
// them.
// A DPC queued while its object's routine runs still runs after that run, on
// the thread that runs it, so that one DPC object never runs twice at once.
// Work items run at PASSIVE_LEVEL on a small pool of system worker threads.
#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "platform/ke/internal.h"

namespace platform::ke {
namespace {

constexpr int kWorkerThreads = 4;

struct DpcQueue {
  std::deque<PKDPC> dpcs;
};

struct Running {
  PKDPC dpc;  // compared only: its routine may free it
  DpcQueue* queue;
};

// Every DPC queue, the DPCs running and the counts are guarded by the DPC
// lock, taken after the timer lock where both are held; the work queue by a
// lock of its own.
struct Queues {
  std::mutex lock;
  DpcQueue dpcs;  // the DPC thread's
  std::condition_variable dpcCv;
  std::condition_variable dpcDrained;
  bool dpcStarted = false;
  std::vector<Running> running;
  unsigned long long dpcsQueued = 0;
  unsigned long long dpcsDone = 0;
  // Queued or running, anywhere; dropped (release) after a routine ran, so
  // that Settle, seeing none, sees what the routines did.
  std::atomic<long> outstanding{0};

  std::mutex workLock;
  std::deque<PWORK_QUEUE_ITEM> work;
  std::condition_variable workCv;
  bool workStarted = false;
};

Queues& Q() {
  static Queues* q = new Queues;
  return *q;
}

thread_local DpcQueue tDpcs;
thread_local bool tTimerThread = false;

void DpcThreadMain();

// A platform thread runs the DPCs it queues (KTHREAD::Counted: made by
// PsCreateSystemThread, or a system worker).
bool RunsOwnDpcs() { return KeGetCurrentThread()->Counted; }

DpcQueue* RunningOn(Queues& q, PKDPC dpc) {
  for (const Running& r : q.running)
    if (r.dpc == dpc) return r.queue;
  return nullptr;
}

// DPC lock held. The queue is the one the DPC's object runs on now, if it
// runs; otherwise the caller's own, or the DPC thread's.
bool InsertDpc(Queues& q, PKDPC dpc, PVOID argument1, PVOID argument2, DpcQueue* own) {
  if (dpc->Inserted) return false;
  dpc->SystemArgument1 = argument1;
  dpc->SystemArgument2 = argument2;
  dpc->Inserted = TRUE;
  DpcQueue* target = RunningOn(q, dpc);
  if (!target) target = own ? own : &q.dpcs;
  dpc->Queue = target;
  target->dpcs.push_back(dpc);
  ++q.dpcsQueued;
  q.outstanding.fetch_add(1, std::memory_order_acq_rel);
  if (target == &q.dpcs) {
    if (!q.dpcStarted) {
      q.dpcStarted = true;
      std::thread(DpcThreadMain).detach();
    }
    q.dpcCv.notify_one();
  }
  return true;
}

// Runs the DPCs of one queue until it is empty (DPC lock held on entry and
// on return; released while a routine runs).
void Drain(std::unique_lock<std::mutex>& lock, Queues& q, DpcQueue& queue) {
  while (!queue.dpcs.empty()) {
    PKDPC dpc = queue.dpcs.front();
    queue.dpcs.pop_front();
    dpc->Inserted = FALSE;
    dpc->Queue = nullptr;
    q.running.push_back(Running{dpc, &queue});
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
    lock.unlock();
    routine(dpc, context, a1, a2);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
      PlatformBugCheck("DPC routine %p returned at IRQL %u", reinterpret_cast<void*>(routine), KeGetCurrentIrql());
    lock.lock();
    q.running.erase(std::find_if(q.running.begin(), q.running.end(),
                                 [&](const Running& r) { return r.dpc == dpc && r.queue == &queue; }));
    ++q.dpcsDone;
    q.outstanding.fetch_sub(1, std::memory_order_release);
    q.dpcDrained.notify_all();
  }
}

void DpcThreadMain() {
  Queues& q = Q();
  std::unique_lock<std::mutex> lock(q.lock);
  for (;;) {
    while (q.dpcs.dpcs.empty()) q.dpcCv.wait(lock);
    lock.unlock();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    lock.lock();
    Drain(lock, q, q.dpcs);
    lock.unlock();
    KeLowerIrql(old);
    lock.lock();
  }
}

// A worker counts itself idle only under the work lock, so that Settle,
// which looks at the queue under it, never sees an item queued and nobody
// busy.
void WorkerThread() {
  KTHREAD* self = KeGetCurrentThread();
  Queues& q = Q();
  std::unique_lock<std::mutex> lock(q.workLock);
  self->Counted = true;
  gBusyThreads.fetch_add(1, std::memory_order_acq_rel);
  for (;;) {
    if (q.work.empty()) {
      gBusyThreads.fetch_sub(1, std::memory_order_acq_rel);
      while (q.work.empty()) q.workCv.wait(lock);
      gBusyThreads.fetch_add(1, std::memory_order_acq_rel);
    }
    PWORK_QUEUE_ITEM item = q.work.front();
    q.work.pop_front();
    PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
    PVOID parameter = item->Parameter;
    lock.unlock();
    routine(parameter);  // the item may be freed by its routine
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
      PlatformBugCheck("work item %p returned at IRQL %u", reinterpret_cast<void*>(routine), KeGetCurrentIrql());
    lock.lock();
  }
}

}  // namespace

bool QueueDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2) {
  Queues& q = Q();
  std::lock_guard<std::mutex> lock(q.lock);
  if (!InsertDpc(q, dpc, argument1, argument2, tTimerThread ? &tDpcs : nullptr)) return false;
  if (tTimerThread) MarkThreadDpcsPending();
  return true;
}

void RunTimerDpcsHere() { tTimerThread = true; }

void RunThreadDpcs() {
  Queues& q = Q();
  std::unique_lock<std::mutex> lock(q.lock);
  Drain(lock, q, tDpcs);
}

bool DpcIdle() { return Q().outstanding.load(std::memory_order_acquire) == 0; }
bool WorkIdle() {
  Queues& q = Q();
  std::lock_guard<std::mutex> lock(q.workLock);
  return q.work.empty();
}

}  // namespace platform::ke

using namespace platform::ke;

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID deferredContext) {
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = deferredContext;
  dpc->SystemArgument1 = nullptr;
  dpc->SystemArgument2 = nullptr;
  dpc->Inserted = FALSE;
  dpc->Queue = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
  Queues& q = Q();
  const bool own = RunsOwnDpcs();
  {
    std::lock_guard<std::mutex> lock(q.lock);
    if (!InsertDpc(q, dpc, systemArgument1, systemArgument2, own ? &tDpcs : nullptr)) return FALSE;
  }
  if (own) {
    MarkThreadDpcsPending();
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      KeLowerIrql(old);  // runs it now
    }
  }
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
  Queues& q = Q();
  std::lock_guard<std::mutex> lock(q.lock);
  if (!dpc->Inserted) return FALSE;
  auto& dpcs = static_cast<DpcQueue*>(dpc->Queue)->dpcs;
  dpcs.erase(std::find(dpcs.begin(), dpcs.end(), dpc));
  dpc->Inserted = FALSE;
  dpc->Queue = nullptr;
  q.outstanding.fetch_sub(1, std::memory_order_release);
  q.dpcDrained.notify_all();
  return TRUE;
}

void KeFlushQueuedDpcs() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) PlatformBugCheck("KeFlushQueuedDpcs above PASSIVE_LEVEL");
  Queues& q = Q();
  std::unique_lock<std::mutex> lock(q.lock);
  unsigned long long target = q.dpcsQueued;
  while (q.dpcsDone < target && q.outstanding.load(std::memory_order_acquire) > 0) q.dpcDrained.wait(lock);
}

void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE) {
  Queues& q = Q();
  std::lock_guard<std::mutex> lock(q.workLock);
  q.work.push_back(item);
  if (!q.workStarted) {
    q.workStarted = true;
    for (int i = 0; i < kWorkerThreads; ++i) std::thread(WorkerThread).detach();
  }
  q.workCv.notify_one();
}

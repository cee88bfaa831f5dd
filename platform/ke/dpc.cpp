// DPCs and system work items.
//
// DPCs run one at a time on the DPC thread at DISPATCH_LEVEL, in queue order.
// Work items run at PASSIVE_LEVEL on a small pool of system worker threads.
#include <deque>
#include <thread>

#include "platform/ke/internal.h"

namespace platform::ke {
namespace {

constexpr int kWorkerThreads = 4;

struct Queues {
  std::deque<PKDPC> dpcs;
  std::condition_variable dpcCv;
  std::condition_variable dpcDrained;
  bool dpcRunning = false;
  bool dpcStarted = false;
  unsigned long long dpcsQueued = 0;
  unsigned long long dpcsDone = 0;

  std::deque<PWORK_QUEUE_ITEM> work;
  std::condition_variable workCv;
  bool workStarted = false;
};

Queues& Q() {
  static Queues* q = new Queues;
  return *q;
}

void DpcThread() {
  KTHREAD* self = KeGetCurrentThread();
  (void)self;
  std::unique_lock<std::mutex> lock(DispatcherLock());
  Queues& q = Q();
  for (;;) {
    while (q.dpcs.empty()) q.dpcCv.wait(lock);
    PKDPC dpc = q.dpcs.front();
    q.dpcs.pop_front();
    dpc->Inserted = FALSE;
    q.dpcRunning = true;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
    lock.unlock();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    routine(dpc, context, a1, a2);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
      PlatformBugCheck("DPC routine %p returned at IRQL %u", reinterpret_cast<void*>(routine), KeGetCurrentIrql());
    KeLowerIrql(old);
    lock.lock();
    q.dpcRunning = false;
    ++q.dpcsDone;
    q.dpcDrained.notify_all();
  }
}

void WorkerThread() {
  KTHREAD* self = KeGetCurrentThread();
  std::unique_lock<std::mutex> lock(DispatcherLock());
  self->Counted = true;
  ++gBusyThreads;
  Queues& q = Q();
  for (;;) {
    if (q.work.empty()) {
      --gBusyThreads;
      while (q.work.empty()) q.workCv.wait(lock);
      ++gBusyThreads;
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
  if (dpc->Inserted) return false;
  dpc->SystemArgument1 = argument1;
  dpc->SystemArgument2 = argument2;
  dpc->Inserted = TRUE;
  q.dpcs.push_back(dpc);
  ++q.dpcsQueued;
  if (!q.dpcStarted) {
    q.dpcStarted = true;
    std::thread(DpcThread).detach();
  }
  q.dpcCv.notify_one();
  return true;
}

bool DpcIdle() { return Q().dpcs.empty() && !Q().dpcRunning; }
bool WorkIdle() { return Q().work.empty(); }

}  // namespace platform::ke

using namespace platform::ke;

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID deferredContext) {
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = deferredContext;
  dpc->SystemArgument1 = nullptr;
  dpc->SystemArgument2 = nullptr;
  dpc->Inserted = FALSE;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
  std::lock_guard<std::mutex> lock(DispatcherLock());
  return QueueDpcLocked(dpc, systemArgument1, systemArgument2) ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
  std::lock_guard<std::mutex> lock(DispatcherLock());
  if (!dpc->Inserted) return FALSE;
  auto& dpcs = Q().dpcs;
  for (auto it = dpcs.begin(); it != dpcs.end(); ++it) {
    if (*it == dpc) {
      dpcs.erase(it);
      break;
    }
  }
  dpc->Inserted = FALSE;
  return TRUE;
}

void KeFlushQueuedDpcs() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) PlatformBugCheck("KeFlushQueuedDpcs above PASSIVE_LEVEL");
  std::unique_lock<std::mutex> lock(DispatcherLock());
  Queues& q = Q();
  unsigned long long target = q.dpcsQueued;
  while (q.dpcsDone < target && !(q.dpcs.empty() && !q.dpcRunning)) q.dpcDrained.wait(lock);
}

void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE) {
  std::lock_guard<std::mutex> lock(DispatcherLock());
  Queues& q = Q();
  q.work.push_back(item);
  if (!q.workStarted) {
    q.workStarted = true;
    for (int i = 0; i < kWorkerThreads; ++i) std::thread(WorkerThread).detach();
  }
  q.workCv.notify_one();
}

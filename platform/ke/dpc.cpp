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
//
// Threads queueing and running DPCs on different queues meet on no common
// lock: each queue has a lock of its own, and a thread's own queue is mostly
// used by that thread alone. A DPC object's state (queued or not, its
// arguments, and whether its routine runs) belongs to its home queue (Queue):
// the one it waits in, or ran from last. The home changes only under the
// lock of the home it leaves, so a thread finds it by reading Queue, taking
// that queue's lock and checking that Queue still names it.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ke/internal.h"

namespace platform::ke {
namespace {

constexpr int kWorkerThreads = 4;

struct Entry {
  PKDPC dpc;
  ULONGLONG seq;  // the queue's count of insertions when it came
};

// Sequence numbers let KeFlushQueuedDpcs wait for what was queued before it:
// entries leave a queue in order, so everything up to `seq` is done once no
// entry at or below it waits and none runs.
struct alignas(64) DpcQueue {
  std::mutex lock;
  std::deque<Entry> dpcs;
  ULONGLONG pushed = 0;       // the last entry's seq
  PKDPC runningDpc = nullptr;  // compared only: its routine may free it
  ULONGLONG running = 0;       // seq of the entry whose routine runs; 0 when none
  bool sleeping = false;       // the DPC thread waits for its queue to fill
};

struct Queues {
  DpcQueue dpcs;  // the DPC thread's
  std::condition_variable dpcCv;
  std::atomic<bool> dpcStarted{false};

  // Every queue ever made, for KeFlushQueuedDpcs; a thread's queue is handed
  // back when it ends and reused by the next, never freed (a DPC object's
  // home may still name it).
  std::mutex registryLock;
  std::vector<DpcQueue*> all;
  std::vector<DpcQueue*> spare;

  // KeFlushQueuedDpcs waits under `flushLock`; a queue that moves on looks
  // at `flushWaiters` and wakes it only when someone waits.
  std::mutex flushLock;
  std::condition_variable flushCv;
  std::atomic<int> flushWaiters{0};

  // Queued or running, anywhere; dropped (release) after a routine ran, so
  // that Settle, seeing none, sees what the routines did.
  std::atomic<long> outstanding{0};

  std::mutex workLock;
  std::deque<PWORK_QUEUE_ITEM> work;
  std::condition_variable workCv;
  bool workStarted = false;

  Queues() { all.push_back(&dpcs); }
};

Queues& Q() {
  static Queues* q = new Queues;
  return *q;
}

// A thread's own queue, taken from the spares when it first needs one and
// handed back when it ends.
class OwnQueue {
 public:
  ~OwnQueue() {
    if (!queue_) return;
    Queues& q = Q();
    std::lock_guard<std::mutex> lock(q.registryLock);
    q.spare.push_back(queue_);
    queue_ = nullptr;
  }
  DpcQueue& Get() {
    if (!queue_) {
      Queues& q = Q();
      std::lock_guard<std::mutex> lock(q.registryLock);
      if (q.spare.empty()) {
        queue_ = new DpcQueue;
        q.all.push_back(queue_);
      } else {
        queue_ = q.spare.back();
        q.spare.pop_back();
      }
    }
    return *queue_;
  }

 private:
  DpcQueue* queue_ = nullptr;
};

thread_local OwnQueue tDpcs;
thread_local bool tTimerThread = false;

void DpcThreadMain();

// A platform thread runs the DPCs it queues (KTHREAD::Counted: made by
// PsCreateSystemThread, or a system worker).
bool RunsOwnDpcs() { return KeGetCurrentThread()->Counted; }

std::atomic_ref<void*> HomeOf(PKDPC dpc) { return std::atomic_ref<void*>(dpc->Queue); }

// Takes the lock of the DPC's home and returns the home; null (nothing
// locked) when the object never was queued.
DpcQueue* LockHome(PKDPC dpc) {
  for (;;) {
    auto* home = static_cast<DpcQueue*>(HomeOf(dpc).load(std::memory_order_acquire));
    if (!home) return nullptr;
    home->lock.lock();
    if (HomeOf(dpc).load(std::memory_order_relaxed) == home) return home;
    home->lock.unlock();
  }
}

// A queue moved on (an entry left it or a routine ended): wakes
// KeFlushQueuedDpcs if it waits. The waiter counts itself before it looks at
// the queues, under their locks, which the caller has left.
void QueueMovedOn(Queues& q) {
  if (q.flushWaiters.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard<std::mutex> lock(q.flushLock);
  q.flushCv.notify_all();
}

// Queues the object in `target`, which becomes its home: the target's lock
// held, and its present home's, if it has one.
void Push(Queues& q, PKDPC dpc, PVOID argument1, PVOID argument2, DpcQueue* target, bool& wake) {
  dpc->SystemArgument1 = argument1;
  dpc->SystemArgument2 = argument2;
  dpc->Inserted = TRUE;
  HomeOf(dpc).store(target, std::memory_order_release);
  q.outstanding.fetch_add(1, std::memory_order_acq_rel);
  target->dpcs.push_back(Entry{dpc, ++target->pushed});
  if (target->sleeping) {
    target->sleeping = false;
    wake = true;
  }
}

// The queue is the one the DPC's object runs on now, if it runs; otherwise
// the caller's own, or the DPC thread's.
bool InsertDpc(Queues& q, PKDPC dpc, PVOID argument1, PVOID argument2, DpcQueue* own) {
  DpcQueue* target = own ? own : &q.dpcs;
  bool wake = false;
  for (;;) {
    DpcQueue* home = LockHome(dpc);
    if (!home) {
      // Never queued: the target becomes its home.
      std::lock_guard<std::mutex> lock(target->lock);
      void* none = nullptr;
      if (!HomeOf(dpc).compare_exchange_strong(none, target, std::memory_order_acq_rel)) continue;
      Push(q, dpc, argument1, argument2, target, wake);
      break;
    }
    std::unique_lock<std::mutex> homeLock(home->lock, std::adopt_lock);
    if (dpc->Inserted) return false;
    if (home->runningDpc == dpc || home == target) {
      target = home;
      Push(q, dpc, argument1, argument2, target, wake);
      break;
    }
    // Moving home: both locks, in an order that cannot meet another mover's.
    if (!target->lock.try_lock()) {
      homeLock.unlock();
      std::scoped_lock both(home->lock, target->lock);
      if (HomeOf(dpc).load(std::memory_order_relaxed) != home || dpc->Inserted || home->runningDpc == dpc)
        continue;  // changed meanwhile: looked at afresh
      Push(q, dpc, argument1, argument2, target, wake);
      break;
    }
    std::lock_guard<std::mutex> targetLock(target->lock, std::adopt_lock);
    Push(q, dpc, argument1, argument2, target, wake);
    break;
  }
  if (target == &q.dpcs) {
    if (!q.dpcStarted.load(std::memory_order_acquire) && !q.dpcStarted.exchange(true, std::memory_order_acq_rel))
      std::thread(DpcThreadMain).detach();
    if (wake) q.dpcCv.notify_one();
  }
  return true;
}

// Runs the DPCs of one queue until it is empty (at DISPATCH_LEVEL, on the
// thread the queue belongs to). The entries are at home here.
void Drain(Queues& q, DpcQueue& queue) {
  std::unique_lock<std::mutex> lock(queue.lock);
  for (;;) {
    const bool ran = queue.running != 0;
    queue.runningDpc = nullptr;
    queue.running = 0;
    if (queue.dpcs.empty()) {
      lock.unlock();
      if (ran) QueueMovedOn(q);
      return;
    }
    Entry e = queue.dpcs.front();
    queue.dpcs.pop_front();
    PKDPC dpc = e.dpc;
    dpc->Inserted = FALSE;
    queue.runningDpc = dpc;
    queue.running = e.seq;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
    lock.unlock();
    QueueMovedOn(q);
    routine(dpc, context, a1, a2);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
      PlatformBugCheck("DPC routine %p returned at IRQL %u", reinterpret_cast<void*>(routine), KeGetCurrentIrql());
    q.outstanding.fetch_sub(1, std::memory_order_release);
    lock.lock();
  }
}

void DpcThreadMain() {
  Queues& q = Q();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(q.dpcs.lock);
      while (q.dpcs.dpcs.empty()) {
        q.dpcs.sleeping = true;
        q.dpcCv.wait(lock);
      }
      q.dpcs.sleeping = false;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Drain(q, q.dpcs);
    KeLowerIrql(old);
  }
}

// Whether every entry a queue took up to `seq` has run or been removed
// (queue's lock held).
bool DoneUpTo(const DpcQueue& queue, ULONGLONG seq) {
  if (queue.running != 0 && queue.running <= seq) return false;
  return queue.dpcs.empty() || queue.dpcs.front().seq > seq;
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
  if (!InsertDpc(Q(), dpc, argument1, argument2, tTimerThread ? &tDpcs.Get() : nullptr)) return false;
  if (tTimerThread) MarkThreadDpcsPending();
  return true;
}

void RunTimerDpcsHere() { tTimerThread = true; }

void RunThreadDpcs() { Drain(Q(), tDpcs.Get()); }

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
  const bool own = RunsOwnDpcs();
  if (!InsertDpc(Q(), dpc, systemArgument1, systemArgument2, own ? &tDpcs.Get() : nullptr)) return FALSE;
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
  DpcQueue* home = LockHome(dpc);
  if (!home) return FALSE;
  {
    std::lock_guard<std::mutex> lock(home->lock, std::adopt_lock);
    if (!dpc->Inserted) return FALSE;
    home->dpcs.erase(
        std::find_if(home->dpcs.begin(), home->dpcs.end(), [&](const Entry& e) { return e.dpc == dpc; }));
    dpc->Inserted = FALSE;
  }
  q.outstanding.fetch_sub(1, std::memory_order_release);
  QueueMovedOn(q);
  return TRUE;
}

// Notes each queue's last entry, then waits until every queue is past it.
void KeFlushQueuedDpcs() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) PlatformBugCheck("KeFlushQueuedDpcs above PASSIVE_LEVEL");
  Queues& q = Q();
  std::vector<std::pair<DpcQueue*, ULONGLONG>> marks;
  {
    std::lock_guard<std::mutex> registry(q.registryLock);
    marks.reserve(q.all.size());
    for (DpcQueue* queue : q.all) {
      std::lock_guard<std::mutex> queueLock(queue->lock);
      if (!DoneUpTo(*queue, queue->pushed)) marks.emplace_back(queue, queue->pushed);
    }
  }
  if (marks.empty()) return;
  q.flushWaiters.fetch_add(1, std::memory_order_seq_cst);
  std::unique_lock<std::mutex> lock(q.flushLock);
  for (;;) {
    std::erase_if(marks, [](const std::pair<DpcQueue*, ULONGLONG>& m) {
      std::lock_guard<std::mutex> queueLock(m.first->lock);
      return DoneUpTo(*m.first, m.second);
    });
    if (marks.empty()) break;
    q.flushCv.wait(lock);
  }
  lock.unlock();
  q.flushWaiters.fetch_sub(1, std::memory_order_relaxed);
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

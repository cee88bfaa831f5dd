// Dispatcher objects and waits: events, mutexes, semaphores, kernel timers,
// thread objects; KeWaitForSingleObject / KeWaitForMultipleObjects.
//
// All state lives under the one dispatcher lock. A waiter that cannot be
// satisfied at once hangs wait blocks on its objects and sleeps on a word of
// its own (a futex), outside the lock; whoever signals an object satisfies
// the waiters in arrival order (consuming auto-reset events, semaphore counts
// and mutex ownership for them), ends their waits and wakes them. A woken
// waiter whose wait is over returns without taking the lock again.
//
// Events, mutexes and semaphores also have paths that take no lock: their
// state is atomic, and a set, a release or a wait that finds no waiter
// linked and nothing to wait for is one atomic operation or two. A waiter
// links its wait block and then looks at the state again, and a setter or
// releaser changes the state and then looks for wait blocks: one of the two
// sees the other. A free mutex is taken by changing its state from 1 to 0,
// and only then is its owner written; its owner alone changes the state
// while it is held (recursion) and gives it back by clearing the owner and
// then setting the state to 1. Whoever takes an object under the lock (a
// waiter satisfied on its behalf) takes it with the same atomic operations,
// since a thread without the lock may take it at the same moment.
// The state word of these objects also carries a mark while a wait block is
// linked to them (set and cleared under the lock, by the first link and the
// last unlink): the one atomic operation that sets or releases the object
// tells its caller whether to look for waiters, and a caller told no touches
// the object no more (a waiter may take it, return and free it at once). A
// caller told yes touches the object under the lock only while it is still
// in the set of objects with a wait block linked: the waiter may have taken
// the object on its own meanwhile, unlinked, returned and freed it.
//
// Kernel timers live in one deadline queue, served by the timer thread in
// real time and by platform::clock::Advance in manual time. The timer thread
// is woken only for a deadline earlier than the one it sleeps for. In real
// time a timed wait times itself out (a timed sleep on its own word) and
// never touches the timer thread; in manual time its deadline
// joins the queue, so that Advance ends it.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/ke/internal.h"

struct KWAIT_BLOCK {
  platform::ke::WaitContext* Context;
  DISPATCHER_HEADER* Object;
  KWAIT_BLOCK* Next;
  KWAIT_BLOCK* Prev;
};

namespace platform::ke {

struct Deadline {
  KTIMER* timer;
  WaitContext* wait;
};
using DeadlineQueue = std::multimap<ULONGLONG, Deadline>;
struct WaitContext;
DeadlineQueue::iterator InsertWaitDeadline(WaitContext* w, ULONGLONG due);

struct WaitContext {
  // Bit 0: the wait is over (status is set); the rest counts the times its
  // thread was asked to look again. The thread sleeps on this word (a futex)
  // and, once the bit is set, returns without taking the lock again.
  std::atomic<uint32_t> word{0};
  NTSTATUS status = STATUS_SUCCESS;
  KTHREAD* thread = nullptr;
  WAIT_TYPE type = WaitAny;
  ULONG count = 0;
  bool alertable = false;
  DISPATCHER_HEADER* objects[MAXIMUM_WAIT_OBJECTS];  // the first `count` are set
  KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
  bool timed = false;  // in the deadline queue (manual time)
  DeadlineQueue::iterator deadline;
  bool selfTimed = false;  // times itself out at `due` (real time)
  ULONGLONG due = 0;
  WaitContext* nextTimed = nullptr;  // the list of self-timed waits
  WaitContext* prevTimed = nullptr;
  WaitContext* nextEnded = nullptr;  // waits ended by one WakeWaiters
};

long gBusyThreads = 0;

namespace {

bool IsDone(const WaitContext& w) { return (w.word.load(std::memory_order_acquire) & 1) != 0; }

// Wakes the thread sleeping on `word`. Only the address is used: the wait
// it belongs to may be over and gone by now, and a wake that finds another
// sleeper there is taken as spurious.
void WakeWord(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps while `word` holds `seen`, until `until` when given. False when the
// time ran out.
bool SleepOn(std::atomic<uint32_t>& word, uint32_t seen, const std::chrono::steady_clock::time_point* until) {
  timespec at{};
  if (until) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
    if (ns < 0) ns = 0;
    at.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen,
                   until ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(r == -1 && errno == ETIMEDOUT);
}

constexpr ULONGLONG kNoDeadline = ~0ULL;

struct TimerState {
  DeadlineQueue queue;
  std::unordered_map<KTIMER*, DeadlineQueue::iterator> timers;
  std::condition_variable cv;
  bool started = false;
  // The deadline the timer thread sleeps for: kNoDeadline while it sleeps
  // with nothing due (or in manual time), 0 while it runs.
  ULONGLONG sleepUntil = 0;
  WaitContext* selfTimed = nullptr;  // waits that time themselves out
};

TimerState& Timers() {
  static TimerState* s = new TimerState;
  return *s;
}

void StartTimerThreadLocked();

// ---- object state ----------------------------------------------------------

// The state is read and written atomically: events', mutexes' and
// semaphores' are also used without the lock. Theirs carries kWaitersMark
// (added) while a wait block is linked to the object; their states stay
// within +-2^29, so a marked state is below -2^29 and an unmarked one above.
constexpr LONG kWaitersMark = -(1L << 30);
constexpr LONG kMostState = (1L << 29) - 1;
bool Marked(LONG raw) { return raw < kWaitersMark / 2; }
LONG ValueOf(LONG raw) { return Marked(raw) ? raw - kWaitersMark : raw; }
bool CarriesMark(const DISPATCHER_HEADER* h) {
  return h->Type == kNotificationEvent || h->Type == kSynchronizationEvent || h->Type == kMutex ||
         h->Type == kSemaphore;
}

std::atomic_ref<LONG> StateOf(DISPATCHER_HEADER* h) { return std::atomic_ref<LONG>(h->SignalState); }
LONG ValueNow(DISPATCHER_HEADER* h) { return ValueOf(StateOf(h).load(std::memory_order_seq_cst)); }
// The wait list head is only used under the lock.
KWAIT_BLOCK* Head(DISPATCHER_HEADER* h) { return h->WaitListHead; }

// An event's state is bit 0 (the mark leaves it clear): set and reset are
// one bit operation each.
constexpr LONG kEventSet = 1;

// Takes a set event without the lock: a notification event stays set, a
// synchronisation event is reset by the one waiter that takes it.
bool TakeEvent(DISPATCHER_HEADER* h) {
  if (h->Type == kNotificationEvent) return (StateOf(h).load(std::memory_order_acquire) & kEventSet) != 0;
  return (StateOf(h).fetch_and(~kEventSet, std::memory_order_acq_rel) & kEventSet) != 0;
}

std::atomic_ref<KTHREAD*> OwnerOf(KMUTEX* m) { return std::atomic_ref<KTHREAD*>(m->OwnerThread); }

// Takes a mutex for `thread` without the lock: a free one (state 1 to 0,
// then the owner), or one the thread holds already (one level deeper; only
// the owner changes the state of a held mutex).
bool TakeMutex(KMUTEX* m, KTHREAD* thread) {
  std::atomic_ref<LONG> state = StateOf(&m->Header);
  if (OwnerOf(m).load(std::memory_order_relaxed) == thread) {
    state.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  LONG raw = state.load(std::memory_order_relaxed);
  do {
    if (ValueOf(raw) != 1) return false;
  } while (!state.compare_exchange_weak(raw, raw - 1, std::memory_order_acquire, std::memory_order_relaxed));
  OwnerOf(m).store(thread, std::memory_order_relaxed);
  return true;
}

// Takes one count of a semaphore without the lock.
bool TakeSemaphore(DISPATCHER_HEADER* h) {
  std::atomic_ref<LONG> state = StateOf(h);
  LONG raw = state.load(std::memory_order_relaxed);
  while (ValueOf(raw) > 0)
    if (state.compare_exchange_weak(raw, raw - 1, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  return false;
}

bool IsSignalled(DISPATCHER_HEADER* h, KTHREAD* thread) {
  LONG state = ValueNow(h);
  if (h->Type == kNotificationEvent || h->Type == kSynchronizationEvent) return (state & kEventSet) != 0;
  if (h->Type != kMutex) return state > 0;
  return state > 0 || OwnerOf(reinterpret_cast<KMUTEX*>(h)).load(std::memory_order_relaxed) == thread;
}

// A single wait's path without the lock: takes the object when it is
// signalled and is an event, a mutex or a semaphore.
bool TakeAtOnce(DISPATCHER_HEADER* h, KTHREAD* thread) {
  switch (h->Type) {
    case kNotificationEvent:
    case kSynchronizationEvent:
      return TakeEvent(h);
    case kMutex:
      return TakeMutex(reinterpret_cast<KMUTEX*>(h), thread);
    case kSemaphore:
      return TakeSemaphore(h);
    default:
      return false;
  }
}

// Objects that a thread holding no lock may take at any moment.
bool TakenWithoutLock(DISPATCHER_HEADER* h) {
  return h->Type == kSynchronizationEvent || h->Type == kMutex || h->Type == kSemaphore;
}

// Lock held; false when an object that can be taken without the lock was
// taken meanwhile by a thread that holds none.
bool Consume(DISPATCHER_HEADER* h, KTHREAD* thread) {
  switch (h->Type) {
    case kSynchronizationEvent:
      return TakeEvent(h);
    case kSynchronizationTimer:
      StateOf(h).store(0, std::memory_order_relaxed);
      break;
    case kSemaphore:
      return TakeSemaphore(h);
    case kMutex:
      return TakeMutex(reinterpret_cast<KMUTEX*>(h), thread);
    default:
      break;
  }
  return true;
}

// Gives back what Consume took for a wait that cannot be satisfied after all
// (lock held). A waiter linked meanwhile is linked under the lock and looks
// at the object itself; a thread that releases meanwhile sees the wait
// blocks and wakes them once it has the lock.
void PutBack(DISPATCHER_HEADER* h) {
  switch (h->Type) {
    case kSynchronizationEvent:
      StateOf(h).fetch_or(kEventSet, std::memory_order_release);
      break;
    case kSemaphore:
      StateOf(h).fetch_add(1, std::memory_order_release);
      break;
    case kMutex: {
      auto* m = reinterpret_cast<KMUTEX*>(h);
      if (ValueOf(StateOf(h).load(std::memory_order_relaxed)) < 0) {
        StateOf(h).fetch_add(1, std::memory_order_relaxed);
      } else {
        OwnerOf(m).store(nullptr, std::memory_order_relaxed);
        StateOf(h).fetch_add(1, std::memory_order_release);
      }
      break;
    }
    default:
      break;
  }
}

bool TrySatisfy(WaitContext& w) {
  if (w.type == WaitAny) {
    for (ULONG i = 0; i < w.count; ++i) {
      if (IsSignalled(w.objects[i], w.thread) && Consume(w.objects[i], w.thread)) {
        w.status = static_cast<NTSTATUS>(STATUS_WAIT_0 + i);
        return true;
      }
    }
    return false;
  }
  for (ULONG i = 0; i < w.count; ++i)
    if (!IsSignalled(w.objects[i], w.thread)) return false;
  // The objects that can be taken from under the lock first: one gone puts
  // back those already taken, latest first.
  for (ULONG i = 0; i < w.count; ++i) {
    if (!TakenWithoutLock(w.objects[i]) || Consume(w.objects[i], w.thread)) continue;
    for (ULONG j = i; j-- > 0;)
      if (TakenWithoutLock(w.objects[j])) PutBack(w.objects[j]);
    return false;
  }
  for (ULONG i = 0; i < w.count; ++i)
    if (!TakenWithoutLock(w.objects[i])) Consume(w.objects[i], w.thread);
  w.status = STATUS_SUCCESS;
  return true;
}

// ---- wait blocks -------------------------------------------------------------

// The objects with a wait block linked (lock held). A thread that set or
// released an object without the lock and then saw a wait block looks here
// once it has the lock: the waiter may have taken the object meanwhile on
// its own, returned and freed it (an event in its frame), and an object
// that is not here is not touched.
std::unordered_set<DISPATCHER_HEADER*>& WaitedOn() {
  static auto* s = new std::unordered_set<DISPATCHER_HEADER*>;
  return *s;
}

// Wakes the waiters of an object set or released without the lock (lock
// held), if it still has any.
void WakeWaitersIfWaitedOn(DISPATCHER_HEADER* h) {
  if (WaitedOn().count(h)) WakeWaiters(h);
}

void Link(KWAIT_BLOCK* b) {
  DISPATCHER_HEADER* h = b->Object;
  if (!Head(h)) {
    WaitedOn().insert(h);
    b->Next = b->Prev = b;
    h->WaitListHead = b;
    if (CarriesMark(h)) StateOf(h).fetch_add(kWaitersMark, std::memory_order_seq_cst);
    return;
  }
  KWAIT_BLOCK* head = Head(h);
  b->Next = head;
  b->Prev = head->Prev;
  head->Prev->Next = b;
  head->Prev = b;
}

void Unlink(KWAIT_BLOCK* b) {
  DISPATCHER_HEADER* h = b->Object;
  if (b->Next == b) {
    h->WaitListHead = nullptr;
    WaitedOn().erase(h);
    if (CarriesMark(h)) StateOf(h).fetch_sub(kWaitersMark, std::memory_order_relaxed);
  } else {
    b->Prev->Next = b->Next;
    b->Next->Prev = b->Prev;
    if (Head(h) == b) h->WaitListHead = b->Next;
  }
  b->Next = b->Prev = nullptr;
}

void LinkSelfTimed(WaitContext& w) {
  TimerState& s = Timers();
  w.selfTimed = true;
  w.prevTimed = nullptr;
  w.nextTimed = s.selfTimed;
  if (s.selfTimed) s.selfTimed->prevTimed = &w;
  s.selfTimed = &w;
}

void UnlinkSelfTimed(WaitContext& w) {
  TimerState& s = Timers();
  if (w.prevTimed) {
    w.prevTimed->nextTimed = w.nextTimed;
  } else {
    s.selfTimed = w.nextTimed;
  }
  if (w.nextTimed) w.nextTimed->prevTimed = w.prevTimed;
  w.nextTimed = w.prevTimed = nullptr;
  w.selfTimed = false;
}

// Ends a wait with its status set (lock held), all but letting its thread
// go (Release).
void EndWait(WaitContext& w) {
  for (ULONG i = 0; i < w.count; ++i)
    if (w.blocks[i].Next) Unlink(&w.blocks[i]);
  if (w.timed) {
    Timers().queue.erase(w.deadline);
    w.timed = false;
  }
  if (w.selfTimed) UnlinkSelfTimed(w);
  if (w.thread->Counted) ++gBusyThreads;
  w.thread->CurrentWait = nullptr;
}

// Lets the thread of an ended wait return (lock held). It may return at
// once, without the lock, and take with it the wait and any object it waited
// for that lives in its frame (an event on its stack): whoever releases it
// touches neither afterwards.
void Release(WaitContext& w) {
  std::atomic<uint32_t>* word = &w.word;
  word->fetch_or(1, std::memory_order_release);
  WakeWord(word);
}

void Complete(WaitContext& w) {
  EndWait(w);
  Release(w);
}

// ---- deadlines ---------------------------------------------------------------

// A new deadline in the queue wakes the timer thread only when it sleeps for
// a later one; in manual time Advance serves the queue (lock held).
void WakeTimerThreadFor(ULONGLONG due) {
  TimerState& s = Timers();
  StartTimerThreadLocked();
  if (!ClockIsManual() && due < s.sleepUntil) s.cv.notify_one();
}

void InsertTimerLocked(KTIMER* t, ULONGLONG due) {
  TimerState& s = Timers();
  t->DueTime = due;
  t->Inserted = TRUE;
  s.timers[t] = s.queue.emplace(due, Deadline{t, nullptr});
  WakeTimerThreadFor(due);
}

bool RemoveTimerLocked(KTIMER* t) {
  TimerState& s = Timers();
  auto it = s.timers.find(t);
  if (it == s.timers.end()) return false;
  s.queue.erase(it->second);
  s.timers.erase(it);
  t->Inserted = FALSE;
  return true;
}

// The waiters go last: one of them may own the timer and its DPC.
void ExpireTimer(KTIMER* t) {
  Timers().timers.erase(t);
  t->Inserted = FALSE;
  StateOf(&t->Header).store(1, std::memory_order_relaxed);
  if (t->Period > 0) InsertTimerLocked(t, t->DueTime + static_cast<ULONGLONG>(t->Period) * 10000);
  if (t->Dpc) QueueDpcLocked(t->Dpc, nullptr, nullptr);  // the DPC queue shares the lock
  WakeWaiters(&t->Header);
}

void TimerThread() {
  RunTimerDpcsHere();
  std::unique_lock<std::mutex> lock(DispatcherLock());
  TimerState& s = Timers();
  for (;;) {
    if (!ClockIsManual() && ProcessExpired(InterruptTime())) {
      // The DPCs of the timers that expired run here, as the clock
      // interrupt's do on its processor.
      lock.unlock();
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      KeLowerIrql(old);
      lock.lock();
      continue;
    }
    if (ClockIsManual() || s.queue.empty()) {
      s.sleepUntil = kNoDeadline;
      s.cv.wait(lock);
    } else {
      s.sleepUntil = s.queue.begin()->first;
      s.cv.wait_until(lock, SteadyPointFor(s.sleepUntil));
    }
    s.sleepUntil = 0;
  }
}

void StartTimerThreadLocked() {
  TimerState& s = Timers();
  if (s.started) return;
  s.started = true;
  std::thread(TimerThread).detach();
}

ULONGLONG DeadlineFrom(const LARGE_INTEGER& t) {
  ULONGLONG now = InterruptTime();
  if (t.QuadPart < 0) return now + static_cast<ULONGLONG>(-t.QuadPart);
  LARGE_INTEGER sys;
  KeQuerySystemTime(&sys);
  LONGLONG ahead = t.QuadPart - sys.QuadPart;
  return ahead > 0 ? now + static_cast<ULONGLONG>(ahead) : now;
}

KTHREAD* CurrentThreadChecked() { return KeGetCurrentThread(); }

}  // namespace

std::mutex& DispatcherLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

void ClockModeChanged() {
  TimerState& s = Timers();
  if (ClockIsManual()) {
    // Waits that time themselves out in real time now end by Advance.
    while (WaitContext* w = s.selfTimed) {
      UnlinkSelfTimed(*w);
      w->deadline = InsertWaitDeadline(w, w->due);
      w->timed = true;
      w->word.fetch_add(2, std::memory_order_relaxed);
      WakeWord(&w->word);
    }
    ProcessExpired(InterruptTime());
  }
  StartTimerThreadLocked();
  s.cv.notify_one();
}

void WakeWaiters(DISPATCHER_HEADER* h) {
  // Satisfy waiters in arrival order while the object stays signalled for
  // them; a completed wait leaves the list, so rescan from the head. Their
  // threads go once the object is no longer looked at.
  WaitContext* ended = nullptr;
  WaitContext** last = &ended;
  bool progress = true;
  while (progress && Head(h)) {
    progress = false;
    KWAIT_BLOCK* b = Head(h);
    do {
      WaitContext& w = *b->Context;
      if (IsSignalled(h, w.thread) && TrySatisfy(w)) {
        EndWait(w);
        w.nextEnded = nullptr;
        *last = &w;
        last = &w.nextEnded;
        progress = true;
        break;
      }
      b = b->Next;
    } while (b != Head(h));
  }
  while (ended) {
    WaitContext* next = ended->nextEnded;
    Release(*ended);
    ended = next;
  }
}

bool ProcessExpired(ULONGLONG now) {
  TimerState& s = Timers();
  bool any = false;
  while (!s.queue.empty() && s.queue.begin()->first <= now) {
    auto it = s.queue.begin();
    Deadline d = it->second;
    any = true;
    if (d.timer) {
      s.queue.erase(it);
      ExpireTimer(d.timer);
    } else {
      WaitContext& w = *d.wait;
      w.status = STATUS_TIMEOUT;
      Complete(w);  // erases the queue entry
    }
  }
  return any;
}

}  // namespace platform::ke

using namespace platform::ke;

// ---- waits ---------------------------------------------------------------------

namespace {

NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE type, BOOLEAN alertable, PLARGE_INTEGER timeout) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) PlatformBugCheck("wait on %u objects", count);
  const bool blocking = !timeout || timeout->QuadPart != 0;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    for (ULONG i = 0; i < count; ++i)
      if (static_cast<DISPATCHER_HEADER*>(objects[i])->Type == kMutex)
        PlatformBugCheck("mutex %p acquired at DISPATCH_LEVEL", objects[i]);
    if (blocking) PlatformBugCheck("blocking wait at DISPATCH_LEVEL (IRQL %u)", KeGetCurrentIrql());
  }
  KTHREAD* self = CurrentThreadChecked();
  auto* first = static_cast<DISPATCHER_HEADER*>(objects[0]);
  if (count == 1 && !(alertable && std::atomic_ref<bool>(self->Alerted).load(std::memory_order_relaxed))) {
    if (TakeAtOnce(first, self)) return STATUS_WAIT_0;
  }
  WaitContext w;
  w.thread = self;
  w.type = type;
  w.count = count;
  w.alertable = alertable;
  for (ULONG i = 0; i < count; ++i) {
    w.objects[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
    w.blocks[i].Next = nullptr;
  }

  std::unique_lock<std::mutex> lock(DispatcherLock());
  std::atomic_ref<bool> alerted(self->Alerted);
  if (alertable && alerted.load(std::memory_order_relaxed)) {
    alerted.store(false, std::memory_order_relaxed);
    return STATUS_ALERTED;
  }
  if (TrySatisfy(w)) return w.status;
  if (!blocking) return STATUS_TIMEOUT;

  for (ULONG i = 0; i < count; ++i) {
    w.blocks[i].Context = &w;
    w.blocks[i].Object = w.objects[i];
    Link(&w.blocks[i]);
  }
  // An object set or released without the lock between the look above and
  // the links: its setter's operation either came before the mark (and the
  // look below sees it) or saw the mark.
  if (TrySatisfy(w)) {
    for (ULONG i = 0; i < count; ++i) Unlink(&w.blocks[i]);
    return w.status;
  }
  if (timeout) {
    w.due = DeadlineFrom(*timeout);
    if (ClockIsManual()) {
      w.deadline = InsertWaitDeadline(&w, w.due);
      w.timed = true;
      ProcessExpired(InterruptTime());  // already due
    } else {
      LinkSelfTimed(w);
    }
  }
  if (IsDone(w)) return w.status;
  self->CurrentWait = &w;
  if (self->Counted) --gBusyThreads;
  for (;;) {
    uint32_t seen = w.word.load(std::memory_order_relaxed);
    if (seen & 1) return w.status;
    const bool selfTimed = w.selfTimed;
    const auto until = selfTimed ? SteadyPointFor(w.due) : std::chrono::steady_clock::time_point{};
    lock.unlock();
    const bool woken = SleepOn(w.word, seen, selfTimed ? &until : nullptr);
    if (IsDone(w)) return w.status;  // whoever ended the wait has done all the rest
    lock.lock();
    if (!woken && !IsDone(w) && w.selfTimed && InterruptTime() >= w.due) {
      w.status = STATUS_TIMEOUT;
      Complete(w);
    }
  }
}

}  // namespace

namespace platform::ke {
DeadlineQueue::iterator InsertWaitDeadline(WaitContext* w, ULONGLONG due) {
  auto it = Timers().queue.emplace(due, Deadline{nullptr, w});
  WakeTimerThreadFor(due);
  return it;
}
}  // namespace platform::ke

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
  PVOID objects[1] = {object};
  return Wait(1, objects, WaitAny, alertable, timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  KWAIT_BLOCK_ARRAY_ENTRY*) {
  return Wait(count, objects, waitType, alertable, timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  NTSTATUS s = KeWaitForSingleObject(&never, DelayExecution, mode, alertable, interval);
  return s == STATUS_TIMEOUT ? STATUS_SUCCESS : s;
}

BOOLEAN KeAlertThread(PKTHREAD thread, KPROCESSOR_MODE) {
  std::lock_guard<std::mutex> lock(DispatcherLock());
  WaitContext* w = thread->CurrentWait;
  if (w && w->alertable && !IsDone(*w)) {
    w->status = STATUS_ALERTED;
    Complete(*w);
    return TRUE;
  }
  std::atomic_ref<bool> alerted(thread->Alerted);
  bool was = alerted.load(std::memory_order_relaxed);
  alerted.store(true, std::memory_order_relaxed);
  return was ? TRUE : FALSE;
}

// ---- events ------------------------------------------------------------------------

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  event->Header.Type = type == NotificationEvent ? kNotificationEvent : kSynchronizationEvent;
  event->Header.SignalState = state ? 1 : 0;
  event->Header.WaitListHead = nullptr;
}

// Takes the lock only when a wait block is linked. The set is the last touch
// of the event unless it says so.
LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  DISPATCHER_HEADER* h = &event->Header;
  LONG previous = StateOf(h).fetch_or(kEventSet, std::memory_order_seq_cst);
  if (Marked(previous)) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    WakeWaitersIfWaitedOn(h);
  }
  return previous & kEventSet;
}

LONG KeResetEvent(PRKEVENT event) {
  return StateOf(&event->Header).fetch_and(~kEventSet, std::memory_order_acq_rel) & kEventSet;
}

void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PRKEVENT event) {
  return StateOf(&event->Header).load(std::memory_order_acquire) & kEventSet;
}

// ---- mutexes -------------------------------------------------------------------------

void KeInitializeMutex(PRKMUTEX mutex, ULONG level) {
  mutex->Header.Type = kMutex;
  mutex->Header.SignalState = 1;
  mutex->Header.WaitListHead = nullptr;
  mutex->OwnerThread = nullptr;
  mutex->Level = level;
}

// Takes the lock only when a wait block is linked once the mutex is free.
// The last release is the last touch of the mutex unless it says so.
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
  KTHREAD* self = KeGetCurrentThread();
  DISPATCHER_HEADER* h = &mutex->Header;
  std::atomic_ref<LONG> state = StateOf(h);
  LONG previous = ValueOf(state.load(std::memory_order_relaxed));
  if (OwnerOf(mutex).load(std::memory_order_relaxed) != self || previous > 0)
    PlatformBugCheck("mutex %p released by a thread that does not own it", static_cast<void*>(mutex));
  // The mark may change meanwhile (a waiter linking): every change of a held
  // mutex's state is an atomic addition.
  if (previous < 0) {
    state.fetch_add(1, std::memory_order_relaxed);
    return previous;
  }
  OwnerOf(mutex).store(nullptr, std::memory_order_relaxed);
  if (Marked(state.fetch_add(1, std::memory_order_seq_cst))) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    WakeWaitersIfWaitedOn(h);
  }
  return previous;
}

LONG KeReadStateMutex(PRKMUTEX mutex) { return ValueOf(StateOf(&mutex->Header).load(std::memory_order_acquire)); }

// ---- semaphores ------------------------------------------------------------------------

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
  semaphore->Header.Type = kSemaphore;
  semaphore->Header.SignalState = count;
  semaphore->Header.WaitListHead = nullptr;
  semaphore->Limit = limit;
}

// Takes the lock only when a wait block is linked. The release is the last
// touch of the semaphore unless it says so. Counts stay below 2^29 whatever
// the limit.
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
  DISPATCHER_HEADER* h = &semaphore->Header;
  std::atomic_ref<LONG> state = StateOf(h);
  const LONG limit = semaphore->Limit < kMostState ? semaphore->Limit : kMostState;
  LONG raw = state.load(std::memory_order_relaxed);
  do {
    if (adjustment <= 0 || ValueOf(raw) > limit - adjustment)
      PlatformBugCheck("semaphore %p released past its limit", static_cast<void*>(semaphore));
  } while (!state.compare_exchange_weak(raw, raw + adjustment, std::memory_order_seq_cst, std::memory_order_relaxed));
  if (Marked(raw)) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    WakeWaitersIfWaitedOn(h);
  }
  return ValueOf(raw);
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) {
  return ValueOf(StateOf(&semaphore->Header).load(std::memory_order_acquire));
}

// ---- kernel timers ------------------------------------------------------------------------

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  std::lock_guard<std::mutex> lock(DispatcherLock());
  RemoveTimerLocked(timer);
  timer->Header.Type = type == NotificationTimer ? kNotificationTimer : kSynchronizationTimer;
  timer->Header.SignalState = 0;
  timer->Header.WaitListHead = nullptr;
  timer->DueTime = 0;
  timer->Period = 0;
  timer->Dpc = nullptr;
  timer->Inserted = FALSE;
  timer->Sequence = 0;
}

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
  std::lock_guard<std::mutex> lock(DispatcherLock());
  bool was = RemoveTimerLocked(timer);
  timer->Header.SignalState = 0;
  timer->Period = periodMs;
  timer->Dpc = dpc;
  ULONGLONG due = DeadlineFrom(dueTime);
  InsertTimerLocked(timer, due);
  if (ClockIsManual()) ProcessExpired(InterruptTime());
  return was ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN KeCancelTimer(PKTIMER timer) {
  std::lock_guard<std::mutex> lock(DispatcherLock());
  return RemoveTimerLocked(timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
  std::lock_guard<std::mutex> lock(DispatcherLock());
  return timer->Header.SignalState > 0 ? TRUE : FALSE;
}

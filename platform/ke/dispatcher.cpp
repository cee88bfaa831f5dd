// Dispatcher objects and waits: events, mutexes, semaphores, kernel timers,
// thread objects; KeWaitForSingleObject / KeWaitForMultipleObjects.
//
// Locks. An object's wait list is guarded by one of a fixed table of lock
// stripes, chosen by the object's address. A wait takes the stripes of all
// its objects, in stripe order and each once, to look at them and link its
// wait blocks; a thread that signals an object takes that object's stripe
// to satisfy its waiters. The deadline queue (kernel timers, and timed waits
// in manual time) has a lock of its own, the timer lock; a thread's alert
// and the waits that time themselves out in real time are kept under one of
// a table of thread slots. Order: stripes, then a thread slot, then the
// timer lock, then the DPC lock. Nothing that holds the timer lock takes a
// stripe: a kernel timer that expires wakes its waiters once the timer lock
// is left, under its own stripe.
//
// A waiter that cannot be satisfied at once hangs wait blocks on its objects
// and sleeps on a word of its own (a futex), outside every lock. A wait is
// ended exactly once: whoever ends it (a thread that satisfies it, the
// deadline queue, an alert, or the waiter itself on its time-out) first
// claims it on that word, and then sets its status and lets it go. A thread
// that satisfies a wait takes its objects first (atomically, since others
// may take them at the same moment) and gives them back if the claim fails.
// Whoever ends a wait unlinks the wait blocks it holds the stripes of; the
// waiter unlinks the rest itself before it returns. Waiters of one object are
// satisfied in arrival order.
//
// Events, mutexes and semaphores also have paths that take no lock: their
// state is atomic, and a set, a release or a wait that finds no waiter
// linked and nothing to wait for is one atomic operation or two. A free mutex
// is taken by changing its state from 1 to 0, and only then is its owner
// written; its owner alone changes the state's count while it is held
// (recursion) and gives it back by clearing the owner and then setting the
// state to 1. The state word of these objects also carries a mark while a
// wait block is linked to them (set and cleared under the stripe, by the
// first link and the last unlink). A waiter links its wait blocks and then
// looks at the state again, and the one atomic operation that sets or
// releases the object tells its caller whether a block is linked: one of the
// two sees the other. A caller told no touches the object no more (a waiter
// may take it, return and free it at once). A caller told yes touches the
// object under its stripe only while it is still in the stripe's set of
// objects with a wait block linked: the waiter may have taken the object on
// its own meanwhile, unlinked, returned and freed it.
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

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

struct WaitContext {
  // Bit 0: the wait is over and its status set; bit 1: someone ends it; the
  // rest counts the times its thread was asked to look again. The thread
  // sleeps on this word (a futex).
  std::atomic<uint32_t> word{0};
  NTSTATUS status = STATUS_SUCCESS;
  KTHREAD* thread = nullptr;
  WAIT_TYPE type = WaitAny;
  ULONG count = 0;
  bool alertable = false;
  DISPATCHER_HEADER* objects[MAXIMUM_WAIT_OBJECTS];  // the first `count` are set
  KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
  unsigned short stripes[MAXIMUM_WAIT_OBJECTS];  // of the objects, ascending, each once
  ULONG stripeCount = 0;
  // Wait blocks still linked; dropped (release) by whoever unlinks one.
  std::atomic<ULONG> linked{0};
  ULONGLONG due = 0;
  // Under the thread's slot: in the slot's list of waits that time
  // themselves out (read by the waiter without it), and whether the
  // deadline queue ever held the wait.
  std::atomic<bool> selfTimed{false};
  bool queued = false;
  WaitContext* nextTimed = nullptr;
  WaitContext* prevTimed = nullptr;
  // Under the timer lock: in the deadline queue.
  bool timed = false;
  DeadlineQueue::iterator deadline;
  WaitContext* nextEnded = nullptr;  // waits ended by one scan (stripe held)
};

std::atomic<long> gBusyThreads{0};

namespace {

constexpr uint32_t kOver = 1;
constexpr uint32_t kClaimed = 2;
constexpr uint32_t kLookAgain = 4;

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

// Claims a wait for ending it; false when someone else has.
bool Claim(WaitContext& w) {
  uint32_t v = w.word.load(std::memory_order_relaxed);
  do {
    if (v & kClaimed) return false;
  } while (!w.word.compare_exchange_weak(v, v | kClaimed, std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

bool IsClaimed(const WaitContext& w) { return (w.word.load(std::memory_order_acquire) & kClaimed) != 0; }

// Ends a wait claimed by someone other than its thread, all but waking its
// thread: its status, its thread counted busy again, the word's bit. The
// thread may return as soon as the bit is set (it unlinks what is left under
// the locks that guard it): the caller touches the wait no more afterwards,
// and wakes the word by its address.
std::atomic<uint32_t>* Conclude(WaitContext& w, NTSTATUS status) {
  w.status = status;
  std::atomic_ref<WaitContext*>(w.thread->CurrentWait).store(nullptr, std::memory_order_relaxed);
  if (w.thread->Counted) gBusyThreads.fetch_add(1, std::memory_order_acq_rel);
  std::atomic<uint32_t>* word = &w.word;
  word->fetch_or(kOver, std::memory_order_release);
  return word;
}

// Words to wake once a scan is done with its object. They are woken before
// the stripe is left: woken after, a contended mutex's waiters convoy (one
// mutex shared by 4 threads: 2.4 us per handover against 7.6 us).
struct Wakes {
  std::atomic<uint32_t>* words[16];
  int n = 0;
  void Add(std::atomic<uint32_t>* word) {
    if (n == 16) Flush();
    words[n++] = word;
  }
  void Flush() {
    for (int i = 0; i < n; ++i) WakeWord(words[i]);
    n = 0;
  }
};

// ---- stripes -------------------------------------------------------------------

constexpr unsigned kStripeBits = 11;
constexpr unsigned kStripes = 1u << kStripeBits;

// A stripe's lock guards the wait lists of its objects, their wait blocks,
// and its set of objects with a wait block linked. A thread that signalled
// an object without the lock and was told a block is linked looks in the set
// once it has the lock: the waiter may have taken the object meanwhile on
// its own, returned and freed it (an event in its frame), and an object that
// is not in the set is not touched. The set is a short list: its objects are
// few per stripe.
struct alignas(64) Stripe {
  std::mutex lock;
  std::vector<DISPATCHER_HEADER*> waitedOn;
  bool WaitedOn(DISPATCHER_HEADER* h) const {
    return std::find(waitedOn.begin(), waitedOn.end(), h) != waitedOn.end();
  }
};

Stripe* Stripes() {
  static Stripe* s = new Stripe[kStripes];
  return s;
}

unsigned StripeIndex(const void* p) {
  return static_cast<unsigned>((reinterpret_cast<uintptr_t>(p) >> 3) * 0x9E3779B97F4A7C15ull >> (64 - kStripeBits));
}

Stripe& StripeOf(const void* p) { return Stripes()[StripeIndex(p)]; }

// Thread slots: a thread's alert, its alertable wait, and the waits of its
// threads that time themselves out.
constexpr unsigned kSlotBits = 9;
struct alignas(64) Slot {
  std::mutex lock;
  WaitContext* selfTimed = nullptr;
};

Slot* Slots() {
  static Slot* s = new Slot[1u << kSlotBits];
  return s;
}

Slot& SlotOf(const KTHREAD* t) {
  return Slots()[(reinterpret_cast<uintptr_t>(t) >> 3) * 0x9E3779B97F4A7C15ull >> (64 - kSlotBits)];
}

// ---- deadlines (timer lock) ---------------------------------------------------

constexpr ULONGLONG kNoDeadline = ~0ULL;

struct TimerState {
  DeadlineQueue queue;
  std::unordered_map<KTIMER*, DeadlineQueue::iterator> timers;
  std::condition_variable cv;
  bool started = false;
  // The deadline the timer thread sleeps for: kNoDeadline while it sleeps
  // with nothing due (or in manual time), 0 while it runs.
  ULONGLONG sleepUntil = 0;
};

TimerState& Timers() {
  static TimerState* s = new TimerState;
  return *s;
}

void StartTimerThreadLocked();

// ---- object state ----------------------------------------------------------

// The state is read and written atomically: every object's may be taken
// under another object's stripe, and events', mutexes' and semaphores' also
// without any lock. Theirs carries kWaitersMark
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
// The wait list head is only used under the object's stripe.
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

// Objects that a wait takes when it is satisfied.
bool Consumed(const DISPATCHER_HEADER* h) {
  return h->Type == kSynchronizationEvent || h->Type == kMutex || h->Type == kSemaphore ||
         h->Type == kSynchronizationTimer;
}

// Takes an object for a waiter; false when another thread took it first (a
// thread that holds no lock, or one that satisfies another waiter under
// another stripe).
bool Consume(DISPATCHER_HEADER* h, KTHREAD* thread) {
  switch (h->Type) {
    case kSynchronizationEvent:
      return TakeEvent(h);
    case kSynchronizationTimer: {
      LONG set = 1;
      return StateOf(h).compare_exchange_strong(set, 0, std::memory_order_acq_rel, std::memory_order_acquire);
    }
    case kSemaphore:
      return TakeSemaphore(h);
    case kMutex:
      return TakeMutex(reinterpret_cast<KMUTEX*>(h), thread);
    default:
      return true;
  }
}

// Gives back what Consume took for a wait that is not satisfied after all.
// True when the object may have waiters that now want waking.
bool PutBack(DISPATCHER_HEADER* h) {
  LONG before = 0;
  switch (h->Type) {
    case kSynchronizationEvent:
      before = StateOf(h).fetch_or(kEventSet, std::memory_order_seq_cst);
      break;
    case kSynchronizationTimer:
      StateOf(h).store(1, std::memory_order_seq_cst);
      return true;
    case kSemaphore:
      before = StateOf(h).fetch_add(1, std::memory_order_seq_cst);
      break;
    case kMutex: {
      auto* m = reinterpret_cast<KMUTEX*>(h);
      if (ValueOf(StateOf(h).load(std::memory_order_relaxed)) < 0) {
        StateOf(h).fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      OwnerOf(m).store(nullptr, std::memory_order_relaxed);
      before = StateOf(h).fetch_add(1, std::memory_order_seq_cst);
      break;
    }
    default:
      return false;
  }
  return Marked(before);
}

// Takes what a wait needs if it can be satisfied now: for a wait on any
// object the first that is signalled, for a wait on all every one. Objects
// given back on the way that may have waiters go to `given`. Only the thread
// that ends the wait writes its status: the result goes to `status`.
bool TrySatisfy(WaitContext& w, ObjectList& given, NTSTATUS* status) {
  if (w.type == WaitAny) {
    for (ULONG i = 0; i < w.count; ++i) {
      if (IsSignalled(w.objects[i], w.thread) && Consume(w.objects[i], w.thread)) {
        *status = static_cast<NTSTATUS>(STATUS_WAIT_0 + i);
        return true;
      }
    }
    return false;
  }
  for (ULONG i = 0; i < w.count; ++i)
    if (!IsSignalled(w.objects[i], w.thread)) return false;
  // One gone puts back those already taken, latest first.
  for (ULONG i = 0; i < w.count; ++i) {
    if (!Consumed(w.objects[i]) || Consume(w.objects[i], w.thread)) continue;
    for (ULONG j = i; j-- > 0;)
      if (Consumed(w.objects[j]) && PutBack(w.objects[j])) given.push_back(w.objects[j]);
    return false;
  }
  *status = STATUS_SUCCESS;
  return true;
}

// Gives back what TrySatisfy took for a wait that someone else ends.
void GiveBack(WaitContext& w, NTSTATUS status, ObjectList& given) {
  if (w.type == WaitAny) {
    DISPATCHER_HEADER* h = w.objects[status - STATUS_WAIT_0];
    if (Consumed(h) && PutBack(h)) given.push_back(h);
    return;
  }
  for (ULONG j = w.count; j-- > 0;)
    if (Consumed(w.objects[j]) && PutBack(w.objects[j])) given.push_back(w.objects[j]);
}

// ---- wait blocks (the object's stripe held) -----------------------------------

void Link(KWAIT_BLOCK* b, Stripe& stripe) {
  DISPATCHER_HEADER* h = b->Object;
  if (!Head(h)) {
    stripe.waitedOn.push_back(h);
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

void Unlink(KWAIT_BLOCK* b, Stripe& stripe) {
  DISPATCHER_HEADER* h = b->Object;
  if (b->Next == b) {
    h->WaitListHead = nullptr;
    auto it = std::find(stripe.waitedOn.begin(), stripe.waitedOn.end(), h);
    *it = stripe.waitedOn.back();
    stripe.waitedOn.pop_back();
    if (CarriesMark(h)) StateOf(h).fetch_sub(kWaitersMark, std::memory_order_relaxed);
  } else {
    b->Prev->Next = b->Next;
    b->Next->Prev = b->Prev;
    if (Head(h) == b) h->WaitListHead = b->Next;
  }
  b->Next = b->Prev = nullptr;
  b->Context->linked.fetch_sub(1, std::memory_order_release);
}

void LockStripes(const WaitContext& w) {
  for (ULONG i = 0; i < w.stripeCount; ++i) Stripes()[w.stripes[i]].lock.lock();
}

void UnlockStripes(const WaitContext& w) {
  for (ULONG i = w.stripeCount; i-- > 0;) Stripes()[w.stripes[i]].lock.unlock();
}

void UnlinkAll(WaitContext& w) {
  for (ULONG i = 0; i < w.count; ++i)
    if (w.blocks[i].Next) Unlink(&w.blocks[i], StripeOf(w.objects[i]));
}

// Satisfies the waiters of `h` in arrival order while the object stays
// signalled for them (its stripe, number `stripe`, held); a satisfied wait
// leaves the list, so the scan starts again from the head. Their threads go
// once the object is no longer looked at (`wakes`).
void WakeWaiters(DISPATCHER_HEADER* h, unsigned stripe, Wakes& wakes, ObjectList& given) {
  Stripe& st = Stripes()[stripe];
  WaitContext* ended = nullptr;
  WaitContext** last = &ended;
  bool progress = true;
  while (progress && Head(h)) {
    progress = false;
    KWAIT_BLOCK* b = Head(h);
    do {
      WaitContext& w = *b->Context;
      NTSTATUS status;
      if (!IsClaimed(w) && IsSignalled(h, w.thread) && TrySatisfy(w, given, &status)) {
        if (Claim(w)) {
          w.status = status;
          for (ULONG i = 0; i < w.count; ++i)
            if (StripeIndex(w.objects[i]) == stripe && w.blocks[i].Next) Unlink(&w.blocks[i], st);
          w.nextEnded = nullptr;
          *last = &w;
          last = &w.nextEnded;
          progress = true;
          break;
        }
        GiveBack(w, status, given);  // ended meanwhile by its time-out or an alert
      }
      b = b->Next;
    } while (b != Head(h));
  }
  while (ended) {
    WaitContext* next = ended->nextEnded;
    wakes.Add(Conclude(*ended, ended->status));
    ended = next;
  }
}

// Wakes the waiters of objects that were signalled or given back (no lock
// held), if they still have any.
void WakeSignalledObjects(ObjectList& objects) {
  Wakes wakes;
  while (!objects.empty()) {
    DISPATCHER_HEADER* h = objects.back();
    objects.pop_back();
    const unsigned i = StripeIndex(h);
    std::lock_guard<std::mutex> lock(Stripes()[i].lock);
    if (Stripes()[i].WaitedOn(h)) WakeWaiters(h, i, wakes, objects);
    wakes.Flush();
  }
}

// The same for one object set or released without a lock. The waiters of an
// event are woken once its stripe is left (afterStripe): they need nothing
// of it to return, and a waiter back in its next wait on the same event
// would otherwise find the stripe still held for the wake-up's system call.
void WakeIfWaitedOn(DISPATCHER_HEADER* h, bool afterStripe = false) {
  const unsigned i = StripeIndex(h);
  Wakes wakes;
  ObjectList given;
  {
    std::lock_guard<std::mutex> lock(Stripes()[i].lock);
    if (Stripes()[i].WaitedOn(h)) WakeWaiters(h, i, wakes, given);
    if (!afterStripe) wakes.Flush();
  }
  wakes.Flush();
  WakeSignalledObjects(given);
}

// ---- waits that time themselves out (the thread's slot held) -------------------

void LinkSelfTimed(Slot& slot, WaitContext& w) {
  w.prevTimed = nullptr;
  w.nextTimed = slot.selfTimed;
  if (slot.selfTimed) slot.selfTimed->prevTimed = &w;
  slot.selfTimed = &w;
  w.selfTimed.store(true, std::memory_order_release);
}

void UnlinkSelfTimed(Slot& slot, WaitContext& w) {
  if (w.prevTimed) {
    w.prevTimed->nextTimed = w.nextTimed;
  } else {
    slot.selfTimed = w.nextTimed;
  }
  if (w.nextTimed) w.nextTimed->prevTimed = w.prevTimed;
  w.nextTimed = w.prevTimed = nullptr;
  w.selfTimed.store(false, std::memory_order_release);
}

// ---- deadlines (timer lock held) ---------------------------------------------

// A new deadline in the queue wakes the timer thread only when it sleeps for
// a later one; in manual time Advance serves the queue.
void WakeTimerThreadFor(ULONGLONG due) {
  TimerState& s = Timers();
  StartTimerThreadLocked();
  if (!ClockIsManual() && due < s.sleepUntil) s.cv.notify_one();
}

void InsertWaitDeadline(WaitContext& w) {
  w.deadline = Timers().queue.emplace(w.due, Deadline{nullptr, &w});
  w.timed = true;
  WakeTimerThreadFor(w.due);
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

// Setting the state is the last touch of the timer and its DPC: a thread
// that waits for the timer may see it set at once (under the timer's stripe,
// which is not held here), return and free both. Its waiters are woken once
// the timer lock is left (`signalled`, by address).
void ExpireTimer(KTIMER* t, ObjectList& signalled) {
  Timers().timers.erase(t);
  t->Inserted = FALSE;
  if (t->Period > 0) InsertTimerLocked(t, t->DueTime + static_cast<ULONGLONG>(t->Period) * 10000);
  if (t->Dpc) QueueDpcLocked(t->Dpc, nullptr, nullptr);
  signalled.push_back(&t->Header);
  StateOf(&t->Header).store(1, std::memory_order_seq_cst);
}

void TimerThread() {
  RunTimerDpcsHere();
  std::unique_lock<std::mutex> lock(TimerLock());
  TimerState& s = Timers();
  for (;;) {
    ObjectList signalled;
    if (!ClockIsManual() && ProcessExpired(InterruptTime(), signalled)) {
      // The waiters of the timers that expired, then their DPCs, run here,
      // as the clock interrupt's do on its processor.
      lock.unlock();
      WakeSignalledObjects(signalled);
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

}  // namespace

std::mutex& TimerLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

void ClockModeChanged() {
  const bool manual = ClockIsManual();
  if (manual) {
    // Waits that time themselves out in real time now end by Advance. One
    // that is being ended already is left to its thread.
    for (unsigned i = 0; i < (1u << kSlotBits); ++i) {
      Slot& slot = Slots()[i];
      std::lock_guard<std::mutex> hold(slot.lock);
      for (WaitContext* w = slot.selfTimed; w;) {
        WaitContext* next = w->nextTimed;
        if (!IsClaimed(*w)) {
          UnlinkSelfTimed(slot, *w);
          w->queued = true;
          {
            std::lock_guard<std::mutex> timers(TimerLock());
            InsertWaitDeadline(*w);
          }
          w->word.fetch_add(kLookAgain, std::memory_order_release);
          WakeWord(&w->word);
        }
        w = next;
      }
    }
  }
  ObjectList signalled;
  {
    std::lock_guard<std::mutex> lock(TimerLock());
    if (manual) ProcessExpired(InterruptTime(), signalled);
    StartTimerThreadLocked();
    Timers().cv.notify_one();
  }
  WakeSignalledObjects(signalled);
}

bool ProcessExpired(ULONGLONG now, ObjectList& signalled) {
  TimerState& s = Timers();
  bool any = false;
  while (!s.queue.empty() && s.queue.begin()->first <= now) {
    auto it = s.queue.begin();
    Deadline d = it->second;
    s.queue.erase(it);
    any = true;
    if (d.timer) {
      ExpireTimer(d.timer, signalled);
    } else {
      // A wait ended meanwhile by its objects or an alert stays for its
      // thread to finish; it cannot return before it has the timer lock.
      WaitContext& w = *d.wait;
      w.timed = false;
      if (Claim(w)) WakeWord(Conclude(w, STATUS_TIMEOUT));
    }
  }
  return any;
}

void WakeSignalled(ObjectList& objects) { WakeSignalledObjects(objects); }

// A waiter links under the stripe and then looks at the state: it sees the
// store, or the stripe's set shows it here.
void SignalThreadEnded(KTHREAD* t) {
  DISPATCHER_HEADER* h = &t->Header;
  StateOf(h).store(1, std::memory_order_seq_cst);
  WakeIfWaitedOn(h);
}

}  // namespace platform::ke

using namespace platform::ke;

// ---- waits ---------------------------------------------------------------------

namespace {

// What the thread of a wait that is over unlinks itself: the wait blocks its
// ender did not hold the stripes of, its place among the waits that time
// themselves out, its alertable mark and its deadline in the queue.
void Finish(WaitContext& w, bool registered) {
  if (w.linked.load(std::memory_order_acquire) != 0) {
    LockStripes(w);
    UnlinkAll(w);
    UnlockStripes(w);
  }
  if (!registered) return;
  KTHREAD* self = w.thread;
  bool queued;
  {
    Slot& slot = SlotOf(self);
    std::lock_guard<std::mutex> lock(slot.lock);
    if (w.selfTimed.load(std::memory_order_relaxed)) UnlinkSelfTimed(slot, w);
    if (self->AlertWait == &w) self->AlertWait = nullptr;
    queued = w.queued;
  }
  if (queued) {
    std::lock_guard<std::mutex> lock(TimerLock());
    if (w.timed) {
      Timers().queue.erase(w.deadline);
      w.timed = false;
    }
  }
}

NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE type, BOOLEAN alertable, PLARGE_INTEGER timeout) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) PlatformBugCheck("wait on %u objects", count);
  const bool blocking = !timeout || timeout->QuadPart != 0;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    for (ULONG i = 0; i < count; ++i)
      if (static_cast<DISPATCHER_HEADER*>(objects[i])->Type == kMutex)
        PlatformBugCheck("mutex %p acquired at DISPATCH_LEVEL", objects[i]);
    if (blocking) PlatformBugCheck("blocking wait at DISPATCH_LEVEL (IRQL %u)", KeGetCurrentIrql());
  }
  KTHREAD* self = KeGetCurrentThread();
  std::atomic_ref<bool> alerted(self->Alerted);
  auto* first = static_cast<DISPATCHER_HEADER*>(objects[0]);
  if (!(alertable && alerted.load(std::memory_order_relaxed))) {
    if (count == 1 && TakeAtOnce(first, self)) return STATUS_WAIT_0;
  } else {
    // A pending alert ends an alertable wait before it takes anything.
    std::lock_guard<std::mutex> lock(SlotOf(self).lock);
    if (alerted.load(std::memory_order_relaxed)) {
      alerted.store(false, std::memory_order_relaxed);
      return STATUS_ALERTED;
    }
  }
  WaitContext w;
  w.thread = self;
  w.type = type;
  w.count = count;
  w.alertable = alertable;
  for (ULONG i = 0; i < count; ++i) {
    w.objects[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
    w.blocks[i].Next = nullptr;
    w.stripes[i] = static_cast<unsigned short>(StripeIndex(w.objects[i]));
  }
  std::sort(w.stripes, w.stripes + count);
  w.stripeCount = static_cast<ULONG>(std::unique(w.stripes, w.stripes + count) - w.stripes);
  // The deadline counts from the call: a test that sees the thread waiting
  // and moves manual time ends it even if it moves before the deadline is
  // in the queue.
  if (timeout && blocking) w.due = DeadlineFrom(*timeout);

  ObjectList given;
  LockStripes(w);
  bool satisfied = TrySatisfy(w, given, &w.status);
  if (!satisfied && blocking) {
    w.linked.store(count, std::memory_order_relaxed);
    for (ULONG i = 0; i < count; ++i) {
      w.blocks[i].Context = &w;
      w.blocks[i].Object = w.objects[i];
      Link(&w.blocks[i], StripeOf(w.objects[i]));
    }
    // An object set or released without a lock between the look above and
    // the links: its setter's operation either came before the mark (and
    // the look below sees it) or saw the mark.
    satisfied = TrySatisfy(w, given, &w.status);
    if (satisfied) UnlinkAll(w);
  }
  if (satisfied || !blocking) {
    UnlockStripes(w);
    WakeSignalledObjects(given);
    return satisfied ? w.status : STATUS_TIMEOUT;
  }

  // From here the wait may be ended by others: by a thread that satisfies it
  // (once the stripes are left), its deadline or an alert (once they are
  // registered).
  std::atomic_ref<WaitContext*>(self->CurrentWait).store(&w, std::memory_order_release);
  ObjectList signalled;
  const bool registered = alertable || timeout;
  if (registered) {
    Slot& slot = SlotOf(self);
    std::lock_guard<std::mutex> hold(slot.lock);
    if (alertable && alerted.load(std::memory_order_relaxed)) {
      alerted.store(false, std::memory_order_relaxed);
      std::atomic_ref<WaitContext*>(self->CurrentWait).store(nullptr, std::memory_order_relaxed);
      UnlinkAll(w);
      UnlockStripes(w);
      WakeSignalledObjects(given);
      return STATUS_ALERTED;
    }
    if (alertable) self->AlertWait = &w;
    if (timeout) {
      if (ClockIsManual()) {
        w.queued = true;
        std::lock_guard<std::mutex> timers(TimerLock());
        InsertWaitDeadline(w);
        ProcessExpired(InterruptTime(), signalled);  // already due
      } else {
        LinkSelfTimed(slot, w);
      }
    }
  }
  if (self->Counted) gBusyThreads.fetch_sub(1, std::memory_order_acq_rel);
  UnlockStripes(w);
  WakeSignalledObjects(given);
  WakeSignalledObjects(signalled);

  for (;;) {
    const uint32_t seen = w.word.load(std::memory_order_acquire);
    if (seen & kOver) break;
    const bool selfTimed = !(seen & kClaimed) && w.selfTimed.load(std::memory_order_acquire);
    const auto until = selfTimed ? SteadyPointFor(w.due) : std::chrono::steady_clock::time_point{};
    if (SleepOn(w.word, seen, selfTimed ? &until : nullptr)) continue;
    if (InterruptTime() < w.due) continue;
    bool mine = false;
    {
      Slot& slot = SlotOf(self);
      std::lock_guard<std::mutex> hold(slot.lock);
      if (w.selfTimed.load(std::memory_order_relaxed) && Claim(w)) {
        UnlinkSelfTimed(slot, w);
        mine = true;
      }
    }
    if (mine) {
      w.status = STATUS_TIMEOUT;
      std::atomic_ref<WaitContext*>(self->CurrentWait).store(nullptr, std::memory_order_relaxed);
      if (self->Counted) gBusyThreads.fetch_add(1, std::memory_order_acq_rel);
      break;
    }
  }
  Finish(w, registered);
  return w.status;
}

}  // namespace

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
  std::lock_guard<std::mutex> lock(SlotOf(thread).lock);
  WaitContext* w = thread->AlertWait;
  if (w && Claim(*w)) {
    WakeWord(Conclude(*w, STATUS_ALERTED));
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
    WakeIfWaitedOn(h, true);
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
    WakeIfWaitedOn(h);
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
    WakeIfWaitedOn(h);
  }
  return ValueOf(raw);
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) {
  return ValueOf(StateOf(&semaphore->Header).load(std::memory_order_acquire));
}

// ---- kernel timers ------------------------------------------------------------------------

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  std::lock_guard<std::mutex> lock(TimerLock());
  RemoveTimerLocked(timer);
  timer->Header.Type = type == NotificationTimer ? kNotificationTimer : kSynchronizationTimer;
  StateOf(&timer->Header).store(0, std::memory_order_relaxed);
  timer->Header.WaitListHead = nullptr;
  timer->DueTime = 0;
  timer->Period = 0;
  timer->Dpc = nullptr;
  timer->Inserted = FALSE;
  timer->Sequence = 0;
}

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
  ObjectList signalled;
  bool was;
  {
    std::lock_guard<std::mutex> lock(TimerLock());
    was = RemoveTimerLocked(timer);
    StateOf(&timer->Header).store(0, std::memory_order_relaxed);
    timer->Period = periodMs;
    timer->Dpc = dpc;
    ULONGLONG due = DeadlineFrom(dueTime);
    InsertTimerLocked(timer, due);
    if (ClockIsManual()) ProcessExpired(InterruptTime(), signalled);
  }
  WakeSignalledObjects(signalled);
  return was ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN KeCancelTimer(PKTIMER timer) {
  std::lock_guard<std::mutex> lock(TimerLock());
  return RemoveTimerLocked(timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
  return StateOf(&timer->Header).load(std::memory_order_acquire) > 0 ? TRUE : FALSE;
}

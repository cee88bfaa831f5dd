// The platform clock: interrupt time, ticks, performance counter and system
// time, real or manual.
//
// Interrupt time counts 100 ns units from the first reading. In real time it
// follows the host's monotonic clock; in manual time it moves only when a
// test advances it. Switching keeps it continuous, never backwards.
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "platform/ke/clock.h"
#include "platform/ke/internal.h"

namespace platform::ke {
namespace {

using Steady = std::chrono::steady_clock;

constexpr LONGLONG kUnixEpochAsSystemTime = 116444736000000000LL;

struct ClockState {
  Steady::time_point steadyBase = Steady::now();
  std::atomic<bool> manual{false};
  std::atomic<LONGLONG> offset{0};          // real mode: added to the steady reading
  std::atomic<ULONGLONG> manualNow{0};      // manual mode: the reading
  std::atomic<LONGLONG> systemAtManual{0};  // system time when manual time began
  std::atomic<ULONGLONG> interruptAtManual{0};
};

ClockState& State() {
  static ClockState* s = new ClockState;
  return *s;
}

LONGLONG SteadyUnits(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - State().steadyBase).count() / 100;
}

LONGLONG RealSystemTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return kUnixEpochAsSystemTime + static_cast<LONGLONG>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

}  // namespace

ULONGLONG InterruptTime() {
  ClockState& s = State();
  if (s.manual.load(std::memory_order_acquire)) return s.manualNow.load(std::memory_order_acquire);
  return static_cast<ULONGLONG>(SteadyUnits(Steady::now()) + s.offset.load(std::memory_order_relaxed));
}

bool ClockIsManual() { return State().manual.load(std::memory_order_acquire); }

Steady::time_point SteadyPointFor(ULONGLONG deadline) {
  ClockState& s = State();
  LONGLONG steadyUnits = static_cast<LONGLONG>(deadline) - s.offset.load(std::memory_order_relaxed);
  return s.steadyBase + std::chrono::nanoseconds(steadyUnits * 100);
}

}  // namespace platform::ke

using namespace platform::ke;

void KeQueryTickCount(PLARGE_INTEGER tickCount) {
  tickCount->QuadPart = static_cast<LONGLONG>(InterruptTime() / 10000);
}

ULONG KeQueryTimeIncrement() { return 10000; }

ULONGLONG KeQueryInterruptTime() { return InterruptTime(); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  if (frequency) frequency->QuadPart = 10000000;
  LARGE_INTEGER now;
  now.QuadPart = static_cast<LONGLONG>(InterruptTime());
  return now;
}

void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
  ClockState& s = State();
  if (s.manual.load(std::memory_order_acquire)) {
    currentTime->QuadPart = s.systemAtManual.load() +
                            static_cast<LONGLONG>(s.manualNow.load() - s.interruptAtManual.load());
    return;
  }
  currentTime->QuadPart = RealSystemTime();
}

namespace {
LONGLONG LocalOffset(LONGLONG systemTime) {
  time_t t = static_cast<time_t>((systemTime - kUnixEpochAsSystemTime) / 10000000LL);
  tm local;
  localtime_r(&t, &local);
  return static_cast<LONGLONG>(local.tm_gmtoff) * 10000000LL;
}
}  // namespace

void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime) {
  localTime->QuadPart = systemTime->QuadPart + LocalOffset(systemTime->QuadPart);
}

void ExLocalTimeToSystemTime(PLARGE_INTEGER localTime, PLARGE_INTEGER systemTime) {
  systemTime->QuadPart = localTime->QuadPart - LocalOffset(localTime->QuadPart);
}

namespace platform::clock {

// One switch at a time; the dispatcher's own locks are taken inside.
std::mutex& SwitchLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

void UseManual() {
  std::lock_guard<std::mutex> hold(SwitchLock());
  ClockState& s = State();
  if (s.manual.load()) return;
  {
    std::lock_guard<std::mutex> lock(TimerLock());
    ULONGLONG now = InterruptTime();
    LARGE_INTEGER sys;
    KeQuerySystemTime(&sys);
    s.manualNow.store(now);
    s.interruptAtManual.store(now);
    s.systemAtManual.store(sys.QuadPart);
    s.manual.store(true, std::memory_order_release);
  }
  ClockModeChanged();
}

void UseReal() {
  std::lock_guard<std::mutex> hold(SwitchLock());
  ClockState& s = State();
  if (!s.manual.load()) return;
  {
    std::lock_guard<std::mutex> lock(TimerLock());
    LONGLONG steady = SteadyUnits(Steady::now());
    s.offset.store(static_cast<LONGLONG>(s.manualNow.load()) - steady);
    s.manual.store(false, std::memory_order_release);
  }
  ClockModeChanged();
}

bool IsManual() { return ClockIsManual(); }

void Advance100ns(ULONGLONG units) {
  ObjectList signalled;
  {
    std::lock_guard<std::mutex> lock(TimerLock());
    ClockState& s = State();
    if (!s.manual.load()) return;
    s.manualNow.fetch_add(units);
    ProcessExpired(s.manualNow.load(), signalled);
  }
  WakeSignalled(signalled);
}

void Advance(ULONGLONG ms) { Advance100ns(ms * 10000); }

bool Settle(ULONG limitMs) {
  auto until = Steady::now() + std::chrono::milliseconds(limitMs);
  int quietRounds = 0;
  for (;;) {
    if (WorkIdle() && gBusyThreads.load(std::memory_order_acquire) <= 0 && DpcIdle()) {
      // Seen idle twice in a row, a short while apart, to let a thread
      // that was just released from a non-kernel wait show itself.
      if (++quietRounds >= 2) return true;
    } else {
      quietRounds = 0;
    }
    if (Steady::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(quietRounds ? 200 : 100));
  }
}

void Run(ULONGLONG ms, ULONGLONG stepMs) {
  if (stepMs == 0) stepMs = 1;
  Settle();
  for (ULONGLONG done = 0; done < ms;) {
    ULONGLONG step = ms - done < stepMs ? ms - done : stepMs;
    Advance(step);
    done += step;
    Settle();
  }
}

}  // namespace platform::clock

namespace platform::threads {

void MarkBusy() { gBusyThreads.fetch_add(1, std::memory_order_acq_rel); }

void MarkIdle() { gBusyThreads.fetch_sub(1, std::memory_order_acq_rel); }

bool IsWaiting(PKTHREAD thread) {
  return thread != nullptr && std::atomic_ref<WaitContext*>(thread->CurrentWait).load(std::memory_order_acquire) != nullptr;
}

IdleScope::IdleScope() { MarkIdle(); }
IdleScope::~IdleScope() { MarkBusy(); }

}  // namespace platform::threads

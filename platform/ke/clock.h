// Control of the platform clock for tests.
//
// By default the clock is the host's monotonic and real-time clock. A test may
// switch to manual time: from then on every tick reading, timed wait and
// kernel timer follows only Advance, so a 5-minute rule is tested in
// milliseconds. Switching back to real time continues from the manual
// reading; the clock never runs backwards.
#pragma once

#include "platform/ke/ke.h"
#include "platform/ke/ntdef.h"

namespace platform::clock {

void UseManual();
void UseReal();
bool IsManual();

// Moves manual time forward (no effect in real time); expired timers and
// timed-out waits are released before it returns (their threads may still be
// running afterwards: see Settle).
void Advance(ULONGLONG ms);
void Advance100ns(ULONGLONG units);

// Waits (in real time, at most limitMs) until every platform thread is idle:
// blocked in a kernel wait with nothing due, no DPC or work item queued.
// Returns false when that did not happen in time.
bool Settle(ULONG limitMs = 10000);

// Advances manual time in steps of stepMs, settling after each step, so that
// timers re-armed by their callbacks fire at their own times.
void Run(ULONGLONG ms, ULONGLONG stepMs = 1);

// Scoped manual time for a test.
class ManualScope {
 public:
  ManualScope() { UseManual(); }
  ~ManualScope() { UseReal(); }
  ManualScope(const ManualScope&) = delete;
  ManualScope& operator=(const ManualScope&) = delete;
};

}  // namespace platform::clock

namespace platform::threads {

// A platform thread that blocks outside the kernel's waits (an epoll loop)
// marks itself idle for that time, so that Settle can see it is waiting.
class IdleScope {
 public:
  IdleScope();
  ~IdleScope();
  IdleScope(const IdleScope&) = delete;
  IdleScope& operator=(const IdleScope&) = delete;
};

// Threads made by PsCreateSystemThread count as platform threads for
// Settle. A platform service that runs a thread of its own (a transport's
// I/O thread) calls MarkBusy when it starts and MarkIdle when it ends.
void MarkBusy();
// True while the thread is blocked in a kernel wait (tests use it to know
// that a timed wait has begun before they move manual time).
bool IsWaiting(PKTHREAD thread);
void MarkIdle();

}  // namespace platform::threads

// A timer table fired on the test's own thread under the manual clock: the
// units under test arm their timers on it, and Run moves time forward
// millisecond by millisecond, firing what falls due on the way.
#pragma once

#include "core/timer_table.h"
#include "platform/ke/clock.h"

namespace testsupport {

class ManualTimers {
 public:
  void Fire() {
    for (int guard = 0; guard < 1000 && table.NextDue() == 0; ++guard) table.FireDue();
  }
  // Moves time forward ms milliseconds, one at a time, firing what is due.
  void Run(ULONG ms) {
    Fire();
    for (ULONG i = 0; i < ms; ++i) {
      platform::clock::Advance(1);
      Fire();
    }
  }
  // No timer is armed on the table.
  bool Idle() { return table.NextDue() == 0xFFFFFFFFu; }
  TimerTable table;
};

}  // namespace testsupport

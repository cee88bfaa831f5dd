// A timer table run by its own platform thread, as a port's worker runs its
// table: every socket event and timer of the units under test arrives on it.
// Run executes a call there and returns once it has run.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "core/timer_table.h"
#include "platform/ke/ke.h"

namespace testsupport {

class TimerThread : public TimerClient {
 public:
  TimerThread();
  ~TimerThread() override;
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  TimerTable* Table() { return &table_; }

  // Runs fn on the thread (under none of the test's locks) and waits for it.
  void Run(const std::function<void()>& fn);

  // On the thread: runs the calls queued by Run.
  ULONG timeoutExpired(TimerSlot*, ULONG) override;

 private:
  static void Main(PVOID self);

  TimerTable table_;
  std::atomic<bool> running_{true};
  PKTHREAD thread_ = nullptr;
  std::mutex mu_;
  std::vector<std::function<void()>> work_;
  TimerSlot* kick_ = nullptr;
};

}  // namespace testsupport

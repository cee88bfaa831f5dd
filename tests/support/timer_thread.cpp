// The worker thread of the tests: a platform thread in the timer loop, and
// calls handed to it through a timer that is due at once.
#include "tests/support/timer_thread.h"

#include <cstdio>
#include <cstdlib>
#include <future>

#include "platform/ke/ob.h"

namespace testsupport {

TimerThread::TimerThread() : TimerClient(&table_) {
  HANDLE h;
  if (PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Main, this) != STATUS_SUCCESS ||
      ObReferenceObjectByHandle(h, 0, *PsThreadType, KernelMode, reinterpret_cast<PVOID*>(&thread_), nullptr) !=
          STATUS_SUCCESS) {
    std::fprintf(stderr, "the timer thread of the test could not start\n");
    std::abort();
  }
  ZwClose(h);
}

TimerThread::~TimerThread() {
  StopTimerLoop(table_, running_);
  KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread_);
}

void TimerThread::Run(const std::function<void()>& fn) {
  std::promise<void> done;
  {
    std::lock_guard<std::mutex> l(mu_);
    work_.push_back([&] {
      fn();
      done.set_value();
    });
    table_.SetTimer(this, &kick_, 0, 0);
  }
  WakeTimerThread(this);
  done.get_future().wait();
}

ULONG TimerThread::timeoutExpired(TimerSlot*, ULONG) {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> l(mu_);
    work.swap(work_);
  }
  for (auto& w : work) w();
  return 0;
}

void TimerThread::Main(PVOID self) {
  auto* t = static_cast<TimerThread*>(self);
  RunTimerLoop(t->table_, t->running_);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace testsupport

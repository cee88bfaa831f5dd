// Thread objects of threads that the platform did not make: one per thread,
// usable to the thread's end, and gone with the thread.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/ke/internal.h"
#include "platform/ke/ke.h"

namespace {

KEVENT gOpen;  // a notification event, set: every wait on it succeeds at once

// Waits on the event from a thread-local destructor, after the rest of the
// thread's work is done.
struct WaitsAtThreadEnd {
  bool armed = false;
  PKTHREAD seen = nullptr;
  ~WaitsAtThreadEnd() {
    if (!armed) return;
    EXPECT_EQ(KeGetCurrentThread(), seen);
    EXPECT_EQ(KeWaitForSingleObject(&gOpen, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  }
};
thread_local WaitsAtThreadEnd tWaitsAtEnd;

void ForeignThreadBody() {
  PKTHREAD self = KeGetCurrentThread();
  EXPECT_EQ(KeGetCurrentThread(), self);
  EXPECT_EQ(KeWaitForSingleObject(&gOpen, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  tWaitsAtEnd.armed = true;
  tWaitsAtEnd.seen = self;
}

TEST(ForeignThreads, EachEndedThreadTakesItsObjectWithItAndMayUseItUntilItsThreadLocalsAreGone) {
  KeInitializeEvent(&gOpen, NotificationEvent, TRUE);
  KeGetCurrentThread();
  std::thread(ForeignThreadBody).join();  // starts whatever the platform starts on first use
  const long before = platform::ke::ForeignThreadObjects();

  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) threads.emplace_back(ForeignThreadBody);
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(platform::ke::ForeignThreadObjects(), before);
}

}  // namespace

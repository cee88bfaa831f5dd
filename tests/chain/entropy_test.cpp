// The entropy gatherer: the estimate from the counter's irregularity, and
// the thread's start and stop.
#include "chain/entropy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/ke/clock.h"
#include "platform/ke/ke.h"
#include "platform/ke/ob.h"
#include "tests/support/wait.h"

namespace {

TEST(Entropy, EstimateFromTheSmallestJitterTerm) {
  struct {
    const char* name;
    std::vector<LONGLONG> readings;
    std::vector<int> estimates;
  } cases[] = {
      // d1 = 100, 150, 50, 120; d2 = 50, 100, 70; d3 = 50, 30: m = 30 on the fifth.
      {"worked example", {1000, 1100, 1250, 1300, 1420}, {0, 0, 0, 0, 1}},
      {"steady counter", {100, 200, 300, 400, 500, 600}, {0, 0, 0, 0, 0, 0}},
      {"smallest term 1", {1000, 2000, 3001, 4003, 5006, 6010}, {0, 0, 0, 0, 0, 0}},
      // d1 = 1000, 3000, 10000, 30000, 100000; d2 = 2000, 7000, 20000, 70000;
      // d3 = 5000, 13000, 50000: m = 13000 then 30000 (k = 13, 14: 4 bits).
      {"large jitter", {1, 1001, 4001, 14001, 44001, 144001}, {0, 0, 0, 0, 4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KEntropy gatherer;
    std::vector<int> got;
    for (LONGLONG r : c.readings) got.push_back(gatherer.Estimate(r));
    EXPECT_EQ(got, c.estimates);
  }
}

TEST(Entropy, StartAndStop) {
  auto* made = new KEntropy;  // as start-up makes it, from non-paged pool
  ASSERT_NE(made, nullptr);
  ASSERT_TRUE(made->Start());
  made->Stop();
  delete made;
  KEntropy gatherer;
  EXPECT_TRUE(gatherer.Stop());  // before any start: nothing to do
  ASSERT_TRUE(gatherer.Start());
  EXPECT_TRUE(gatherer.Running());
  EXPECT_TRUE(gatherer.Start());  // already running
  EXPECT_TRUE(gatherer.Stop());
  EXPECT_FALSE(gatherer.Running());
  ASSERT_TRUE(gatherer.Start());  // a new thread after a stop
  EXPECT_TRUE(gatherer.Stop());
}

// Milliseconds until the gatherer's sample timer fires; -1 when none is armed.
long SampleDue(KEntropy& gatherer) {
  const TimerSlot* slots = gatherer.Table().Slots();
  for (ULONG i = 0; i < gatherer.Table().HighWater(); ++i) {
    if (!slots[i].IsFree() && slots[i].owner == &gatherer) return long(slots[i].Remaining());
  }
  return -1;
}

TEST(Entropy, OneSampleAMinuteOnce256BitsAreCredited) {
  namespace clk = platform::clock;
  clk::ManualScope manual;
  KEntropy gatherer;
  ASSERT_TRUE(gatherer.Start());
  ASSERT_TRUE(clk::Settle());
  EXPECT_EQ(SampleDue(gatherer), 100);
  // Irregular sample times (100 ms plus up to 50 ms of jitter) credit bits.
  unsigned x = 12345;
  int samples = 0;
  while (gatherer.BitsCredited() < 256 && samples < 1000) {
    x = x * 1103515245u + 12345;
    clk::Advance100ns(1000000 + (x >> 8) % 500000);
    ASSERT_TRUE(clk::Settle());
    ++samples;
  }
  ASSERT_GE(gatherer.BitsCredited(), 256);
  EXPECT_GT(samples, 4);
  EXPECT_EQ(SampleDue(gatherer), 60000);
  int credited = gatherer.BitsCredited();
  clk::Advance(59999);
  ASSERT_TRUE(clk::Settle());
  EXPECT_EQ(SampleDue(gatherer), 1);
  clk::Advance(1);
  ASSERT_TRUE(clk::Settle());
  EXPECT_EQ(gatherer.BitsCredited(), credited);  // the cleared history credits nothing at first
  EXPECT_EQ(SampleDue(gatherer), 60000);
  EXPECT_TRUE(gatherer.Stop());
}

// A gatherer whose thread is held in a callback of its table past the
// stop's one-second wait: deleting it waits until the thread has ended, so
// the thread never runs on a freed table.
TEST(Entropy, DeletingWaitsForAThreadThatOutlivesTheStop) {
  namespace clk = platform::clock;
  clk::ManualScope manual;
  auto* gatherer = new KEntropy;
  ASSERT_NE(gatherer, nullptr);
  ASSERT_TRUE(gatherer->Start());
  ASSERT_TRUE(clk::Settle());

  struct Hold : TimerClient {
    using TimerClient::TimerClient;
    KEVENT release;
    std::atomic<bool> entered{false};
    ULONG timeoutExpired(TimerSlot*, ULONG) override {
      entered = true;
      KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
      return 0;
    }
  } hold(&gatherer->Table());
  KeInitializeEvent(&hold.release, NotificationEvent, FALSE);
  TimerSlot* slot = nullptr;
  gatherer->Table().SetTimer(&hold, &slot, 0, 0);
  WakeTimerThread(&hold);
  ASSERT_TRUE(testsupport::WaitFor([&] { return hold.entered.load(); }));

  struct Deleter {
    KEntropy* gatherer;
    std::atomic<bool> done{false};
  } deleter{gatherer};
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID context) {
                  auto* d = static_cast<Deleter*>(context);
                  delete d->gatherer;
                  d->done = true;
                  PsTerminateSystemThread(STATUS_SUCCESS);
                },
                &deleter),
            STATUS_SUCCESS);
  ZwClose(thread);
  ASSERT_TRUE(clk::Settle());  // the deleter waits in the stop
  clk::Advance(1000);          // and that wait's bound passes
  ASSERT_TRUE(clk::Settle());
  if (deleter.done) {
    ADD_FAILURE() << "the gatherer was deleted while its thread was still running";
    std::fflush(stdout);
    std::_Exit(1);  // its thread would run on freed memory
  }
  KeSetEvent(&hold.release, 0, FALSE);
  EXPECT_TRUE(testsupport::WaitFor([&] { return deleter.done.load(); }));
}

}  // namespace

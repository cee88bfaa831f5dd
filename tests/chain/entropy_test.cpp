// The entropy gatherer: the estimate from the counter's irregularity, and
// the thread's start and stop.
#include "chain/entropy.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/ke/clock.h"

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

}  // namespace

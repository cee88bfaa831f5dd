#include "core/tick.h"

#include <gtest/gtest.h>

#include "platform/ke/clock.h"

// The only test of this program: the first reading of the clock is 0.
TEST(GetTickMs, StartsAtZeroAndCountsMilliseconds) {
  platform::clock::ManualScope manual;
  EXPECT_EQ(GetTickMs(), 0u);
  platform::clock::Advance(5);
  EXPECT_EQ(GetTickMs(), 5u);
  platform::clock::Advance(300000);
  EXPECT_EQ(GetTickMs(), 300005u);
}

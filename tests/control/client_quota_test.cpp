// Places counted by handle and by user: the limits in turn, the room kept
// for administrators, and places given back one at a time or a file's all.
#include <gtest/gtest.h>

#include <string>

#include "control/client_quota.h"

namespace {

class ClientQuotaTest : public ::testing::Test {
 protected:
  // 2 per handle, 3 per user, 5 in all of which 1 is kept for administrators.
  ClientQuota quota_{"widget", {2, 3, 5, 1}};
  int a_ = 0, b_ = 0, c_ = 0, d_ = 0, e_ = 0;
  std::string why_;

  NTSTATUS Take(void* file, const char* user, bool administrator = false) {
    char why[256] = {};
    NTSTATUS status = quota_.Take(file, user, administrator, why, sizeof why);
    why_ = why;
    return status;
  }
};

TEST_F(ClientQuotaTest, EachLimitRefusesWithItsReason) {
  ASSERT_EQ(Take(&a_, "S-1"), STATUS_SUCCESS);
  ASSERT_EQ(Take(&a_, "S-1"), STATUS_SUCCESS);
  EXPECT_EQ(Take(&a_, "S-1"), STATUS_QUOTA_EXCEEDED);
  EXPECT_EQ(why_, "widget refused: S-1 holds 2 on one handle, the most per handle");
  ASSERT_EQ(Take(&b_, "S-1"), STATUS_SUCCESS);
  EXPECT_EQ(Take(&c_, "S-1"), STATUS_QUOTA_EXCEEDED);
  EXPECT_EQ(why_, "widget refused: S-1 holds 3, the most one user may");
  // Administrators are held to the same per-user limit.
  ASSERT_EQ(Take(&d_, "S-2"), STATUS_SUCCESS);
  EXPECT_EQ(Take(&e_, "S-3"), STATUS_QUOTA_EXCEEDED);  // 4 held: the last place is kept
  EXPECT_EQ(why_, "widget refused: S-3: 4 held, the most for non-administrators");
  ASSERT_EQ(Take(&e_, "S-0", true), STATUS_SUCCESS);
  EXPECT_EQ(Take(&e_, "S-0", true), STATUS_QUOTA_EXCEEDED);
  EXPECT_EQ(why_, "widget refused: S-0: 5 held, the most in all");
  EXPECT_EQ(quota_.Held(), 5u);
  EXPECT_EQ(quota_.HeldBy("S-1"), 3u);
  EXPECT_EQ(quota_.HeldOn(&a_), 2u);
}

TEST_F(ClientQuotaTest, PlacesGoBackOneAtATimeOrAFilesAllAtOnce) {
  ASSERT_EQ(Take(&a_, "S-1"), STATUS_SUCCESS);
  ASSERT_EQ(Take(&a_, "S-1"), STATUS_SUCCESS);
  ASSERT_EQ(Take(&b_, "S-1"), STATUS_SUCCESS);
  quota_.Give(&a_);
  EXPECT_EQ(quota_.HeldOn(&a_), 1u);
  EXPECT_EQ(Take(&c_, "S-1"), STATUS_SUCCESS);
  quota_.GiveAll(&a_);
  quota_.GiveAll(&a_);  // nothing left to give
  quota_.Give(&d_);     // a file that holds none
  EXPECT_EQ(quota_.HeldOn(&a_), 0u);
  EXPECT_EQ(quota_.HeldBy("S-1"), 2u);
  EXPECT_EQ(quota_.Held(), 2u);
  EXPECT_EQ(Take(&a_, "S-1"), STATUS_SUCCESS);
}

}  // namespace

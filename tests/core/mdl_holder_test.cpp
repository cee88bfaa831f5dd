#include "core/mdl_holder.h"

#include <gtest/gtest.h>

#include "platform/ke/pool.h"

namespace {

TEST(MdlHolder, FreesOnlyWhatItOwns) {
  UCHAR buffer[100];
  SIZE_T before = platform::pool::TotalOutstandingAllocations();
  MdlHolder owned{IoAllocateMdl(buffer, sizeof(buffer), FALSE, FALSE, nullptr), true};
  ASSERT_NE(owned.mdl, nullptr);
  EXPECT_GT(platform::pool::TotalOutstandingAllocations(), before);
  owned.Free();
  EXPECT_EQ(owned.mdl, nullptr);
  EXPECT_FALSE(owned.owned);
  EXPECT_EQ(platform::pool::TotalOutstandingAllocations(), before);
  owned.Free();  // nothing held: nothing

  PMDL mdl = IoAllocateMdl(buffer, sizeof(buffer), FALSE, FALSE, nullptr);
  MdlHolder borrowed{mdl, false};
  borrowed.Free();
  EXPECT_EQ(borrowed.mdl, nullptr);
  EXPECT_GT(platform::pool::TotalOutstandingAllocations(), before);  // still the lender's
  IoFreeMdl(mdl);
}

}  // namespace

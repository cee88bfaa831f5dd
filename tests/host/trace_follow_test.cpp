// The tool's reader of a trace buffer against the driver's own writer: it
// hands over each record once, in order, as the writer appends them, and
// says so when the writer started again from the beginning.
#include "host/tool/trace_follow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/trace_buffer.h"

namespace {

class TraceFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buffer_ = TraceBuffer::Create(kCapacity);
    ASSERT_NE(buffer_, nullptr);
  }
  void TearDown() override { delete buffer_; }

  void Append(ULONG kind, const std::string& data) {
    const USHORT time[8] = {2026, 12, 3, 16, 19, 2, 11, 508};
    buffer_->Append(kind, "COM3", static_cast<ULONG>(data.size()), reinterpret_cast<const UCHAR*>(data.data()),
                    time);
  }
  // What a poll hands over, one formatted entry each.
  std::vector<std::string> Poll(tool::TraceFollower& follower, bool* lost) {
    std::vector<std::string> out;
    follower.Poll([&](const tool::TraceEntry& e) { out.push_back(tool::FormatTraceEntry(e)); }, lost);
    return out;
  }

  static constexpr ULONG kCapacity = 1000;
  TraceBuffer* buffer_ = nullptr;
};

TEST_F(TraceFollowTest, HandsOverEachRecordOnceInOrderAndFormatsMessagesAndData) {
  tool::TraceFollower follower(buffer_->Data(), kCapacity);
  bool lost = true;
  EXPECT_TRUE(Poll(follower, &lost).empty());
  EXPECT_FALSE(lost);
  Append(TRACE_TEXT, "Open");
  ASSERT_EQ(Poll(follower, &lost).size(), 1u);
  Append(TRACE_TEXT, "Connected to 127.0.0.1:7102");
  Append(TRACE_DATA_FROM_PORT, "hello world, and more\r\n");
  auto got = Poll(follower, &lost);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "19:02:11.508 COM3 Connected to 127.0.0.1:7102");
  EXPECT_EQ(got[1],
            "19:02:11.508 COM3 from port: 68 65 6c 6c 6f 20 77 6f 72 6c 64 2c 20 61 6e 64  |hello world, and|\n"
            "                             20 6d 6f 72 65 0d 0a                             | more..|");
  Append(TRACE_DATA_TO_PORT, "x");
  got = Poll(follower, &lost);
  ASSERT_EQ(got.size(), 1u) << "nothing twice";
  EXPECT_EQ(got[0].substr(18, 12), "to port:   7");
  EXPECT_FALSE(lost);
}

TEST_F(TraceFollowTest, ARestartOfTheAreaIsSaidAndReadingGoesOnFromItsBeginning) {
  tool::TraceFollower follower(buffer_->Data(), kCapacity);
  bool lost = false;
  const std::string hundred(100, 'a');
  for (int i = 0; i < 7; ++i) Append(TRACE_DATA_FROM_PORT, hundred);  // offsets 0 to 795
  EXPECT_EQ(Poll(follower, &lost).size(), 7u);
  EXPECT_FALSE(lost);
  // The eighth still fits at 927; the ninth does not: the driver writes it
  // at offset 0 again, where the reader follows it, after reading the eighth.
  Append(TRACE_TEXT, "the last of the round");
  Append(TRACE_TEXT, "after the restart");
  auto got = Poll(follower, &lost);
  EXPECT_FALSE(lost) << "every record was read";
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "19:02:11.508 COM3 the last of the round");
  EXPECT_EQ(got[1], "19:02:11.508 COM3 after the restart");
  EXPECT_TRUE(Poll(follower, &lost).empty());
  EXPECT_FALSE(lost);

  // The writer fills the area again and overwrites what the reader had not
  // read: that is said, and reading goes on from the beginning.
  for (int i = 0; i < 9; ++i) Append(TRACE_DATA_FROM_PORT, hundred);
  Append(TRACE_TEXT, "third round");
  got = Poll(follower, &lost);
  EXPECT_TRUE(lost);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "19:02:11.508 COM3 third round");
}

}  // namespace

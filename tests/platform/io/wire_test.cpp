// Client messages of the device socket: a table of bodies and what the host
// makes of them.
#include <gtest/gtest.h>

#include "platform/io/wire.h"

namespace {

using namespace platform::io::wire;

TEST(Wire, ClientMessagesParseOrAreRefused) {
  const auto request = [](UCHAR major, ULONG out) {
    return Writer(kRequest).U64(1).U64(2).U8(major).U32(0x222004).U32(0).U32(out).Bytes(nullptr, 0).Frame();
  };
  struct Case {
    const char* what;
    std::vector<UCHAR> frame;
    bool ok;
    std::string why;
  } cases[] = {
      {"greeting", Writer(kHello).U64(0x10000).U64(0x4000).Frame(), true, ""},
      {"greeting not page-aligned", Writer(kHello).U64(0x10001).U64(0x4000).Frame(), false, "bad greeting"},
      {"greeting of nothing", Writer(kHello).U64(0x10000).U64(0).Frame(), false, "bad greeting"},
      {"greeting that wraps", Writer(kHello).U64(~0ull - 4095).U64(0x2000).Frame(), false, "bad greeting"},
      {"open", Writer(kOpen).U64(7).U32(0x80000000).Text(u"\\??\\COM3").Frame(), true, ""},
      {"open with a text past the end", Writer(kOpen).U64(7).U32(0).U32(1000).Frame(), false, "bad message of kind 2"},
      {"device control", request(0x0E, 16), true, ""},
      {"create through a request", request(0x00, 0), false, "request of major function 0"},
      {"cleanup through a request", request(0x12, 0), false, "request of major function 18"},
      {"huge output", request(0x03, kMaxFrame), false, "output length 16777216"},
      {"close with a byte too many", Writer(kClose).U64(1).U8(0).Frame(), false, "bad message of kind 6"},
      {"cancel cut short", Writer(kCancel).U64(1).Frame(), false, "bad message of kind 5"},
      {"host's own kind", Writer(kOpened).U64(1).U32(0).U64(1).Frame(), false, "unknown kind 64"},
      {"empty body", {0, 0, 0, 0}, false, "unknown kind 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientMessage m;
    std::string why;
    EXPECT_EQ(ParseClientMessage(c.frame.data() + 4, c.frame.size() - 4, &m, &why), c.ok);
    EXPECT_EQ(why, c.why);
  }
}

TEST(Wire, RequestFieldsSurviveTheTrip) {
  std::vector<UCHAR> input = {1, 2, 3};
  auto frame = Writer(kRequest).U64(9).U64(10).U8(0x0E).U32(0x222080).U32(5).U32(64).Bytes(input.data(), 3).Frame();
  ClientMessage m;
  std::string why;
  ASSERT_TRUE(ParseClientMessage(frame.data() + 4, frame.size() - 4, &m, &why)) << why;
  EXPECT_EQ(m.file, 9u);
  EXPECT_EQ(m.tag, 10u);
  EXPECT_EQ(m.majorFunction, 0x0E);
  EXPECT_EQ(m.ioControlCode, 0x222080u);
  EXPECT_EQ(m.infoClass, 5u);
  EXPECT_EQ(m.outputLength, 64u);
  EXPECT_EQ(m.input, input);
}

}  // namespace

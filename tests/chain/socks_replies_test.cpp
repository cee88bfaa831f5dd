// The SOCKS reply codes a refused request gives in words, with the number.
#include "chain/socks_replies.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Reason(int version, int code) {
  char text[128];
  SocksReplyReason(version, code, text, sizeof text);
  return text;
}

TEST(SocksReplies, EachDefinedCodeHasItsWordsAndItsNumber) {
  struct {
    int version, code;
    const char* reason;
  } cases[] = {
      {5, 1, "general SOCKS server failure (SOCKS status 1)"},
      {5, 2, "connection not allowed by ruleset (SOCKS status 2)"},
      {5, 3, "network unreachable (SOCKS status 3)"},
      {5, 4, "host unreachable (SOCKS status 4)"},
      {5, 5, "connection refused by the server (SOCKS status 5)"},
      {5, 6, "TTL expired (SOCKS status 6)"},
      {5, 7, "command not supported (SOCKS status 7)"},
      {5, 8, "address type not supported (SOCKS status 8)"},
      {4, 91, "request rejected or failed (SOCKS status 91)"},
      {4, 92, "request rejected: the proxy could not reach the identd of this host (SOCKS status 92)"},
      {4, 93, "request rejected: the identd of this host reported another user ID (SOCKS status 93)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(Reason(c.version, c.code), c.reason);
  }
}

TEST(SocksReplies, ACodeTheVersionDoesNotDefineIsAFailureWithItsNumber) {
  struct {
    int version, code;
  } cases[] = {{5, 0}, {5, 9}, {5, 91}, {5, 255}, {4, 90}, {4, 5}, {4, 94}, {3, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.code));
    EXPECT_EQ(SocksReplyWords(c.version, c.code), nullptr);
    EXPECT_EQ(Reason(c.version, c.code), "request failed (SOCKS status " + std::to_string(c.code) + ")");
  }
  // A short buffer keeps its end.
  char small[8];
  SocksReplyReason(5, 5, small, sizeof small);
  EXPECT_EQ(std::string(small), "connect");
}

}  // namespace

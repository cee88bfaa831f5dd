// Which names of a server list a port does not dial, and the words for them:
// one colon and a port number is a host and a port in the wrong form, any
// other colon an IPv6 address; a port with no host before it is told apart.
#include "core/server_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string Describe(const std::string& name, SIZE_T size = 256) {
  char out[256];
  DescribeServerName(name.data(), name.size(), out, size);
  return out;
}

TEST(ServerNames, OneColonAndAPortIsAHostAndPortAnyOtherColonAnIPv6Address) {
  struct Case {
    const char* name;
    ServerNameForm form;
    const char* words;
  };
  const Case cases[] = {
      {"127.0.0.1", SERVER_NAME_DIALLABLE, ""},
      {"serial1.example.net", SERVER_NAME_DIALLABLE, ""},
      {"127.0.0.1:7007", SERVER_NAME_COLON_PORT,
       "host and port written with a colon (127.0.0.1:7007): write the port in brackets: 127.0.0.1[7007]"},
      {"name:1", SERVER_NAME_COLON_PORT, "host and port written with a colon (name:1): write the port in brackets: name[1]"},
      {"name:65535", SERVER_NAME_COLON_PORT,
       "host and port written with a colon (name:65535): write the port in brackets: name[65535]"},
      {"::1", SERVER_NAME_IPV6, "IPv6 addresses are not supported (::1)"},
      {"fe80::1", SERVER_NAME_IPV6, "IPv6 addresses are not supported (fe80::1)"},
      {"2001:db8::7007", SERVER_NAME_IPV6, "IPv6 addresses are not supported (2001:db8::7007)"},
      // One colon without a host, without a port number, or with more
      // digits than a port has: not the host-and-port form.
      {":7007", SERVER_NAME_IPV6, "IPv6 addresses are not supported (:7007)"},
      {"name:", SERVER_NAME_IPV6, "IPv6 addresses are not supported (name:)"},
      {"name:http", SERVER_NAME_IPV6, "IPv6 addresses are not supported (name:http)"},
      {"name:123456", SERVER_NAME_IPV6, "IPv6 addresses are not supported (name:123456)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerNameFormOf(c.name, std::strlen(c.name)), c.form) << c.name;
    EXPECT_EQ(Describe(c.name), c.words) << c.name;
  }
  // Only the name's own characters count: a longer text is not read past.
  EXPECT_EQ(ServerNameFormOf("127.0.0.1:7007", 9), SERVER_NAME_DIALLABLE);
  EXPECT_EQ(Describe("127.0.0.1:7007", 20), "host and port writt");
}

TEST(ServerNames, APortWithNoHostBeforeItIsAMissingHost) {
  struct Case {
    const char* text;
    bool lacksHost;
    const char* words;
  };
  const Case cases[] = {
      {"[7007]", true, "the host is missing ([7007])"},
      {" , (7007)", true, "the host is missing ((7007))"},
      {"a[7007]", false, ""},
      {"a, [7007]", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerListLacksHost(c.text), c.lacksHost) << c.text;
    if (!c.lacksHost) continue;
    char out[64];
    DescribeMissingHost(c.text, out, sizeof out);
    EXPECT_STREQ(out, c.words);
  }
}

}  // namespace

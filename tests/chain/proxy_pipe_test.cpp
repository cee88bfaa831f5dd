// The proxy pipe over a scripted TCP socket: pass-through with its
// notifications, the choice of client from the settings, the target's name
// lookup before a proxy connect, and settings given by the caller.
#include "chain/proxy_pipe.h"

#include "chain/socks_clients.h"
#include "chain/web_proxy.h"
#include "chain_registry.h"
#include "chain_test_support.h"
#include "core/password_scramble.h"
#include "core/scramble_settings.h"

namespace {

using namespace chaintest;
using namespace testsupport;
using Strings = std::vector<std::string>;

std::string N(int code, int value, const std::string& text = "") {
  char b[256];
  std::snprintf(b, sizeof b, "%X/%d/%s", code, value, text.c_str());
  return b;
}

struct ProxyPipeTest : ::testing::Test {
  ScriptedFactory factory;
  Owner owner;
  Sink sink;
  std::unique_ptr<ProxyPipe> pipe;
  ScriptedSocket* tcp = nullptr;

  void Make() {
    pipe.reset(new ProxyPipe(&owner, &factory, nullptr, nullptr));
    tcp = factory.last;
    ASSERT_NE(tcp, nullptr);
    pipe->SetNotificationSink(&sink);
  }
};

TEST_F(ProxyPipeTest, PassThroughReportsEveryStep) {
  LoadSettings("\"ProxyServerEnable\"=dword:00000000\n");
  Make();
  ASSERT_EQ(pipe->ConnectTo("server.test", 23), 0);
  EXPECT_EQ(tcp->calls, Strings{"connect server.test:23"});
  SocketAddress a{23, 0x7F000001};
  pipe->ConnectionOpened(0, &a, 23);
  EXPECT_EQ(sink.Get(), (Strings{N(NOTIFY_PROXY_NONE, 0), N(NOTIFY_TARGET_CONNECTING, 23, "server.test"),
                                 N(NOTIFY_TARGET_CONNECTED, 23, "127.0.0.1"), N(NOTIFY_PROXY_END, 0)}));
  EXPECT_EQ(owner.Get(), (Strings{"debug:Proxy disabled; running in pass-through mode", "opened:0"}));
  // Data passes unchanged; the settings are read again at every connect.
  tcp->connected = true;
  EXPECT_EQ(pipe->Send("abc", 3), 3);
  EXPECT_EQ(tcp->wire, B("abc"));
  pipe->ConnectionClosed(0);
  tcp->connected = false;
  sink.Clear();
  owner.Clear();
  tcp->connectResult = SOCKERR_NO_MEMORY;
  EXPECT_EQ(pipe->ConnectTo("server.test", 23), SOCKERR_NO_MEMORY);
  EXPECT_EQ(sink.Get(), (Strings{N(NOTIFY_PROXY_NONE, 0), N(NOTIFY_TARGET_CONNECTING, 23, "server.test"),
                                 N(NOTIFY_TARGET_CONNECT_FAILED, -4, "server.test"), N(NOTIFY_PROXY_END, 0)}));
  EXPECT_EQ(owner.Only("debug"), Strings{"Proxy disabled; running in pass-through mode"});
}

TEST_F(ProxyPipeTest, ClientChosenByTypeInAnyLetterCase) {
  struct {
    const char* type;
    const char* port;
    const char* expectedType;
    USHORT expectedPort;
  } cases[] = {
      {"SOCKS v5", "00000000", "SOCKS v5", 1080}, {"socks v4", "00000438", "SOCKS v4", 1080},
      {"https", "00000000", "HTTPS", 8080},       {"Socks V5", "0000ffff", "SOCKS v5", 65535},
      {"SOCKS v6", "00000000", nullptr, 0},        {"HTTPS", "00010000", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    LoadSettings(std::string("\"ProxyServerEnable\"=dword:00000001\n\"ProxyServerType\"=\"") + c.type +
                 "\"\n\"ProxyServerIP\"=\"10.1.1.1\"\n\"ProxyServerPort\"=dword:" + c.port + "\n");
    Make();
    pipe->LoadSettings();
    if (c.expectedType == nullptr) {
      EXPECT_EQ(pipe->Client(), nullptr);
      EXPECT_EQ(owner.Only("debug").back(), "Proxy disabled; running in pass-through mode");
      continue;
    }
    ASSERT_NE(pipe->Client(), nullptr);
    EXPECT_STREQ(pipe->Client()->TypeName(), c.expectedType);
    EXPECT_EQ(pipe->Client()->ProxyPort(), c.expectedPort);
  }
}

TEST_F(ProxyPipeTest, TargetLookupBeforeTheProxyConnect) {
  LoadSettings(
      "\"ProxyServerEnable\"=dword:00000001\n\"ProxyServerType\"=\"SOCKS v4\"\n\"ProxyServerIP\"=\"10.1.1.1\"\n");
  struct {
    const char* name;
    int resolveResult;
    ULONG address;
    Strings lookup;
    const char* sentTarget;
  } cases[] = {
      {"resolves", 0, 0x0A000009, {N(NOTIFY_LOOKUP_START, 0, "target.test"), N(NOTIFY_LOOKUP_END, 0, "target.test")},
       "10.0.0.9"},
      {"no answer", 0, 0, {N(NOTIFY_LOOKUP_START, 0, "target.test"), N(NOTIFY_LOOKUP_FAILED, 11001, "target.test")},
       "target.test"},
      {"lookup refused", SOCKERR_FAILED, 0,
       {N(NOTIFY_LOOKUP_START, 0, "target.test"), N(NOTIFY_LOOKUP_FAILED, -2, "target.test")}, "target.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    tcp->resolveResult = c.resolveResult;
    tcp->resolvedAddress = c.address;
    ASSERT_EQ(pipe->ConnectTo("target.test", 23), 0);
    Strings expected = c.lookup;
    expected.push_back(N(NOTIFY_PROXY_START, 0, "SOCKS v4"));
    expected.push_back(N(NOTIFY_PROXY_CONNECTING, 1080, "10.1.1.1"));
    EXPECT_EQ(sink.Get(), expected);
    EXPECT_EQ(tcp->calls.back(), "connect 10.1.1.1:1080");
    EXPECT_STREQ(pipe->Client()->TargetHost(), c.sentTarget);
    sink.Clear();
  }
}

TEST_F(ProxyPipeTest, ProxyFromTheCallerUntilTheConnectionCloses) {
  LoadSettings("\"ProxyServerEnable\"=dword:00000000\n");
  Make();
  EXPECT_FALSE(pipe->SetProxy(false, "SOCKS v5", "10.1.1.1", 0, "", ""));
  EXPECT_STREQ(pipe->TypeName(), "SOCKS v5");
  EXPECT_EQ(pipe->Client(), nullptr);
  ASSERT_TRUE(pipe->SetProxy(true, "HTTPS", "10.1.1.2", 3128, "u", "pw"));
  ASSERT_EQ(pipe->ConnectTo("10.0.0.5", 23), 0);  // no reload: the caller's proxy applies
  EXPECT_EQ(tcp->calls.back(), "connect 10.1.1.2:3128");
  tcp->connected = true;
  SocketAddress a{3128, 0x0A010102};
  pipe->ConnectionOpened(0, &a, 3128);
  tcp->Feed(B("HTTP/1.1 200 OK\r\n\r\n"));
  pipe->ReadyToReceive();
  EXPECT_TRUE(pipe->IsConnected());
  EXPECT_EQ(owner.Only("opened"), Strings{"0"});
  EXPECT_FALSE(pipe->SetProxy(true, "SOCKS v4", "10.1.1.3", 0, "", ""));  // connected: refused
  // The proxy closes the tunnel: the owner hears it, and the registry applies again.
  tcp->connected = false;
  pipe->ConnectionClosed(0);
  EXPECT_EQ(owner.Only("closed"), Strings{"0"});
  EXPECT_EQ(pipe->ConnectTo("10.0.0.5", 23), 0);
  EXPECT_EQ(pipe->Client(), nullptr);
  EXPECT_EQ(tcp->calls.back(), "connect 10.0.0.5:23");
}

TEST_F(ProxyPipeTest, StoredPasswordIsUnscrambledIntoTheRequestOnly) {
  char context[kScrambleContextSize];
  ReadProxyServerPasswordContext(context);
  char scrambled[64] = "s3cret";
  ASSERT_TRUE(ScramblePassword(context, "alice", scrambled));
  LoadSettings(std::string("\"ProxyServerEnable\"=dword:00000001\n\"ProxyServerType\"=\"HTTPS\"\n"
                           "\"ProxyServerIP\"=\"10.1.1.1\"\n\"ProxyServerLogin\"=\"alice\"\n"
                           "\"ProxyServerPassword\"=\"") +
               scrambled + "\"\n");
  Make();
  ASSERT_EQ(pipe->ConnectTo("10.0.0.5", 23), 0);
  tcp->connected = true;
  SocketAddress a{8080, 0x0A010101};
  pipe->ConnectionOpened(0, &a, 8080);
  std::string wire(tcp->wire.begin(), tcp->wire.end());
  EXPECT_NE(wire.find("Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"), std::string::npos) << wire;
  for (const std::string& e : owner.Get()) EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
}

TEST(Notification, TextIsCutTo191Characters) {
  Sink sink;
  std::string longText(300, 'x');
  PostNotification(&sink, NOTIFY_PROXY_START, 7, longText.c_str());
  PostNotification(nullptr, NOTIFY_PROXY_START, 7, "nobody");
  PostNotification(&sink, NOTIFY_PROXY_END, 0, nullptr);
  ASSERT_EQ(sink.Get().size(), 2u);
  EXPECT_EQ(sink.Get()[0], "50001/7/" + std::string(191, 'x'));
  EXPECT_EQ(sink.Get()[1], "57FFF/0/");
}

}  // namespace

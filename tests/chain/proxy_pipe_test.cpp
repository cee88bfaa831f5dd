// The proxy pipe over a scripted TCP socket: pass-through with its
// notifications, the choice of client from the settings, the target's name
// lookup before a proxy connect, settings given by the caller, and the
// handshake's time limit on the manual clock.
#include "chain/proxy_pipe.h"

#include "chain/socks_clients.h"
#include "chain/web_proxy.h"
#include "chain_registry.h"
#include "chain_test_support.h"
#include "core/password_scramble.h"
#include "core/scramble_settings.h"
#include "tests/support/manual_timers.h"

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

  void Make(TimerTable* table = nullptr) {
    pipe.reset(new ProxyPipe(&owner, &factory, table, nullptr));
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

// A proxy that stops answering in mid-handshake fails the attempt when the
// limit runs out, and not a millisecond before: the owner hears the failure
// once, the proxy's connection is closed and the reason names the proxy.
TEST_F(ProxyPipeTest, AProxyThatStopsInMidReplyFailsTheAttemptAtTheHandshakeLimit) {
  platform::clock::ManualScope manual;
  struct {
    const char* type;
    USHORT port;
    std::vector<Bytes> replies;  // what the proxy sends before it falls silent
  } cases[] = {
      // Method 0, then the head of a CONNECT reply naming a 255-byte address
      // and 20 bytes of it.
      {"SOCKS v5", 1080, {B({5, 0}), B({5, 0, 0, 3, 0xFF}), Bytes(20, 'a')}},
      {"SOCKS v4", 1080, {B({0, 90, 0})}},
      {"HTTPS", 8080, {B("HTTP/1.1 200 Connection established\r\nVia: 1.1 pro")}},
      {"SOCKS v5", 1080, {}},  // not a byte after the connect
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + std::to_string(c.replies.size()));
    testsupport::ManualTimers timers;
    LoadSettings(std::string("\"ProxyServerEnable\"=dword:00000001\n\"ProxyServerType\"=\"") + c.type +
                 "\"\n\"ProxyServerIP\"=\"10.1.1.1\"\n");
    owner.Clear();
    sink.Clear();
    Make(&timers.table);
    ASSERT_EQ(pipe->ConnectTo("10.0.0.5", 23), 0);
    tcp->connected = true;
    SocketAddress a{c.port, 0x0A010101};
    pipe->ConnectionOpened(0, &a, c.port);
    for (const Bytes& r : c.replies) {
      tcp->Feed(r);
      pipe->ReadyToReceive();
    }
    EXPECT_TRUE(tcp->segments.empty()) << "the handshake took every byte offered";
    timers.Run(ProxyProtocol::kHandshakeLimitMs - 1);
    EXPECT_TRUE(owner.Only("opened").empty());
    EXPECT_TRUE(pipe->IsConnecting());
    timers.Run(1);
    EXPECT_EQ(owner.Only("opened"), Strings{"-10"});
    EXPECT_EQ(tcp->calls.back(), "close");
    EXPECT_FALSE(pipe->IsConnecting());
    const std::string reason = std::string(c.type) + " proxy 10.1.1.1:" + std::to_string(c.port) +
                               ": no complete answer from the proxy server within 30 s";
    ASSERT_NE(pipe->GetFailureText(), nullptr);
    EXPECT_EQ(pipe->GetFailureText(), reason);
    Strings records = sink.Get();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2], N(NOTIFY_PROXY_RECEIVE_FAILED, SOCKERR_NO_RESPONSE));
    EXPECT_EQ(records.back(), N(NOTIFY_PROXY_END, 0));
    EXPECT_TRUE(timers.Idle());
    // The next attempt starts clean and gets a limit of its own.
    ASSERT_EQ(pipe->ConnectTo("10.0.0.5", 23), 0);
    EXPECT_EQ(pipe->GetFailureText(), nullptr);
    pipe.reset();
  }
}

TEST_F(ProxyPipeTest, AHandshakeThatEndsInTimeOrWithoutALimitLeavesNoTimer) {
  platform::clock::ManualScope manual;
  LoadSettings("\"ProxyServerEnable\"=dword:00000001\n\"ProxyServerType\"=\"HTTPS\"\n\"ProxyServerIP\"=\"10.1.1.1\"\n");
  for (ULONG limit : {ProxyProtocol::kHandshakeLimitMs, ULONG(0)}) {
    SCOPED_TRACE(limit);
    testsupport::ManualTimers timers;
    owner.Clear();
    Make(&timers.table);
    pipe->SetHandshakeLimit(limit);
    ASSERT_EQ(pipe->ConnectTo("10.0.0.5", 23), 0);
    tcp->connected = true;
    SocketAddress a{8080, 0x0A010101};
    pipe->ConnectionOpened(0, &a, 8080);
    EXPECT_EQ(timers.Idle(), limit == 0);
    timers.Run(ProxyProtocol::kHandshakeLimitMs - 1);
    tcp->Feed(B("HTTP/1.1 200 OK\r\n\r\n"));
    pipe->ReadyToReceive();
    EXPECT_TRUE(pipe->IsConnected());
    EXPECT_TRUE(timers.Idle()) << "the tunnel is up: the limit's timer is gone";
    timers.Run(10);
    EXPECT_EQ(owner.Only("opened"), Strings{"0"});
    EXPECT_EQ(pipe->GetFailureText(), nullptr);
    pipe.reset();
  }
}

// A refusal or a demand of the proxy is the attempt's reason, in the proxy's
// own words and naming the proxy; a refusal of the connect request names the
// target it was for too.
TEST_F(ProxyPipeTest, AProxysRefusalIsTheAttemptsReason) {
  LoadSettings("\"ProxyServerEnable\"=dword:00000000\n");
  struct {
    const char* type;
    const char* login;
    Bytes reply;
    int opened;
    const char* reason;
  } cases[] = {
      {"SOCKS v5", "", B({5, 2}), SOCKERR_UNSUPPORTED,
       "SOCKS v5 proxy 10.1.1.1:1080: username/password required but not supplied"},
      {"SOCKS v5", "u", Cat({B({5, 2}), B({1, 1})}), SOCKERR_FAILED,
       "SOCKS v5 proxy 10.1.1.1:1080: user name and password rejected (SOCKS authentication status 1)"},
      {"SOCKS v5", "", Cat({B({5, 0}), B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}), SOCKERR_REFUSED,
       "10.0.0.5:23 through SOCKS v5 proxy 10.1.1.1:1080: connection refused by the server (SOCKS status 5)"},
      {"HTTPS", "", B("HTTP/1.1 407 Proxy Authentication Required\r\n"), SOCKERR_REFUSED,
       "10.0.0.5:23 through HTTPS proxy 10.1.1.1:8080: proxy server failed connection, status 407 (Proxy Authentication Required)"},
      {"SOCKS v4", "", B({0, 91, 0, 0, 0, 0, 0, 0}), SOCKERR_REFUSED,
       "10.0.0.5:23 through SOCKS v4 proxy 10.1.1.1:1080: request rejected or failed (SOCKS status 91)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    owner.Clear();
    Make();
    ASSERT_TRUE(pipe->SetProxy(true, c.type, "10.1.1.1", 0, c.login, c.login));
    ASSERT_EQ(pipe->ConnectTo("10.0.0.5", 23), 0);
    tcp->connected = true;
    SocketAddress a{1080, 0x0A010101};
    pipe->ConnectionOpened(0, &a, 1080);
    tcp->Feed(c.reply);
    for (int i = 0; i < 4; ++i) pipe->ReadyToReceive();
    EXPECT_EQ(owner.Only("opened"), Strings{std::to_string(c.opened)});
    ASSERT_NE(pipe->GetFailureText(), nullptr);
    EXPECT_EQ(pipe->GetFailureText(), std::string(c.reason));
  }
  // A proxy that cannot be reached is named with the socket's failure, so
  // that it does not read as the server's.
  owner.Clear();
  Make();
  ASSERT_TRUE(pipe->SetProxy(true, "SOCKS v5", "10.1.1.1", 0, "", ""));
  ASSERT_EQ(pipe->ConnectTo("10.0.0.5", 23), 0);
  SocketAddress none{};
  pipe->ConnectionOpened(SOCKERR_REFUSED, &none, 0);
  EXPECT_EQ(owner.Only("opened"), Strings{"-12"});
  ASSERT_NE(pipe->GetFailureText(), nullptr);
  EXPECT_EQ(pipe->GetFailureText(), std::string("SOCKS v5 proxy 10.1.1.1:1080: connection refused"));
  ProxyRoute route;
  EXPECT_FALSE(pipe->GetProxyRoute(&route)) << "no tunnel, no route";
}

// A tunnel that is up names the server as it was asked for and the proxy;
// a direct connection has no route.
TEST_F(ProxyPipeTest, ATunnelNamesTheServerItReachesAndTheProxy) {
  LoadSettings("\"ProxyServerEnable\"=dword:00000000\n");
  Make();
  ASSERT_TRUE(pipe->SetProxy(true, "SOCKS v5", "10.1.1.1", 1081, "", ""));
  ASSERT_EQ(pipe->ConnectTo("10.0.0.5", 4001), 0);
  tcp->connected = true;
  SocketAddress a{1081, 0x0A010101};
  pipe->ConnectionOpened(0, &a, 1081);
  // A reply that names another address than the one asked for.
  tcp->Feed(Cat({B({5, 0}), B({5, 0, 0, 1, 10, 9, 9, 9, 0x30, 0x39})}));
  for (int i = 0; i < 4; ++i) pipe->ReadyToReceive();
  ASSERT_EQ(owner.Only("opened"), Strings{"0"});
  ProxyRoute route;
  ASSERT_TRUE(pipe->GetProxyRoute(&route));
  EXPECT_EQ(std::string(route.proxy), "SOCKS v5 proxy 10.1.1.1:1081");
  EXPECT_EQ(std::string(route.server), "10.0.0.5:4001");
  EXPECT_EQ(route.address.address, 0x0A000005u);
  EXPECT_EQ(route.address.port, 4001);

  owner.Clear();
  Make();
  ASSERT_FALSE(pipe->SetProxy(false, "", "", 0, "", ""));
  ASSERT_EQ(pipe->ConnectTo("10.0.0.5", 4001), 0);
  tcp->connected = true;
  pipe->ConnectionOpened(0, &a, 4001);
  EXPECT_FALSE(pipe->GetProxyRoute(&route));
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

// Byte-exact transcripts of the three proxy clients against a scripted
// proxy: what the client sends, what reaches the owner, the notifications
// and the last error, for the handshakes that succeed and for every kind of
// error reply.
#include <memory>

#include "chain/socks_clients.h"
#include "chain/web_proxy.h"
#include "chain_test_support.h"

namespace {

using namespace chaintest;
using namespace testsupport;
using Strings = std::vector<std::string>;

std::unique_ptr<ProxyProtocol> Make(const std::string& type, StreamSocket* inner, StreamSocketEventSink* owner) {
  if (type == "v5") return std::make_unique<SOCKSv5>(inner, owner);
  if (type == "v4") return std::make_unique<SOCKSv4>(inner, owner);
  return std::make_unique<WebProxy>(inner, owner);
}

const char kProxy[] = "10.1.1.1";
constexpr int kProxyValue = 0x0A010101;

struct Case {
  const char* name;
  const char* type;
  const char* login;
  const char* password;
  const char* target;
  USHORT port;
  std::vector<Bytes> replies;  // each segment is followed by readiness events
  bool closeAfter;             // the proxy then closes the connection
  Bytes wire;
  Strings opened;
  Strings notes;  // after PROXY_CONNECTING and PROXY_CONNECTED
  int lastError;
  const char* logLine;  // a line the owner must have been told ("" none)
  Bytes unread;         // left in the socket for the tunnel
};

std::string N(int code, int value, const std::string& text = "") {
  char b[256];
  std::snprintf(b, sizeof b, "%X/%d/%s", code, value, text.c_str());
  return b;
}

Strings Tunnel(const char* type, USHORT port, const char* target) {
  return {N(NOTIFY_PROXY_ADDRESS, kProxyValue, type), N(NOTIFY_PROXY_PORT, 1080, type),
          N(NOTIFY_TARGET_CONNECTED, port, target), N(NOTIFY_PROXY_END, 0)};
}
Strings Join(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kV5Hello = B({5, 2, 0, 2});      // no credentials: methods 0 and 2
const Bytes kV5HelloAuth = B({5, 1, 2});     // credentials: method 2 only
const Bytes kV5ConnectIp = B({5, 1, 0, 1, 10, 0, 0, 5, 0, 23});
const Bytes kV5BoundIp = B({5, 0, 0, 1, 10, 1, 1, 1, 0x04, 0x38});
const std::string kRequest = "CONNECT 10.0.0.5:23 HTTP/1.1\r\nHOST:\r\nUser-Agent: Zorvane-Client/4.8.4\r\n";

std::vector<Case> Cases() {
  const std::string v5 = "SOCKS v5", v4 = "SOCKS v4", https = "HTTPS";
  const std::string connecting = N(NOTIFY_TARGET_CONNECTING, 23, "10.0.0.5");
  return {
      {"v5 no authentication, IPv4 target", "v5", "", "", "10.0.0.5", 23,
       {B({5, 0}), Cat({kV5BoundIp, B("hi")})}, false, Cat({kV5Hello, kV5ConnectIp}), {"0"},
       Join({connecting}, Tunnel("SOCKS v5", 23, "10.0.0.5")), 0, "SOCKSv5: proxy server returned 10.1.1.1:1080",
       B("hi")},
      {"v5 user and password, named target", "v5", "user", "secret", "example.test", 80,
       {B({5, 2}), B({1, 0}), B({5, 0, 0, 1, 10, 0, 0, 9, 0, 80})}, false,
       Cat({kV5HelloAuth, B({1, 4}), B("user"), B({6}), B("secret"), B({5, 1, 0, 3, 12}), B("example.test"), B({0, 80})}),
       {"0"}, Join({N(NOTIFY_TARGET_CONNECTING, 80, "example.test")}, Tunnel("SOCKS v5", 80, "10.0.0.9")), 0,
       "SOCKSv5: authentication succeeded", {}},
      {"v5 domain reply of 10 bytes", "v5", "", "", "10.0.0.5", 23,
       {B({5, 0}), B({5, 0, 0, 3, 10}), Cat({B("abcdefghij"), B({0, 23}), B("x")})}, false,
       Cat({kV5Hello, kV5ConnectIp}), {"0"}, Join({connecting}, Tunnel("SOCKS v5", 23, "10.0.0.5")), 0,
       "SOCKSv5: proxy server returned abcdefghij:23", B("x")},
      {"v5 IPv6 reply", "v5", "", "", "10.0.0.5", 23,
       {B({5, 0}), B({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 23})}, false,
       Cat({kV5Hello, kV5ConnectIp}), {"0"}, Join({connecting}, Tunnel("SOCKS v5", 23, "10.0.0.5")), 0,
       "SOCKSv5: proxy server returned 2001:0DB8:0000:0000:0000:0000:0000:0001 23", {}},
      {"v5 method reply of another version", "v5", "", "", "10.0.0.5", 23, {B({4, 0})}, false, kV5Hello, {"-2"},
       {N(NOTIFY_PROXY_BAD_RESPONSE, 4, v5), N(NOTIFY_PROXY_END, 0)}, 10013,
       "SOCKSv5: Invalid select method response (closing)", {}},
      {"v5 no acceptable method", "v5", "", "", "10.0.0.5", 23, {B({5, 0xFF})}, false, kV5Hello, {"-2"},
       {N(NOTIFY_PROXY_AUTH_METHOD_UNSUPPORTED, 255), N(NOTIFY_PROXY_END, 0)}, 10013,
       "SOCKSv5: unsupported authentication method 255 (closing)", {}},
      {"v5 credentials missing", "v5", "", "", "10.0.0.5", 23, {B({5, 2})}, false, kV5Hello, {"-3"},
       {N(NOTIFY_PROXY_CREDENTIALS_MISSING, 0), N(NOTIFY_PROXY_END, 0)}, 10043,
       "SOCKSv5: username/password required but not supplied (closing)", {}},
      {"v5 authentication refused", "v5", "u", "pw9", "10.0.0.5", 23, {B({5, 2}), B({1, 1})}, false,
       Cat({kV5HelloAuth, B({1, 1, 'u', 3, 'p', 'w', '9'})}), {"-2"}, {N(NOTIFY_PROXY_AUTH_FAILED, 1), N(NOTIFY_PROXY_END, 0)},
       10013, "SOCKSv5: authentication failed, status 1 (closing)", {}},
      {"v5 authentication reply of another version", "v5", "u", "pw9", "10.0.0.5", 23, {B({5, 2}), B({5, 0})}, false,
       Cat({kV5HelloAuth, B({1, 1, 'u', 3, 'p', 'w', '9'})}), {"-2"}, {N(NOTIFY_PROXY_BAD_RESPONSE, 5, v5), N(NOTIFY_PROXY_END, 0)},
       10013, "SOCKSv5: invalid authentication method response (closing)", {}},
      {"v5 connection refused by the proxy", "v5", "", "", "10.0.0.5", 23,
       {B({5, 0}), B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}, false, Cat({kV5Hello, kV5ConnectIp}), {"-12"},
       {connecting, N(NOTIFY_PROXY_REFUSED, 5), N(NOTIFY_TARGET_CONNECT_FAILED, -12, "10.0.0.5"),
        N(NOTIFY_PROXY_END, 0)},
       10061, "SOCKSv5: connection failed, status 5 (closing)", B({0, 0, 0, 0, 0})},
      {"v5 bad address type", "v5", "", "", "10.0.0.5", 23, {B({5, 0}), B({5, 0, 0, 7, 0})}, false,
       Cat({kV5Hello, kV5ConnectIp}), {"-7"},
       {connecting, N(NOTIFY_PROXY_BAD_ADDRESS_TYPE, 7), N(NOTIFY_TARGET_CONNECT_FAILED, -7, "10.0.0.5"),
        N(NOTIFY_PROXY_END, 0)},
       10047, "SOCKSv5: invalid address type 7 (closing)", {}},
      {"v5 proxy closes in mid-reply", "v5", "", "", "10.0.0.5", 23, {B({5, 0}), B({5, 0})}, true,
       Cat({kV5Hello, kV5ConnectIp}), {"-12"}, {connecting, N(NOTIFY_PROXY_BAD_RESPONSE, -1, v5)}, 10013,
       "ProxyProtocol: proxy server closed the connection (status 0)", {}},
      {"v4 IPv4 target, reply in two segments", "v4", "bob", "", "10.0.0.5", 23,
       {B({0, 90, 0}), Cat({B({23, 10, 0, 0, 5}), B("data")})}, false,
       Cat({B({4, 1, 0, 23, 10, 0, 0, 5}), B("bob"), B({0})}), {"0"},
       Join({connecting}, Tunnel("SOCKS v4", 23, "10.0.0.5")), 0, "SOCKSv4 server connected to 10.0.0.5:23",
       B("data")},
      {"v4a named target", "v4", "abc", "", "example.test", 80, {B({0, 90, 0, 80, 10, 0, 0, 9})}, false,
       Cat({B({4, 1, 0, 80, 0, 0, 0, 1}), B("abc"), B({0}), B("example.test"), B({0})}), {"0"},
       Join({N(NOTIFY_TARGET_CONNECTING, 80, "example.test")}, Tunnel("SOCKS v4", 80, "example.test")), 0,
       "SOCKSv4 server connected to example.test:80", {}},
      {"v4 refused, IDENT unreachable", "v4", "", "", "10.0.0.5", 23, {B({0, 92, 0, 0, 0, 0, 0, 0})}, false,
       B({4, 1, 0, 23, 10, 0, 0, 5, 0}), {"-12"},
       {connecting, N(NOTIFY_PROXY_REFUSED, 92), N(NOTIFY_TARGET_CONNECT_FAILED, -12, "10.0.0.5"),
        N(NOTIFY_PROXY_END, 0)},
       10061, "Connection refused by SOCKSv4 server; error 92 (server could not connect to IDENT service on client)",
       {}},
      {"v4 reply of another version", "v4", "", "", "10.0.0.5", 23, {B({4, 90, 0, 0, 0, 0, 0, 0})}, false,
       B({4, 1, 0, 23, 10, 0, 0, 5, 0}), {"-2"},
       {connecting, N(NOTIFY_PROXY_BAD_RESPONSE, 4, v4), N(NOTIFY_PROXY_END, 0)}, 10013,
       "Invalid response received from SOCKSv4 server", {}},
      {"v4 proxy closes in mid-reply", "v4", "", "", "10.0.0.5", 23, {B({0, 90, 0})}, true,
       B({4, 1, 0, 23, 10, 0, 0, 5, 0}), {"-12"}, {connecting, N(NOTIFY_PROXY_BAD_RESPONSE, -1, v4)}, 10013,
       "ProxyProtocol: proxy server closed the connection (status 0)", {}},
      {"http without credentials, tunnel data in the header's segment", "http", "", "", "10.0.0.5", 23,
       {B("HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\nVia: y\r\n\r\nhello")}, false,
       B(kRequest + "\r\n"), {"0"}, Join({connecting}, Tunnel("HTTPS", 23, "10.0.0.5")), 0,
       "WebProxy: proxy server connected to 10.0.0.5:23", B("hello")},
      {"http with login only", "http", "user", "", "10.0.0.5", 23, {B("HTTP/1.1 200 OK\r\n\r\n")}, false,
       B(kRequest + "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n"), {"0"},
       Join({connecting}, Tunnel("HTTPS", 23, "10.0.0.5")), 0, "", {}},
      {"http with login and password", "http", "user", "secret", "10.0.0.5", 23, {B("HTTP/1.1 200 OK\r\n\r\n")},
       false, B(kRequest + "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n"), {"0"},
       Join({connecting}, Tunnel("HTTPS", 23, "10.0.0.5")), 0, "", {}},
      {"http status line in three segments", "http", "", "", "10.0.0.5", 23,
       {B("HTT"), B("P/1.1 20"), B("0 OK\r"), B("\n\r\n")}, false, B(kRequest + "\r\n"), {"0"},
       Join({connecting}, Tunnel("HTTPS", 23, "10.0.0.5")), 0, "", {}},
      {"http 407", "http", "", "", "10.0.0.5", 23, {B("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")}, false,
       B(kRequest + "\r\n"), {"-12"},
       {connecting, N(NOTIFY_PROXY_REFUSED, 407), N(NOTIFY_TARGET_CONNECT_FAILED, -12, "10.0.0.5"),
        N(NOTIFY_PROXY_END, 0)},
       10061, "WebProxy: proxy server failed connection, status 407 (Proxy Authentication Required)", B("\r\n")},
      {"http version 2", "http", "", "", "10.0.0.5", 23, {B("HTTP/2.0 200 OK\r\n")}, false, B(kRequest + "\r\n"),
       {"-2"}, {connecting, N(NOTIFY_PROXY_BAD_RESPONSE, 2, https), N(NOTIFY_PROXY_END, 0)}, 10013,
       "WebProxy: unsupported proxy server version 2.0 (closing)", {}},
      {"http garbage status line", "http", "", "", "10.0.0.5", 23, {B("SSH-2.0-x\r\n")}, false, B(kRequest + "\r\n"),
       {"-2"}, {connecting, N(NOTIFY_PROXY_BAD_RESPONSE, 0, https), N(NOTIFY_PROXY_END, 0)}, 10013,
       "WebProxy: Invalid response status line (closing)", {}},
      {"http line of 1023 bytes without a line feed", "http", "", "", "10.0.0.5", 23,
       {B(std::string(1023, 'a')), B("b")}, false, B(kRequest + "\r\n"), {"-3"},
       {connecting, N(NOTIFY_PROXY_BAD_RESPONSE, 0, https), N(NOTIFY_PROXY_END, 0)}, 10043,
       "WebProxy: invalid response from server; line too long (closing)", B("b")},
  };
}

// Readiness as the TCP socket raises it: again after every read that left
// data behind.
void Deliver(ProxyProtocol& client, ScriptedSocket& inner) {
  for (int i = 0; i < 50; ++i) {
    size_t before = inner.Unread().size();
    client.ReadyToReceive();
    size_t after = inner.Unread().size();
    if (after == 0 || after == before || client.IsConnected()) break;
  }
}

TEST(ProxyClients, Transcripts) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Owner owner;
    Sink sink;
    ScriptedSocket inner;
    auto client = Make(c.type, &inner, &owner);
    ASSERT_TRUE(client->SetServer(kProxy, 1080, c.login, c.password));
    client->SetNotificationSink(&sink);
    ASSERT_EQ(client->ConnectTo(c.target, c.port), 0);
    EXPECT_EQ(inner.calls, Strings{"connect 10.1.1.1:1080"});
    EXPECT_TRUE(client->IsConnecting());
    inner.connected = true;
    SocketAddress proxyAddress{1080, 0x0A010101};
    client->ConnectionOpened(0, &proxyAddress, 1080);
    for (const Bytes& reply : c.replies) {
      inner.Feed(reply);
      Deliver(*client, inner);
    }
    if (c.closeAfter) {
      inner.connected = false;
      inner.receiveError = SOCKERR_NOT_OPEN;
      client->ConnectionClosed(0);
    }
    EXPECT_EQ(inner.wire, c.wire);
    EXPECT_EQ(owner.Only("opened"), c.opened);
    Strings notes = Join({N(NOTIFY_PROXY_CONNECTING, 1080, kProxy), N(NOTIFY_PROXY_CONNECTED, 1080, kProxy)}, c.notes);
    EXPECT_EQ(sink.Get(), notes);
    EXPECT_EQ(client->LastError(), c.lastError);
    if (c.logLine[0] != '\0') {
      Strings debug = owner.Only("debug");
      EXPECT_NE(std::find(debug.begin(), debug.end(), c.logLine), debug.end()) << testing::PrintToString(debug);
    }
    EXPECT_EQ(inner.Unread(), c.unread);
    bool tunnel = c.opened == Strings{"0"};
    EXPECT_EQ(client->IsConnected(), tunnel);
    if (tunnel) {
      // The tunnel passes data both ways untouched.
      UCHAR buffer[64];
      EXPECT_EQ(client->Receive(buffer, sizeof buffer), int(c.unread.size()));
      size_t sent = inner.wire.size();
      EXPECT_EQ(client->Send("\xFF\x00z", 3), 3);
      EXPECT_EQ(inner.wire.size(), sent + 3);
    } else {
      // A failed handshake leaves the client idle for the next connect.
      EXPECT_FALSE(client->IsConnecting());
      EXPECT_EQ(client->StateValue(), 0);
    }
    // The password reaches neither a log line nor a notification.
    if (c.password[0] != '\0') {
      for (const std::string& e : owner.Get()) EXPECT_EQ(e.find(c.password), std::string::npos) << e;
      for (const std::string& n : sink.Get()) EXPECT_EQ(n.find(c.password), std::string::npos) << n;
    }
  }
}

TEST(ProxyClients, RepliesAreNotTakenBeforeTheRequestWasSent) {
  Owner owner;
  ScriptedSocket inner;
  SOCKSv5 client(&inner, &owner);
  client.SetServer(kProxy, 0, "", "");
  EXPECT_EQ(client.ProxyPort(), 1080);
  ASSERT_EQ(client.ConnectTo("10.0.0.5", 23), 0);
  // Bytes (and readiness) before the proxy connection opened: nothing read.
  inner.Feed(B({5, 0}));
  client.ReadyToReceive();
  UCHAR buffer[8];
  EXPECT_EQ(client.Receive(buffer, sizeof buffer), 0);
  EXPECT_EQ(inner.Unread(), B({5, 0}));
  EXPECT_TRUE(inner.wire.empty());
  // A second connect while the first runs.
  EXPECT_EQ(client.ConnectTo("10.0.0.6", 23), SOCKERR_UNSUPPORTED);
  EXPECT_EQ(client.LastError(), 10056);
  // An open from below in the tunnel state is refused quietly.
  inner.connected = true;
  SocketAddress a{1080, 0x0A010101};
  client.ConnectionOpened(0, &a, 1080);
  Deliver(client, inner);
  inner.Feed(kV5BoundIp);
  Deliver(client, inner);
  ASSERT_TRUE(client.IsConnected());
  owner.Clear();
  client.ConnectionOpened(0, &a, 1080);
  EXPECT_EQ(client.StateValue(), 0);
  EXPECT_TRUE(owner.Only("opened").empty());
  EXPECT_EQ(inner.calls.back(), "close");
}

TEST(ProxyClients, FailuresBeforeTheHandshakeReachTheOwnerOnce) {
  struct {
    const char* name;
    int connectResult;
    int openStatus;
  } cases[] = {{"connect fails at once", SOCKERR_BAD_ADDRESS, 0}, {"proxy refuses", 0, SOCKERR_REFUSED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner;
    Sink sink;
    ScriptedSocket inner;
    inner.connectResult = c.connectResult;
    inner.lastError = 10061;
    WebProxy client(&inner, &owner);
    client.SetServer(kProxy, 0, "", "");
    client.SetNotificationSink(&sink);
    EXPECT_EQ(client.ProxyPort(), 8080);
    int r = client.ConnectTo("10.0.0.5", 23);
    EXPECT_EQ(r, c.connectResult);
    if (r == 0) {
      SocketAddress a{8080, 0x0A010101};
      client.ConnectionOpened(c.openStatus, &a, 8080);
      EXPECT_EQ(owner.Only("opened"), Strings{std::to_string(c.openStatus)});
      EXPECT_EQ(sink.Get().back(), N(NOTIFY_PROXY_END, 0));
    } else {
      EXPECT_TRUE(owner.Only("opened").empty());  // the caller has the result
    }
    int code = r != 0 ? r : c.openStatus;
    EXPECT_EQ(sink.Get()[1], N(NOTIFY_PROXY_CONNECT_FAILED, code, kProxy));
    EXPECT_EQ(client.LastError(), 10061);
    EXPECT_EQ(client.StateValue(), 0);
  }
}

TEST(ProxyClients, SynchronousConnectThroughSocksV5) {
  Owner owner;
  ScriptedSocket inner;
  inner.Feed(B({5, 2}));
  inner.Feed(B({1, 0}));
  inner.Feed(B({5, 0, 0, 3, 4}));
  inner.Feed(Cat({B("host"), B({0, 80})}));
  SOCKSv5 client(&inner, &owner);
  client.SetServer("proxy.test", 1081, "u", "p");
  SocketAddress out{};
  EXPECT_EQ(client.ConnectToSync("10.0.0.5", 23, &out), 0);
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(out.address, 0x0A000005u);
  EXPECT_EQ(out.port, 23);
  EXPECT_TRUE(owner.Only("opened").empty());  // a synchronous attempt reports through its result
  EXPECT_EQ(inner.calls, Strings{"connectsync proxy.test:1081"});
}

TEST(ProxyClients, CloseDuringTheHandshakeAbortsAndServesTheNextConnect) {
  Owner owner;
  ScriptedSocket inner;
  SOCKSv4 client(&inner, &owner);
  client.SetServer(kProxy, 1080, "", "");
  ASSERT_EQ(client.ConnectTo("10.0.0.5", 23), 0);
  inner.connected = true;
  SocketAddress a{1080, 0x0A010101};
  client.ConnectionOpened(0, &a, 1080);
  EXPECT_EQ(client.StateValue(), 2);
  client.Close();
  EXPECT_EQ(inner.calls.back(), "abort");
  EXPECT_EQ(client.StateValue(), 0);
  EXPECT_TRUE(owner.Only("opened").empty());
  EXPECT_EQ(client.ConnectTo("10.0.0.5", 23), 0);
}

TEST(ProxyClients, TargetAddressReading) {
  EXPECT_EQ(ProxyProtocol::ReadTargetAddress("10.0.0.5"), 0x0A000005u);
  EXPECT_EQ(ProxyProtocol::ReadTargetAddress("example.test"), 0u);
  EXPECT_EQ(ProxyProtocol::ReadTargetAddress("10.0.0.5a"), 0u);
  EXPECT_EQ(ProxyProtocol::ReadTargetAddress(""), 0u);
}

TEST(ProxyClients, StatusLineScan) {
  struct {
    const char* line;
    int converted, major, minor, status;
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 200 OK", 3, 1, 1, 200, "OK"},
      {"HTTP/1.0 407  Proxy Authentication Required", 3, 1, 0, 407, "Proxy Authentication Required"},
      {"HTTP/1.1 200", 3, 1, 1, 200, ""},
      {"HTTP/1.x 200", 1, 1, 0, 0, nullptr},
      {"FTP/1.1 200", 0, 0, 0, 0, nullptr},
      {"", -1, 0, 0, 0, nullptr},
      {"HTTP/99999999999999999999.1 200 x", 3, 2147483647, 1, 200, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    HttpStatusLine s = ScanHttpStatusLine(c.line);
    EXPECT_EQ(s.converted, c.converted);
    if (c.converted >= 1) {
      EXPECT_EQ(s.major, c.major);
    }
    if (c.reason != nullptr) {
      EXPECT_EQ(s.status, c.status);
      EXPECT_STREQ(c.line + s.reasonOffset, c.reason);
    }
  }
}

}  // namespace

// What the host's log, `comstrand-tool status` and the trace say when a
// port's connection fails or ends, against real peers: a SOCKS v5 proxy that
// wants a password and an HTTP proxy that answers 407 are named with their
// answers; a proxy that stops in mid-reply fails the attempt at the
// handshake's limit and the port retries; an IPv6 server is refused by name;
// a server that closes, and the close delay's end, each say so; a proxy that
// is down is named, and one whose server refuses gives the reply in words;
// a connection through a proxy names the server and the proxy. A failure
// names the address that failed and what comes next (the next host of a
// list, the retry, the next open), the status tells when a pending retry
// comes, and an inbound port names its caller.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/host/tool_host.h"
#include "tests/support/loopback.h"
#include "tests/support/proxies.h"
#include "tests/support/wait.h"

namespace {

using testsupport::WaitFor;
using tooltest::Contains;
using tooltest::PortConfig;
using tooltest::ToolHost;


// COM3 dialling 127.0.0.1:target in plain TCP, retrying when asked to.
PortConfig Com3(unsigned short target, bool retry) {
  PortConfig p{3,
               {{"ServerAddress", tooltest::TextValue("127.0.0.1[" + std::to_string(target) + "]")},
                {"TelnetMode", tooltest::DwordValue(0)},
                {"InboundEnabled", tooltest::DwordValue(0)}}};
  if (retry) p.values["AutoReconnect"] = tooltest::DwordValue(1);
  return p;
}

// The global values that send every port through one proxy.
std::map<std::string, std::string> Proxy(const std::string& type, unsigned short port) {
  return {{"ProxyServerEnable", tooltest::DwordValue(1)},
          {"ProxyServerType", tooltest::TextValue(type)},
          {"ProxyServerIP", tooltest::TextValue("127.0.0.1")},
          {"ProxyServerPort", tooltest::DwordValue(port)}};
}

// The first line of the host's output that holds `text`; "" when none does.
std::string LineWith(const ToolHost& host, const std::string& text) {
  for (const std::string& line : host.Output())
    if (Contains(line, text)) return line;
  return "";
}

// Opens COM3's pseudo-terminal once it is there; -1 otherwise.
int OpenCom3(const ToolHost& host) {
  if (!testsupport::WaitForPath(host.Link("COM3"))) return -1;
  return open(host.Link("COM3").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
}

// A server that takes every connection and holds it until told to close
// them all; it counts the connections it took.
class HoldingServer {
 public:
  HoldingServer() {
    thread_ = std::thread([this] {
      while (!stop_) {
        int fd = listener_.Accept(100);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> hold(lock_);
        fds_.push_back(fd);
        ++connections_;
      }
    });
  }
  ~HoldingServer() {
    stop_ = true;
    thread_.join();
    CloseAll();
  }
  unsigned short Port() const { return listener_.port; }
  int Connections() const { return connections_; }
  // Closes every connection taken so far (the server goes away from them).
  void CloseAll() {
    std::lock_guard<std::mutex> hold(lock_);
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  testsupport::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<int> fds_;
  std::thread thread_;
};

// COM3's status line once it holds `text`; the last line read otherwise.
std::string StatusWith(const ToolHost& host, const std::string& text) {
  std::string out;
  WaitFor([&] {
    out = host.Tool("status COM3").output;
    return Contains(out, text);
  });
  return out;
}

TEST(ConnectionReasons, AProxyThatWantsWhatItWasNotGivenIsNamedWithItsAnswer) {
  // The refusal of the CONNECT request names the server it was for.
  struct {
    const char* type;
    const char* program;
    const char* answer;
    bool forServer;
  } cases[] = {
      {"SOCKS v5", "microsocks", "username/password required but not supplied", false},
      {"HTTPS", "tinyproxy", "proxy server failed connection, status 407", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    if (!testsupport::HaveProgram(c.program)) GTEST_SKIP() << c.program << " is not installed";
    testsupport::LoopbackListener target;
    const std::string dir = testsupport::ProxyDirectory();
    const unsigned short port = testsupport::FreePort();
    auto proxy = std::string(c.program) == "microsocks" ? testsupport::StartMicrosocks(dir, port, "chainuser", "s3cret")
                                                        : testsupport::StartTinyproxy(dir, port, target.port);
    ASSERT_TRUE(proxy->Ready());
    ToolHost host;
    ASSERT_TRUE(host.Start(tooltest::RegistryText({Com3(target.port, false)}, Proxy(c.type, port))));
    ASSERT_TRUE(testsupport::WaitForPath(host.Link("COM3")));
    int held = open(host.Link("COM3").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);

    const std::string reason = (c.forServer ? "127.0.0.1:" + std::to_string(target.port) + " through " : "") +
                               c.type + " proxy 127.0.0.1:" + std::to_string(port) + ": " + c.answer;
    EXPECT_TRUE(host.WaitOutput("COM3: " + reason)) << "the host's log names the proxy and its answer";
    const std::string status = StatusWith(host, "last connect: " + reason);
    EXPECT_TRUE(Contains(status, "last connect: " + reason)) << status;
    EXPECT_FALSE(Contains(status, "WINSOCK")) << "one failure, one text: " << status;
    for (const std::string& line : host.Output()) EXPECT_FALSE(Contains(line, "WINSOCK")) << line;
    close(held);
    proxy.reset();
    std::system(("rm -rf " + dir).c_str());
  }
}

// A SOCKS v5 proxy that answers the CONNECT with the head of a reply naming
// a 255-byte address and 20 bytes of it, then says nothing more; it counts
// the connections it takes.
class StallingSocksProxy {
 public:
  StallingSocksProxy() {
    thread_ = std::thread([this] {
      while (!stop_) {
        int fd = listener_.Accept(100);
        if (fd < 0) continue;
        ++connections_;
        // Method selection (3 or 4 bytes), then the CONNECT request.
        char request[600];
        if (recv(fd, request, sizeof request, 0) > 0) {
          testsupport::WriteAll(fd, std::string("\x05\x00", 2));
          if (recv(fd, request, sizeof request, 0) > 0)
            testsupport::WriteAll(fd, std::string("\x05\x00\x00\x03\xff", 5) + std::string(20, 'a'));
        }
        held_.push_back(fd);
      }
      for (int fd : held_) close(fd);
    });
  }
  ~StallingSocksProxy() {
    stop_ = true;
    thread_.join();
  }
  unsigned short Port() const { return listener_.port; }
  int Connections() const { return connections_; }

 private:
  testsupport::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> held_;
  std::thread thread_;
};

TEST(ConnectionReasons, AProxyThatStopsInMidReplyFailsTheAttemptAtItsLimitAndThePortRetries) {
  StallingSocksProxy proxy;
  testsupport::LoopbackListener target;
  ToolHost host;
  ASSERT_TRUE(host.Start(tooltest::RegistryText({Com3(target.port, true)}, Proxy("SOCKS v5", proxy.Port()))));
  ASSERT_TRUE(testsupport::WaitForPath(host.Link("COM3")));
  int held = open(host.Link("COM3").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(WaitFor([&] { return proxy.Connections() == 1; }));
  EXPECT_TRUE(Contains(host.Tool("status COM3").output, "; connecting")) << "the attempt runs";

  // 30 s after the proxy took the connection, and a generous while for a busy machine.
  const std::string reason = "SOCKS v5 proxy 127.0.0.1:" + std::to_string(proxy.Port()) +
                             ": no complete answer from the proxy server within 30 s";
  EXPECT_TRUE(host.WaitOutput("COM3: " + reason + "; retry in ", 60000));
  EXPECT_TRUE(WaitFor([&] { return proxy.Connections() >= 2; })) << "the port tries again";
  close(held);
}

TEST(ConnectionReasons, AnIPv6ServerIsRefusedByNameAtLoadAndAtEachAttempt) {
  ToolHost host;
  PortConfig com3{3, {{"ServerAddress", tooltest::TextValue("::1[4001]")}, {"TelnetMode", tooltest::DwordValue(0)}}};
  ASSERT_TRUE(host.Start(tooltest::RegistryText({com3})));
  EXPECT_TRUE(host.WaitOutput("\"ServerAddress\": IPv6 addresses are not supported (::1)"))
      << "the registry check names it at load";
  ASSERT_TRUE(testsupport::WaitForPath(host.Link("COM3")));
  int held = open(host.Link("COM3").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(held, 0);
  EXPECT_TRUE(host.WaitOutput("COM3: IPv6 addresses are not supported (::1)"));
  const std::string status = StatusWith(host, "last connect: IPv6 addresses are not supported (::1)");
  EXPECT_TRUE(Contains(status, "last connect: IPv6 addresses are not supported (::1)")) << status;
  for (const std::string& line : host.Output()) EXPECT_FALSE(Contains(line, "out of memory")) << line;
  close(held);
}

TEST(ConnectionReasons, AServerThatClosesTheConnectionIsNamedInTheLogAndStatus) {
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "AutoReconnect 1" : "AutoReconnect 0");
    HoldingServer server;
    ToolHost host;
    ASSERT_TRUE(host.Start(tooltest::RegistryText({Com3(server.Port(), retry)})));
    int held = OpenCom3(host);
    ASSERT_GE(held, 0);
    const std::string address = "127.0.0.1:" + std::to_string(server.Port());
    ASSERT_TRUE(host.WaitOutput("COM3: Connected to " + address));
    ASSERT_TRUE(WaitFor([&] { return server.Connections() == 1; }));
    server.CloseAll();

    const std::string reason = "Connection closed by the server " + address;
    if (retry) {
      // The reason and the retry in one line; the port connects again, and
      // the status shows the new connection alone.
      EXPECT_TRUE(host.WaitOutput("COM3: " + reason + "; retry in 10 ms"));
      EXPECT_TRUE(WaitFor([&] { return server.Connections() == 2; })) << "the port connects again";
      const std::string status = StatusWith(host, "; connected, remote " + address);
      EXPECT_TRUE(Contains(status, "; connected, remote " + address)) << status;
      EXPECT_FALSE(Contains(status, "last")) << status;
    } else {
      // With what comes next instead of a retry; and the status keeps it.
      const std::string next = "; the port dials again when it is next opened";
      EXPECT_TRUE(host.WaitOutput("COM3: " + reason + next));
      const std::string status = StatusWith(host, "; idle, last end: " + reason);
      EXPECT_TRUE(Contains(status, "COM3: open, ") && Contains(status, "; idle, last end: " + reason)) << status;
      EXPECT_FALSE(Contains(status, "remote")) << "no connection is up: " << status;
      EXPECT_FALSE(Contains(status, "retry")) << status;
    }
    for (const std::string& line : host.Output()) EXPECT_FALSE(Contains(line, "connect failed")) << line;
    close(held);
  }
}

TEST(ConnectionReasons, TheCloseDelaysEndClosesTheConnectionAndSaysSo) {
  HoldingServer server;
  PortConfig com3 = Com3(server.Port(), true);
  com3.values["PortCloseDelay"] = tooltest::DwordValue(300);
  ToolHost host;
  ASSERT_TRUE(host.Start(tooltest::RegistryText({com3})));
  int held = OpenCom3(host);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(host.WaitOutput("COM3: Connected to 127.0.0.1:" + std::to_string(server.Port())));
  close(held);

  const std::string reason = "Connection closed: the port's close delay of 300 ms ended";
  EXPECT_TRUE(host.WaitOutput("COM3: " + reason));
  const std::string status = StatusWith(host, "last end: " + reason);
  EXPECT_TRUE(Contains(status, "COM3: closed, ") && Contains(status, "; idle, last end: " + reason)) << status;
  EXPECT_EQ(LineWith(host, reason).find("retry"), std::string::npos) << "a closed port does not retry";
  EXPECT_EQ(server.Connections(), 1);
}

TEST(ConnectionReasons, AProxyThatIsDownIsNamedNotTakenForTheServer) {
  for (const char* type : {"SOCKS v5", "SOCKS v4", "HTTPS"}) {
    SCOPED_TRACE(type);
    HoldingServer server;
    const unsigned short dead = testsupport::FreePort();
    ToolHost host;
    ASSERT_TRUE(host.Start(tooltest::RegistryText({Com3(server.Port(), false)}, Proxy(type, dead))));
    int held = OpenCom3(host);
    ASSERT_GE(held, 0);
    const std::string reason = std::string(type) + " proxy 127.0.0.1:" + std::to_string(dead) + ": connection refused";
    EXPECT_TRUE(host.WaitOutput("COM3: " + reason));
    const std::string status = StatusWith(host, "last connect: " + reason);
    EXPECT_TRUE(Contains(status, "last connect: " + reason)) << status;
    for (const std::string& line : host.Output()) EXPECT_FALSE(Contains(line, "WINSOCK")) << line;
    close(held);
  }
}

TEST(ConnectionReasons, AProxysRefusalForItsServerIsGivenInWords) {
  if (!testsupport::HaveProgram("danted")) GTEST_SKIP() << "danted is not installed";
  // The server that the proxy could not reach is named, before the proxy.
  struct {
    const char* type;
    const char* answer;
  } cases[] = {
      {"SOCKS v5", "connection refused by the server (SOCKS status 5)"},
      {"SOCKS v4", "request rejected or failed (SOCKS status 91)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string dir = testsupport::ProxyDirectory();
    const unsigned short port = testsupport::FreePort();
    auto proxy = testsupport::StartDante(dir, port, "none");
    ASSERT_TRUE(proxy->Ready());
    const unsigned short dead = testsupport::FreePort();
    ToolHost host;
    ASSERT_TRUE(host.Start(tooltest::RegistryText({Com3(dead, false)}, Proxy(c.type, port))));
    int held = OpenCom3(host);
    ASSERT_GE(held, 0);
    const std::string reason = "127.0.0.1:" + std::to_string(dead) + " through " + c.type + " proxy 127.0.0.1:" +
                               std::to_string(port) + ": " + c.answer;
    EXPECT_TRUE(host.WaitOutput("COM3: " + reason + "; the port dials again when it is next opened"));
    const std::string status = StatusWith(host, "last connect: " + reason);
    EXPECT_TRUE(Contains(status, "last connect: " + reason)) << status;
    for (const std::string& line : host.Output())
      EXPECT_FALSE(Contains(line, "Error connecting")) << "the search's own steps stay in the trace: " << line;
    close(held);
    proxy.reset();
    std::system(("rm -rf " + dir).c_str());
  }
}

TEST(ConnectionReasons, AConnectionThroughAProxyNamesTheServerAndTheProxy) {
  struct {
    const char* type;
    const char* program;
  } cases[] = {{"SOCKS v5", "danted"}, {"SOCKS v4", "danted"}, {"HTTPS", "tinyproxy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    if (!testsupport::HaveProgram(c.program)) {
      std::printf("%s is not installed: %s skipped\n", c.program, c.type);
      continue;
    }
    HoldingServer server;
    const std::string dir = testsupport::ProxyDirectory();
    const unsigned short port = testsupport::FreePort();
    auto proxy = std::string(c.program) == "danted" ? testsupport::StartDante(dir, port, "none")
                                                    : testsupport::StartTinyproxy(dir, port, server.Port(), false);
    ASSERT_TRUE(proxy->Ready());
    ToolHost host;
    ASSERT_TRUE(host.Start(tooltest::RegistryText({Com3(server.Port(), false)}, Proxy(c.type, port))));
    int held = OpenCom3(host);
    ASSERT_GE(held, 0);

    const std::string route = "127.0.0.1:" + std::to_string(server.Port()) + " through " + c.type +
                              " proxy 127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(host.WaitOutput("COM3: Connected to " + route));
    const std::string status = StatusWith(host, "; connected, remote " + route);
    EXPECT_TRUE(Contains(status, "; connected, remote " + route)) << status;

    // Its end names the same route.
    ASSERT_TRUE(WaitFor([&] { return server.Connections() == 1; }));
    server.CloseAll();
    EXPECT_TRUE(host.WaitOutput("COM3: Connection closed by the server " + route));
    close(held);
    proxy.reset();
    std::system(("rm -rf " + dir).c_str());
  }
}

// The failures of a host list name each address that failed and what comes
// next; an inbound port names its caller when the call ends. Each case: the
// port, what the far end does once the port is open (its result stands for
// "{caller}" in the texts), the host's lines in their order, and what
// `status` shows after them.
TEST(ConnectionReasons, AFailureNamesWhatFailedAndWhatComesNext) {
  testsupport::RefusedPort refused;
  ASSERT_NE(refused.port, 0);
  testsupport::LoopbackListener server;  // on 127.0.0.1 only: 127.0.0.2 refuses its port
  const std::string r = std::to_string(refused.port), s = std::to_string(server.port);
  const unsigned short incoming = testsupport::FreePort();
  auto dialling = [](const std::string& list, bool retry) {
    PortConfig p{3,
                 {{"ServerAddress", tooltest::TextValue(list)},
                  {"TelnetMode", tooltest::DwordValue(0)},
                  {"InboundEnabled", tooltest::DwordValue(0)}}};
    if (retry) p.values["AutoReconnect"] = tooltest::DwordValue(1);
    return p;
  };
  PortConfig inbound{3,
                     {{"IncomingPort", tooltest::DwordValue(incoming)},
                      {"OutboundEnabled", tooltest::DwordValue(0)},
                      {"TelnetMode", tooltest::DwordValue(0)}}};
  // Calls the port and hangs up once the port has taken the call.
  auto call = [&](ToolHost& host) -> std::string {
    if (!host.WaitOutput("COM3: Listening on TCP port " + std::to_string(incoming))) return "";
    int fd = testsupport::ConnectLoopback(incoming);
    if (fd < 0) return "";
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const std::string caller = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    host.WaitOutput("COM3: Incoming connection from " + caller);
    close(fd);
    return caller;
  };
  const std::string refusedBy1 = "COM3: 127.0.0.1:" + r + ": WINSOCK: connection refused";
  const std::string refusedBy2 = "COM3: 127.0.0.2:" + r + ": WINSOCK: connection refused";
  struct Case {
    const char* name;
    PortConfig port;
    std::function<std::string(ToolHost&)> peer;
    std::vector<std::string> lines;
    std::vector<std::string> status;
  } cases[] = {
      {"every host refuses, no retry",
       dialling("127.0.0.1,127.0.0.2[" + r + "]", false),
       nullptr,
       {refusedBy1 + "; trying 127.0.0.2:" + r, refusedBy2 + "; the port dials again when it is next opened"},
       {"; idle, last connect: 127.0.0.2:" + r + ": WINSOCK: connection refused"}},
      {"every host refuses, AutoReconnect 1",
       dialling("127.0.0.1,127.0.0.2[" + r + "]", true),
       nullptr,
       {refusedBy1 + "; trying 127.0.0.2:" + r, refusedBy2 + "; retry in 10 ms"},
       {"; idle, retry in ", " ms (last connect: 127.0.0.2:" + r + ": WINSOCK: connection refused)"}},
      {"the second host answers",
       dialling("127.0.0.2 127.0.0.1[" + s + "]", false),
       nullptr,
       {"COM3: 127.0.0.2:" + s + ": WINSOCK: connection refused; trying 127.0.0.1:" + s,
        "COM3: Connected to 127.0.0.1:" + s},
       {"; connected, remote 127.0.0.1:" + s}},
      {"an inbound port's caller hangs up",
       inbound,
       call,
       {"COM3: Incoming connection from {caller}",
        "COM3: Connection closed by the caller {caller}; the port waits for the next call on TCP port " +
            std::to_string(incoming)},
       {"; idle, last end: Connection closed by the caller {caller}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolHost host;
    ASSERT_TRUE(host.Start(tooltest::RegistryText({c.port})));
    int held = OpenCom3(host);
    ASSERT_GE(held, 0);
    const std::string caller = c.peer ? c.peer(host) : "";
    auto fill = [&](std::string text) {
      for (size_t at; (at = text.find("{caller}")) != std::string::npos;) text.replace(at, 8, caller);
      return text;
    };
    size_t after = 0;  // each line comes after the one before
    for (const std::string& expected : c.lines) {
      const std::string line = fill(expected);
      ASSERT_TRUE(host.WaitOutput(line)) << line;
      const auto& out = host.Output();
      size_t at = after;
      while (at < out.size() && !Contains(out[at], line)) ++at;
      EXPECT_LT(at, out.size()) << "out of order: " << line;
      after = at + 1;
    }
    const std::string status = StatusWith(host, fill(c.status.back()));
    for (const std::string& part : c.status) EXPECT_TRUE(Contains(status, fill(part))) << status;
    close(held);
  }
}

}  // namespace

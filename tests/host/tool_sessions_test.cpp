// comstrand-tool's session commands against a host in its own process, as a
// person runs them: autoconfig against ser2net (Telnet, COM Port Control,
// the signature) printing every record in words until the end record, the
// words of every record code the sessions define, Ctrl-C stopping a
// session (exit 130), a server address the session cannot dial refused
// before any session, a refusal by the per-user cap on sessions, test-proxy
// through dante and through tinyproxy to a target of its command line and a
// proxy's refusal told in words (with no socket code of the client's
// making after it, and one code for one refusal), detect-proxy in a network namespace of the
// test's own, the exit status of each command against a peer that gives it
// what it probes and one that does not, and the lines that tell a silent
// wait.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/control/proxy_peers.h"
#include "tests/host/tool_host.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/network_namespace.h"
#include "tests/support/wait.h"

testsupport::OwnNetworkNamespace ownNamespace;

namespace {

using testsupport::ChildProcess;
using testsupport::PeerProcess;
using testsupport::WaitFor;
using tooltest::Contains;
using tooltest::ToolHost;

std::string Dword(unsigned v) {
  char text[20];
  std::snprintf(text, sizeof text, "dword:%08x", v);
  return text;
}

class ToolSessions : public ::testing::Test {
 protected:
  void Start(const std::map<std::string, std::string>& globals = {}) {
    ASSERT_TRUE(host_.Start(tooltest::RegistryText({}, globals)));
  }
  // The tool with these words, its output and its error lines read line by
  // line.
  std::unique_ptr<PeerProcess> Tool(const std::vector<std::string>& words) {
    std::string command = "exec " + host_.ToolCommand();
    for (const std::string& w : words) {
      std::string quoted = "'";
      for (char c : w) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      command += " " + quoted + "'";
    }
    return std::make_unique<PeerProcess>(std::vector<std::string>{"/bin/sh", "-c", command + " 2>&1"});
  }
  // Every line until the tool ends; its exit code.
  static int Finish(PeerProcess& tool) {
    while (!tool.ReadLine(30000).empty()) {
    }
    return tool.WaitForExit();
  }
  static bool HasLine(const PeerProcess& tool, const std::string& start) {
    for (const std::string& line : tool.lines)
      if (line.rfind(start, 0) == 0) return true;
    return false;
  }
  static std::string All(const PeerProcess& tool) {
    std::string s;
    for (const std::string& line : tool.lines) s += line + "\n";
    return s;
  }

  ToolHost host_;
};

TEST_F(ToolSessions, AutoconfigAgainstSer2netPrintsTheRecordsAndEndsWithTheSession) {
  if (!testsupport::HaveProgram("ser2net") || !testsupport::HaveProgram("socat")) GTEST_SKIP() << "ser2net or socat missing";
  static bool addressed = false;
  if (testsupport::InOwnNetworkNamespace() && !addressed) {
    addressed = true;
    // ser2net looks its address up with AI_ADDRCONFIG, which wants an IPv4
    // address beside loopback.
    ASSERT_EQ(std::system("ip link add s0 type veth peer name s0p && ip link set s0p up && "
                          "ip addr add 10.7.0.2/24 dev s0 && ip link set s0 up"),
              0);
  }
  Start();
  std::string dir = host_.Dir(), device = dir + "/device";
  PeerProcess ptys({"socat", "pty,raw,echo=0,link=" + device, "pty,raw,echo=0,link=" + dir + "/far"});
  ASSERT_TRUE(WaitFor([&] { return access(device.c_str(), F_OK) == 0; }));
  unsigned short port = testsupport::FreePort();
  std::ofstream(dir + "/ser2net.yaml") << "connection: &con1\n"
                                       << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
                                       << "  connector: serialdev," << device << ",115200n81,local\n"
                                       << "  options:\n    signature: comstrand-test\n";
  PeerProcess ser2net({"ser2net", "-n", "-c", dir + "/ser2net.yaml"});
  // Not probed with a connection: ser2net would still be closing it when
  // the session dials.
  ASSERT_TRUE(testsupport::WaitForListener(port));

  auto tool = Tool({"autoconfig", "127.0.0.1[" + std::to_string(port) + "]"});
  EXPECT_EQ(Finish(*tool), 0) << All(*tool);
  EXPECT_TRUE(HasLine(*tool, "0x00001 the session started")) << All(*tool);
  EXPECT_TRUE(HasLine(*tool, "0x00005 connected to the server")) << All(*tool);
  EXPECT_TRUE(HasLine(*tool, "0x7000e the server speaks Telnet")) << All(*tool);
  EXPECT_TRUE(HasLine(*tool, "0x7000b the server accepted RFC 2217 COM Port Control")) << All(*tool);
  EXPECT_TRUE(HasLine(*tool, "0x7000d the server's signature: comstrand-test")) << All(*tool);
  ASSERT_FALSE(tool->lines.empty());
  EXPECT_EQ(tool->lines.back(), "0x07fff the session ended");
}

TEST_F(ToolSessions, CtrlCStopsASessionAndBadCommandLinesAreRefused) {
  Start();
  testsupport::LoopbackListener silent;
  auto tool = Tool({"autoconfig", "127.0.0.1[" + std::to_string(silent.port) + "]"});
  ASSERT_TRUE(tool->WaitLine("0x00005 connected to the server")) << All(*tool);
  kill(tool->Pid(), SIGINT);
  EXPECT_EQ(Finish(*tool), 130);
  EXPECT_FALSE(HasLine(*tool, "0x07fff")) << All(*tool);
  EXPECT_TRUE(HasLine(*tool, "comstrand-tool: the auto-configuration was stopped")) << All(*tool);

  // Each refused at once, before a session starts, in words.
  struct Case {
    std::vector<std::string> words;
    std::string says;
  };
  const Case cases[] = {
      {{"autoconfig", "127.0.0.1"}, "needs a port"},
      {{"autoconfig", "127.0.0.1[0]"}, "needs a port"},
      {{"autoconfig", "127.0.0.1[70000]"}, "needs a port"},
      {{"autoconfig", "h[1]", "--port", "../COM1"}, "--port takes a port name"},
      {{"autoconfig", "h[1]", "--credentials", "stored"}, "--credentials is prompted or logon"},
      {{"autoconfig", "::1[7007]"}, "cannot dial ::1: IPv6 addresses are not supported (::1)"},
      {{"autoconfig", "a.example,fe80::1[7007]"}, "IPv6 addresses are not supported (fe80::1)"},
      {{"autoconfig", " , [7007]"}, "the host is missing"},
      {{"autoconfig", ""}, "HOST[PORT] is empty: the host and the port are missing"},
      {{"autoconfig", "a/b[7007]"}, "\"a/b\" is not a host name or an IPv4 address"},
      {{"test-proxy", "SOCKS v6", "127.0.0.1"}, "TYPE is"},
      {{"test-proxy", "HTTPS"}, "needs TYPE and PROXY[PORT]"},
      {{"test-proxy", "HTTPS", "::1[8080]"}, "IPv6 addresses are not supported (::1)"},
      {{"test-proxy", "HTTPS", "proxy.example[8080]"}, "takes only a dotted IPv4 address"},
      {{"test-proxy", "HTTPS", "127.0.0.1[8080]", "--target-host", "::1"}, "IPv6 addresses are not supported"},
  };
  for (const Case& c : cases) {
    auto bad = Tool(c.words);
    EXPECT_EQ(Finish(*bad), 2) << c.words[0] << " " << c.words[1] << "\n" << All(*bad);
    EXPECT_TRUE(Contains(All(*bad), c.says)) << All(*bad);
    EXPECT_FALSE(HasLine(*bad, "0x")) << All(*bad);
  }
}

// A server address the port does not dial is told in the same words by the
// host's registry check at start, by the port in the log when it is opened,
// and by autoconfig given the same text; the port does not dial it.
TEST_F(ToolSessions, AServerAddressThePortDoesNotDialIsToldAlikeAtStartInTheLogAndByAutoconfig) {
  testsupport::LoopbackListener server;
  const std::string served = std::to_string(server.port);
  struct Case {
    std::string address;
    std::string words;      // at start and in the log
    std::string toolWords;  // after "comstrand-tool autoconfig: "
  };
  const Case cases[] = {
      {"127.0.0.1:" + served,
       "host and port written with a colon (127.0.0.1:" + served + "): write the port in brackets: 127.0.0.1[" +
           served + "]",
       "cannot dial 127.0.0.1:" + served + ": host and port written with a colon (127.0.0.1:" + served +
           "): write the port in brackets: 127.0.0.1[" + served + "]"},
      {"localhost:" + served,
       "host and port written with a colon (localhost:" + served + "): write the port in brackets: localhost[" +
           served + "]",
       "cannot dial localhost:" + served + ": host and port written with a colon"},
      {"[" + served + "]", "the host is missing ([" + served + "])", "cannot dial [" + served + "]: the host is missing"},
      {"::1[" + served + "]", "IPv6 addresses are not supported (::1)",
       "cannot dial ::1: IPv6 addresses are not supported (::1)"},
  };
  std::vector<tooltest::PortConfig> ports;
  for (unsigned i = 0; i < std::size(cases); ++i)
    ports.push_back({3 + i,
                     {{"ServerAddress", tooltest::TextValue(cases[i].address)},
                      {"TelnetMode", tooltest::DwordValue(0)},
                      {"InboundEnabled", tooltest::DwordValue(0)}}});
  ASSERT_TRUE(host_.Start(tooltest::RegistryText(ports)));
  std::vector<int> held;
  for (unsigned i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string port = "COM" + std::to_string(3 + i);
    EXPECT_TRUE(host_.WaitOutput("\\Ports\\" + port + " \"ServerAddress\": " + c.words +
                                 "; the port does not dial it"))
        << c.address;
    ASSERT_TRUE(testsupport::WaitForPath(host_.Link(port)));
    held.push_back(open(host_.Link(port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    EXPECT_GE(held.back(), 0) << port;
    EXPECT_TRUE(host_.WaitOutput(port + ": " + c.words)) << c.address;

    auto tool = Tool({"autoconfig", c.address});
    EXPECT_EQ(Finish(*tool), 2) << All(*tool);
    EXPECT_TRUE(HasLine(*tool, "comstrand-tool autoconfig: " + c.toolWords)) << All(*tool);
    EXPECT_FALSE(HasLine(*tool, "0x")) << All(*tool);
  }
  for (int fd : held) close(fd);
  EXPECT_EQ(server.Accept(0), -1) << "a port dialled an address it was told it does not dial";
}

// The proxy is on and its type is none of the three: the host says so at
// start, and each port says so once, at its first connect, however often
// it retries; the port then dials its server directly, as before.
TEST_F(ToolSessions, AMistypedProxyTypeIsToldAtStartAndOnceByEachPortThatDialsWithoutIt) {
  testsupport::LoopbackListener server;
  const unsigned short refused = testsupport::FreePort();
  auto port = [](unsigned n, unsigned short target) {
    return tooltest::PortConfig{n,
                                {{"ServerAddress", tooltest::TextValue("127.0.0.1[" + std::to_string(target) + "]")},
                                 {"TelnetMode", tooltest::DwordValue(0)},
                                 {"InboundEnabled", tooltest::DwordValue(0)},
                                 {"AutoReconnect", tooltest::DwordValue(1)}}};
  };
  ASSERT_TRUE(host_.Start(tooltest::RegistryText({port(3, refused), port(4, server.port)},
                                                 {{"ProxyServerEnable", tooltest::DwordValue(1)},
                                                  {"ProxyServerType", tooltest::TextValue("SOCKS5")},
                                                  {"ProxyServerIP", tooltest::TextValue("127.0.0.1")}})));
  EXPECT_TRUE(host_.WaitOutput("\\4.0 \"ProxyServerType\": \"SOCKS5\" is not SOCKS v4, SOCKS v5 or HTTPS: ports dial "
                               "their servers without the proxy"));
  const std::string told = "Proxy type \"SOCKS5\" is not SOCKS v4, SOCKS v5 or HTTPS: the port dials its servers "
                           "without the proxy";
  std::vector<int> held;
  for (const char* name : {"COM3", "COM4"}) {
    ASSERT_TRUE(testsupport::WaitForPath(host_.Link(name)));
    held.push_back(open(host_.Link(name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_GE(held.back(), 0);
  }
  EXPECT_TRUE(host_.WaitOutput("COM4: Connected to 127.0.0.1:" + std::to_string(server.port)));
  EXPECT_GE(server.Accept(testsupport::kGenerousWaitMs), 0) << "the port dials its server directly";
  EXPECT_TRUE(host_.WaitOutputCount(
      "COM3: 127.0.0.1:" + std::to_string(refused) + ": WINSOCK: connection refused; retry in ", 3));
  size_t com3 = 0, com4 = 0;
  for (const std::string& line : host_.Output()) {
    com3 += Contains(line, "COM3: " + told);
    com4 += Contains(line, "COM4: " + told);
  }
  EXPECT_EQ(com3, 1u);
  EXPECT_EQ(com4, 1u);
  for (int fd : held) close(fd);
}

// The codes every session can post, read from the headers that define them
// (whose enumerators are the codes the sessions post), against the record
// lists of the commands' --help, which print the tool's one table of words:
// each code a command's session can post has a line of words for each of
// its posters there, and no line is for a code no poster defines.
TEST_F(ToolSessions, EveryRecordCodeTheSessionsDefineHasWordsInTheToolsTable) {
  const std::vector<std::string> all = {"autoconfig", "test-proxy", "detect-proxy"};
  const std::vector<std::string> proxy = {"test-proxy", "detect-proxy"};
  const struct {
    const char* header;
    std::vector<std::string> commands;
  } posters[] = {
      {"chain/notification.h", all},         {"control/session_holder.h", all},
      {"control/auto_configuration.h", {"autoconfig"}}, {"control/proxy_session.h", proxy},
      {"control/proxy_test_steps.h", proxy}, {"control/proxy_detect_session.h", {"detect-proxy"}},
  };
  const std::regex code(R"(\b(NOTIFY_\w+|kSessionEnded)\s*=\s*(0[xX][0-9a-fA-F]+|[0-9]+)\b)");
  std::map<std::string, std::map<unsigned, int>> posted;  // command -> code -> its posters
  for (const auto& p : posters) {
    std::ifstream f(testsupport::SourceDir() + "/" + p.header);
    ASSERT_TRUE(f.good()) << p.header;
    std::string text((std::istreambuf_iterator<char>(f)), {});
    std::set<unsigned> codes;
    for (std::sregex_iterator m(text.begin(), text.end(), code), end; m != end; ++m)
      codes.insert(static_cast<unsigned>(std::stoul((*m)[2].str(), nullptr, 0)));
    EXPECT_FALSE(codes.empty()) << p.header;
    for (const std::string& command : p.commands)
      for (unsigned c : codes) ++posted[command][c];
  }
  ASSERT_GT(posted["test-proxy"].size(), 30u);

  const std::regex line(R"(^  0x([0-9a-f]{5}) (.+)$)");
  for (const std::string& command : all) {
    const tooltest::ToolResult help = host_.Tool(command + " --help");
    EXPECT_EQ(help.code, 0) << command;
    std::map<unsigned, int> worded;  // code -> lines of words
    std::istringstream lines(help.output);
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      if (std::regex_match(l, m, line)) ++worded[static_cast<unsigned>(std::stoul(m[1].str(), nullptr, 16))];
    }
    for (auto [c, n] : posted[command]) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%05x", c);
      EXPECT_EQ(worded[c], n) << command << ": the lines of words for " << hex << "\n" << help.output;
    }
    for (auto [c, n] : worded)
      EXPECT_TRUE(posted[command].count(c)) << command << ": words for a code no session defines: " << c;
  }
}

// A user may run 8 sessions at once: the 9th is refused with the cap's
// words, and Ctrl-C stops each of the 8. Each waits up to 30 s for a proxy
// that never answers.
TEST_F(ToolSessions, ASessionBeyondTheUsersCapIsRefusedInWords) {
  Start({{"ProxyTestHostName", "\"127.0.0.1\""}});
  testsupport::LoopbackListener silentProxy;  // takes the connections and never answers
  const std::string proxy = "127.0.0.1[" + std::to_string(silentProxy.port) + "]";
  std::vector<std::unique_ptr<PeerProcess>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(Tool({"test-proxy", "SOCKS v5", proxy}));
    ASSERT_TRUE(held.back()->WaitLine("0x50004 connected to the proxy 127.0.0.1 port " +
                                      std::to_string(silentProxy.port)))
        << All(*held.back());
  }
  auto refused = Tool({"test-proxy", "SOCKS v5", proxy});
  EXPECT_EQ(Finish(*refused), 1) << All(*refused);
  const std::string user = getpwuid(geteuid()) ? getpwuid(geteuid())->pw_name : std::to_string(geteuid());
  EXPECT_TRUE(HasLine(*refused, "comstrand-tool: starting the proxy test: user " + user +
                                    " already runs 8 sessions, the most one user may"))
      << All(*refused);
  for (auto& tool : held) kill(tool->Pid(), SIGINT);
  for (auto& tool : held) {
    EXPECT_EQ(Finish(*tool), 130) << All(*tool);
    EXPECT_FALSE(HasLine(*tool, "0x07fff")) << "stopped before its end" << All(*tool);
  }
}

// A proxy that wants a user name and password the command was not given:
// its record says so in words, standard error says that it decided the
// test, and the wait for the failed attempt's close after the end of its
// report is told.
TEST_F(ToolSessions, AProxysRefusalIsToldInWordsAndDecidesTheTest) {
  if (!testsupport::HaveProgram("microsocks")) GTEST_SKIP() << "microsocks missing";
  testsupport::LoopbackListener target;
  Start({{"ProxyTestHostName", "\"127.0.0.1\""}, {"ProxyTestHostPort", Dword(target.port)}});
  unsigned short port = testsupport::FreePort();
  auto proxy = sessiontest::StartMicrosocks("127.0.0.1", port, "chainuser", "s3cret");
  ASSERT_TRUE(proxy->Ready());
  auto tool = Tool({"test-proxy", "SOCKS v5", "127.0.0.1[" + std::to_string(port) + "]"});
  EXPECT_EQ(Finish(*tool), 1) << All(*tool);
  const std::string words = "0x58011 the proxy asks for a user name and password, and none was given";
  EXPECT_TRUE(HasLine(*tool, words)) << All(*tool);
  EXPECT_TRUE(HasLine(*tool, "comstrand-tool: the proxy test did not reach the test host through the proxy: " + words))
      << All(*tool);
  bool ended = false, told = false;
  for (const std::string& line : tool->lines) {
    ended = ended || line.rfind("0x57fff", 0) == 0;
    told = told || (ended && line == "comstrand-tool: waiting for the failed attempt's connection to close (at most 5 s)");
  }
  EXPECT_TRUE(told) << All(*tool);
}

// A proxy's own refusal of the target is told in its words, and the
// target's failure after it carries no socket code of the client's making;
// a refusal elsewhere (a proxy that is down, a server that refuses an
// autoconfig) has one code, the Winsock number, in every line.
TEST_F(ToolSessions, AProxysRefusalCarriesNoSocketCodeAndARefusalHasOneCode) {
  if (!testsupport::HaveProgram("danted") || !testsupport::HaveProgram("tinyproxy"))
    GTEST_SKIP() << "danted or tinyproxy missing";
  testsupport::RefusedPort dead;
  ASSERT_NE(dead.port, 0);
  Start({{"ProxyTestHostName", "\"127.0.0.1\""}, {"ProxyTestHostPort", Dword(dead.port)}});
  const std::string dir = sessiontest::TempDir();
  const unsigned short socks = testsupport::FreePort(), http = testsupport::FreePort();
  auto dante = sessiontest::StartDante(dir, "127.0.0.1", socks, "none");
  ASSERT_TRUE(dante->Ready());
  // CONNECT is allowed to another port only: the test host's gets 403.
  auto tinyproxy = sessiontest::StartTinyproxy(dir, "127.0.0.1", http, dead.port == 65535 ? 1 : dead.port + 1, false);
  ASSERT_TRUE(tinyproxy->Ready());
  const std::string refusedByProxy = "0x58016 the connection to the target 127.0.0.1 failed: refused by the proxy";
  struct {
    std::vector<std::string> words;
    std::vector<std::string> lines;
  } cases[] = {
      {{"test-proxy", "SOCKS v5", "127.0.0.1[" + std::to_string(socks) + "]"},
       {"0x5800f the proxy refused the connection to the target: connection refused by the target (SOCKS status 5)",
        refusedByProxy}},
      {{"test-proxy", "HTTPS", "127.0.0.1[" + std::to_string(http) + "]"},
       {"0x5800f the proxy refused the connection to the target: HTTP status 403", refusedByProxy}},
      {{"test-proxy", "SOCKS v5", "127.0.0.1[" + std::to_string(dead.port) + "]"},
       {"0x58008 the connection to the proxy 127.0.0.1 failed: connection refused (10061)"}},
      {{"autoconfig", "127.0.0.1[" + std::to_string(dead.port) + "]"},
       {"0x58016 the connection to the target 127.0.0.1 failed: connection refused (10061)",
        "0x08004 the connection to the server failed: connection refused (10061)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words.back());
    auto tool = Tool(c.words);
    EXPECT_EQ(Finish(*tool), 1) << All(*tool);
    for (const std::string& line : c.lines) EXPECT_TRUE(HasLine(*tool, line)) << line << "\n" << All(*tool);
    EXPECT_FALSE(Contains(All(*tool), "(-12)")) << All(*tool);
  }
  dante.reset();
  tinyproxy.reset();
  std::system(("rm -rf " + dir).c_str());
}

// A working HTTP CONNECT tunnel: the proxy report's end record is the last
// of its family; the tunnel's close after it prints nothing.
TEST_F(ToolSessions, TestProxyThroughTinyproxyPrintsNothingOfTheReportAfterItsEnd) {
  if (!testsupport::HaveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy missing";
  testsupport::LoopbackListener target;
  Start({{"ProxyTestHostName", "\"127.0.0.1\""}, {"ProxyTestHostPort", Dword(target.port)}});
  unsigned short port = testsupport::FreePort();
  auto tinyproxy = sessiontest::StartTinyproxy(host_.Dir(), "127.0.0.1", port, target.port, false);
  ASSERT_TRUE(tinyproxy->Ready());
  auto tool = Tool({"test-proxy", "HTTPS", "127.0.0.1[" + std::to_string(port) + "]"});
  Finish(*tool);
  ASSERT_TRUE(HasLine(*tool, "0x50015")) << All(*tool);
  bool ended = false;
  std::string after;  // records of the proxy report's family after its end
  for (const std::string& line : tool->lines) {
    if (ended && line.rfind("0x5", 0) == 0) after += line + "\n";
    if (line.rfind("0x57fff", 0) == 0) ended = true;
  }
  EXPECT_TRUE(ended) << All(*tool);
  EXPECT_EQ(after, "") << All(*tool);
  int accepted = target.Accept(testsupport::kGenerousWaitMs);
  if (accepted >= 0) close(accepted);
}

TEST_F(ToolSessions, DetectProxyWithNoProxyAnywhereEndsWithNoCandidateLeft) {
  if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace";
  Start({{"ProxyTestHostName", "\"127.0.0.1\""}, {"ForceNameServer", "\"127.0.0.1\""}});
  auto tool = Tool({"detect-proxy"});
  EXPECT_EQ(Finish(*tool), 1) << "no proxy found" << All(*tool);
  EXPECT_TRUE(HasLine(*tool, "0x40001 looking for default gateways")) << All(*tool);
  EXPECT_TRUE(HasLine(*tool, "0x58012 no candidate proxy left: none answered")) << All(*tool);
  EXPECT_TRUE(HasLine(*tool, "0x07fff the session ended")) << All(*tool);
  EXPECT_TRUE(HasLine(*tool, "comstrand-tool: the proxy detection found no proxy that answers: 0x")) << All(*tool);
}

// The test host named on the command line, by a name of the hosts file,
// wins over the registry's (which does not resolve): the proxy's tunnel
// reaches the local echo server.
TEST_F(ToolSessions, TestProxyTakesItsTargetHostFromTheCommandLine) {
  if (!testsupport::HaveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy missing";
  testsupport::LoopbackListener target;
  Start({{"ProxyTestHostName", "\"no-such-host.invalid\""}});
  unsigned short port = testsupport::FreePort();
  auto proxy = sessiontest::StartTinyproxy(host_.Dir(), "127.0.0.1", port, target.port, false);
  ASSERT_TRUE(proxy->Ready());
  auto tool = Tool({"test-proxy", "HTTPS", "127.0.0.1[" + std::to_string(port) + "]", "--target-host", "localhost",
                    "--target-port", std::to_string(target.port)});
  EXPECT_EQ(Finish(*tool), 0) << All(*tool);
  EXPECT_TRUE(HasLine(*tool, "0x30001 looking up localhost")) << All(*tool);
  EXPECT_TRUE(HasLine(*tool, "0x30006 localhost has the address 127.0.0.1")) << All(*tool);
  EXPECT_TRUE(Contains(All(*tool), " port " + std::to_string(target.port) + "\n")) << All(*tool);
  EXPECT_TRUE(HasLine(*tool, "0x50015 connected to the target")) << All(*tool);
  EXPECT_FALSE(Contains(All(*tool), "no-such-host")) << All(*tool);
  int accepted = target.Accept(testsupport::kGenerousWaitMs);
  EXPECT_GE(accepted, 0) << "the tunnel reached the target";
  if (accepted >= 0) close(accepted);

  for (std::vector<std::string> words : {std::vector<std::string>{"--target-host", ""},
                                         {"--target-host", std::string(256, 'h')}, {"--target-host"}}) {
    words.insert(words.begin(), {"test-proxy", "HTTPS", "127.0.0.1[" + std::to_string(port) + "]"});
    auto bad = Tool(words);
    EXPECT_EQ(Finish(*bad), 2) << All(*bad);
  }
}

// Exit status 0 when the session reached what it probes (the server; the
// target through the proxy; a proxy), 1 when it did not (a detection that
// finds no proxy: above).
TEST_F(ToolSessions, EachSessionCommandExitsZeroOnlyWhenItReachedWhatItProbes) {
  if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace";
  if (!testsupport::HaveProgram("danted")) GTEST_SKIP() << "danted missing";
  static bool routed = false;
  if (!routed) {
    routed = true;
    // A default gateway of the namespace's own, where detection finds its
    // candidate.
    ASSERT_EQ(std::system("ip link add g0 type veth peer name g1 && ip addr add 10.9.0.2/24 dev g0 && "
                          "ip addr add 10.9.0.1/24 dev g1 && ip link set g0 up && ip link set g1 up && "
                          "ip route add default via 10.9.0.1 dev g0"),
              0);
  }
  testsupport::LoopbackListener target;
  Start({{"ProxyTestHostName", "\"127.0.0.1\""}, {"ProxyTestHostPort", Dword(target.port)},
         {"ForceNameServer", "\"127.0.0.1\""}});
  const std::string refusing = std::to_string(testsupport::FreePort());
  std::unique_ptr<sessiontest::ProxyPeer> gateway;  // SOCKS v5 at the gateway, for the working detection
  struct Case {
    std::vector<std::string> words;
    bool gatewayProxy;
    int code;
  };
  const Case cases[] = {
      {{"autoconfig", "127.0.0.1[" + std::to_string(target.port) + "]"}, false, 0},
      {{"autoconfig", "127.0.0.1[" + refusing + "]"}, false, 1},
      {{"test-proxy", "SOCKS v5", "127.0.0.1[" + refusing + "]"}, false, 1},
      {{"test-proxy", "SOCKS v5", "10.9.0.1[1080]"}, true, 0},
      {{"detect-proxy"}, true, 0},
  };
  for (const Case& c : cases) {
    if (c.gatewayProxy && !gateway) {
      gateway = sessiontest::StartDante(host_.Dir(), "10.9.0.1", 1080, "none");
      ASSERT_TRUE(gateway->Ready());
    }
    auto tool = Tool(c.words);
    EXPECT_EQ(Finish(*tool), c.code) << c.words[0] << " " << (c.words.size() > 1 ? c.words.back() : "") << "\n"
                                     << All(*tool);
    EXPECT_TRUE(HasLine(*tool, "0x07fff the session ended")) << All(*tool);
    // A failure says on standard error which record decided it.
    EXPECT_EQ(HasLine(*tool, "comstrand-tool: the "), c.code != 0) << All(*tool);
    // The target's backlog is emptied for the next case.
    for (int fd; (fd = target.Accept(10)) >= 0;) close(fd);
  }
}

// A session that waits in silence says on standard error what for and how
// long at most, once, while its wait runs.
TEST_F(ToolSessions, ASilentWaitIsToldWithItsLongestLength) {
  Start({{"ProxyTestHostName", "\"127.0.0.1\""}});
  testsupport::LoopbackListener silentProxy;  // takes the connection and never answers
  auto tool = Tool({"test-proxy", "SOCKS v5", "127.0.0.1[" + std::to_string(silentProxy.port) + "]"});
  ASSERT_TRUE(tool->WaitLine("comstrand-tool: waiting for the SOCKS v5 proxy to reach the test host (at most 30 s)"))
      << All(*tool);
  kill(tool->Pid(), SIGINT);
  EXPECT_EQ(Finish(*tool), 130) << "stopped before it reached the target";
  int told = 0;
  for (const std::string& line : tool->lines) told += line.rfind("comstrand-tool: waiting for", 0) == 0;
  EXPECT_EQ(told, 1) << All(*tool);
}

}  // namespace

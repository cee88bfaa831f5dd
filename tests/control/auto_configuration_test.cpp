// The auto-configuration session through the control device against real
// peers: ser2net and pyserial's RFC 2217 server (Telnet, COM Port Control,
// the signature, the settings of the modem probe), a plain TCP server that
// says nothing, a login server whose prompts are answered, a modem that
// answers "OK", and a server whose connection never opens (its SYN is lost
// in this program's own network namespace). Rules that wait seconds or
// minutes run on the manual clock.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "control/auto_configuration.h"
#include "control/control_device.h"
#include "control/session_requests.h"
#include "net/dns_resolver.h"
#include "net/udp_socket.h"
#include "platform/io/manager.h"
#include "platform/ke/clock.h"
#include "platform/reg/host.h"
#include "session_client.h"
#include "session_driver.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/network_namespace.h"

testsupport::OwnNetworkNamespace ownNamespace;

namespace {

using namespace sessiontest;
using namespace testsupport;

struct Request {
  Request(std::string dial, ULONG credentials = 0, std::string user = "", std::string password = "",
          std::string port = "", bool modem = false)
      : dial(std::move(dial)), credentials(credentials), user(std::move(user)), password(std::move(password)),
        port(std::move(port)), modem(modem) {}
  std::string dial;
  ULONG credentials;
  std::string user, password, port;
  bool modem;
};

class AutoConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings("");
    platform::io::user::UseInProcess();
    ASSERT_EQ(platform::io::LoadDriver(&SessionDriverEntry, u"AutoCfg", u"\\Registry\\Machine\\System\\AutoCfg", &driver_),
              STATUS_SUCCESS);
    h_ = CreateFileA("\\\\.\\CSSerialProxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    platform::clock::UseReal();
    EXPECT_TRUE(platform::io::UnloadDriver(driver_).empty());
    platform::reg::Clear();
  }
  static void Settings(const std::string& globalLines) {
    platform::reg::Clear();
    std::string error;
    ASSERT_TRUE(platform::reg::LoadText("Windows Registry Editor Version 5.00\n"
                                        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n" +
                                            globalLines,
                                        "autocfg.reg", &error))
        << error;
  }
  DWORD Start(const Request& r) {
    auto b = StartRecord(SESSION_SERVER);
    Put32(b, 28, r.credentials);
    b[32] = r.modem ? 1 : 0;
    PutText(b, 34, r.user);
    PutText(b, 98, r.password);
    PutText(b, 162, r.port);
    PutText(b, 226, r.dial);
    return Ioctl(h_, b);
  }
  // Runs a session to its end; on the manual clock, time moves by stepMs
  // whenever the session has been quiet for a while.
  // between, when given, runs at every poll while the session runs.
  std::vector<Record> Run(const Request& r, ULONG stepMs = 0, const std::function<void()>& between = {}) {
    EXPECT_EQ(Start(r), 0u);
    ManualPacer pacer(stepMs);
    auto records = FetchUntilEnd(h_, [&](bool progressed) {
      if (between) between();
      if (stepMs != 0) pacer(progressed);
    });
    EXPECT_EQ(Stop(h_), 0u);
    return records;
  }
  static std::string Received(const std::vector<Record>& records) {
    std::string s;
    for (const Record& r : records)
      if (r.code == 8) s += r.text;
    return s;
  }

  PDRIVER_OBJECT driver_ = nullptr;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST_F(AutoConfigurationTest, TheDialStringMustNameAPort) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    ULONG port;
  } cases[] = {
      {"10.0.0.1[2001]", "10.0.0.1", 2001},       {"host(23)", "host", 23},
      {"10.0.0.1[2001 ]", "10.0.0.1", 2001},      {"a, b[7001];x", "a, b", 7001},
      {"10.0.0.1[0]", nullptr, 0},                 {"10.0.0.1[ 2001]", nullptr, 0},
      {"10.0.0.1[2001", nullptr, 0},               {"10.0.0.1[2001)", nullptr, 0},
      {"10.0.0.1[65536]", nullptr, 0},             {"10.0.0.1[4294969297]", nullptr, 0},
      {"10.0.0.1, ", nullptr, 0},                  {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    char text[64];
    std::snprintf(text, sizeof text, "%s", c.text);
    ULONG port = 0;
    char* host = AutoConfiguration::ParseDialString(text, &port);
    if (c.host == nullptr) {
      EXPECT_EQ(host, nullptr) << c.text;
    } else {
      ASSERT_NE(host, nullptr) << c.text;
      EXPECT_STREQ(host, c.host);
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
  // Through a session: the dial-string error with the text as far as it was read.
  auto records = Run({"10.0.0.1, "});
  const Record* bad = Find(records, 0x8007);
  ASSERT_NE(bad, nullptr) << Codes(records);
  EXPECT_EQ(bad->text, "10.0.0.1");
  EXPECT_FALSE(Has(records, 5));
  EXPECT_EQ(records.back().code, 0x7fff);
}

// What the session sends on the wire, seen by a relay that dumps it in hex.
bool WireHas(PeerProcess& relay, const std::string& hex) {
  return WaitFor([&] {
    std::string all = " ";
    for (const std::string& line : relay.lines)
      for (char c : line + " ")
        if (c != ' ' || all.back() != ' ') all += c;
    if (all.find(" " + hex + " ") != std::string::npos) return true;
    relay.ReadLine(10);
    return false;
  });
}

TEST_F(AutoConfigurationTest, PyserialsServerSpeaksTelnetWithComPortControl) {
  if (!HavePyserial() || !HaveProgram("socat")) GTEST_SKIP() << "pyserial or socat missing";
  PeerProcess server({"/usr/bin/python3", SourceDir() + "/tests/redirector/rfc2217_server.py"});
  std::string first = server.ReadLine();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  // A relay between the session and the server that dumps what passes.
  unsigned short relayPort = FreePort();
  PeerProcess relay({"sh", "-c",
                     "exec socat -d -d -x tcp-listen:" + std::to_string(relayPort) + ",bind=127.0.0.1,reuseaddr,fork tcp:127.0.0.1:" +
                         first.substr(5) + " 2>&1"});
  // (Not probed with a connection: the server takes one connection only.)
  ASSERT_TRUE(WaitFor([&] {
    relay.ReadLine(10);
    for (const std::string& line : relay.lines)
      if (line.find("listening on") != std::string::npos) return true;
    return false;
  }));
  platform::clock::ManualScope manual;
  auto records = Run({"127.0.0.1[" + std::to_string(relayPort) + "]", 0, "", "", "", true}, 1000);
  EXPECT_EQ(records.front().code, 1) << Codes(records);
  // pyserial's server leaves the signature request unanswered.
  for (LONG code : {5, 0x7000e, 0x7000b}) EXPECT_TRUE(Has(records, code)) << std::hex << code << " " << Codes(records);
  EXPECT_FALSE(Has(records, 0x7000f));
  EXPECT_FALSE(Has(records, 0x7800c));
  // On the wire: SIGNATURE, then the modem probe's settings (DTR on, 9600
  // baud, 8 bits, no parity, 1 stop bit, no flow control).
  EXPECT_TRUE(WireHas(relay, "ff fa 2c 00 ff f0"));
  EXPECT_TRUE(WireHas(relay, "ff fa 2c 05 08 ff f0"));
  EXPECT_TRUE(WireHas(relay, "ff fa 2c 01 00 00 25 80 ff f0"));
  EXPECT_TRUE(WireHas(relay, "ff fa 2c 02 08 ff f0"));
  EXPECT_TRUE(WireHas(relay, "ff fa 2c 03 01 ff f0"));
  EXPECT_TRUE(WireHas(relay, "ff fa 2c 04 01 ff f0"));
  EXPECT_TRUE(WireHas(relay, "ff fa 2c 05 01 ff f0"));
  // The probe reached the serial port; loop:// echoes it, and no "OK"
  // follows in three tries.
  EXPECT_TRUE(server.WaitLine("serial 415456310d")) << testing::PrintToString(server.lines);
  EXPECT_TRUE(Has(records, 9)) << Codes(records);
  EXPECT_TRUE(Has(records, 0x98002)) << Codes(records);
  EXPECT_EQ(records.back().code, 0x7fff);
}

class Ser2netAutoConfiguration : public AutoConfigurationTest {
 protected:
  void SetUp() override {
    AutoConfigurationTest::SetUp();
    if (!HaveProgram("ser2net") || !HaveProgram("socat")) GTEST_SKIP() << "ser2net or socat missing";
    if (InOwnNetworkNamespace()) {
      ASSERT_TRUE(testsupport::AddIpv4AddressBesideLoopback());
    }
    char dir[] = "/tmp/comstrand-autocfg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    device_ = dir_ + "/device";
    ptys_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"socat", "pty,raw,echo=0,link=" + device_, "pty,raw,echo=0,link=" + dir_ + "/far"});
    ASSERT_TRUE(WaitFor([&] { return access(device_.c_str(), F_OK) == 0; }));
    port_ = FreePort();
    std::ofstream(dir_ + "/ser2net.yaml") << "connection: &con1\n"
                                         << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
                                         << "  connector: serialdev," << device_ << ",115200n81,local\n"
                                         << "  options:\n    signature: comstrand-test\n";
    ser2net_ = std::make_unique<PeerProcess>(std::vector<std::string>{"ser2net", "-n", "-c", dir_ + "/ser2net.yaml"});
    // Not probed with a connection: ser2net would still be closing it when
    // the session dials.
    ASSERT_TRUE(testsupport::WaitForListener(port_));
  }
  void TearDown() override {
    ser2net_.reset();
    ptys_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    AutoConfigurationTest::TearDown();
  }
  std::string Stty() {
    std::string out;
    if (FILE* f = popen(("stty -F " + device_ + " 2>/dev/null").c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, f)) out += buf;
      pclose(f);
    }
    return out;
  }
  std::string dir_, device_;
  unsigned short port_ = 0;
  std::unique_ptr<PeerProcess> ptys_, ser2net_;
};

TEST_F(Ser2netAutoConfiguration, FindsTelnetComPortControlAndTheSignature) {
  auto records = Run({"127.0.0.1[" + std::to_string(port_) + "]"});
  for (LONG code : {1, 5, 0x7000e, 0x7000b}) EXPECT_TRUE(Has(records, code)) << std::hex << code << " " << Codes(records);
  const Record* signature = Find(records, 0x7000d);
  ASSERT_NE(signature, nullptr) << Codes(records);
  EXPECT_EQ(signature->text, "comstrand-test");
  EXPECT_EQ(records.back().code, 0x7fff);
}

// With TLS on, the TLS layer's failure is reported and the probe carries on
// unencrypted.
TEST_F(Ser2netAutoConfiguration, WithTlsOnTheFailedTlsSetUpIsReportedAndTheProbeGoesOn) {
  auto b = StartRecord(SESSION_SERVER);
  b[33] = 1;
  PutText(b, 226, "127.0.0.1[" + std::to_string(port_) + "]");
  ASSERT_EQ(Ioctl(h_, b), 0u);
  auto records = FetchUntilEnd(h_);
  EXPECT_EQ(Stop(h_), 0u);
  bool reported = false;
  for (const Record& r : records) reported = reported || r.text == "SSL initialization failed, SSL disabled";
  EXPECT_TRUE(reported) << Codes(records);
  EXPECT_TRUE(Has(records, 0x7000d)) << Codes(records);
  EXPECT_EQ(records.back().code, 0x7fff);
}

TEST_F(Ser2netAutoConfiguration, TheModemProbeSetsTheDevice) {
  platform::clock::ManualScope manual;
  // ser2net gives the device its old settings back when the connection
  // ends: the speed is read while the session runs.
  bool set = false;
  auto records = Run({"127.0.0.1[" + std::to_string(port_) + "]", 0, "", "", "", true}, 1000,
                     [&] { set = set || Stty().find("speed 9600 baud") != std::string::npos; });
  EXPECT_TRUE(Has(records, 0x7000d)) << Codes(records);
  EXPECT_TRUE(set) << Stty();
}

// STOP while the session still waits to begin, then unload.
TEST_F(AutoConfigurationTest, StopBeforeTheSessionBegan) {
  platform::clock::ManualScope manual;
  LoopbackListener server;
  ASSERT_EQ(Start({"127.0.0.1[" + std::to_string(server.port) + "]"}), 0u);
  EXPECT_EQ(Stop(h_), 0u);
}

TEST_F(AutoConfigurationTest, APlainServerThatSaysNothingIsNoTelnet) {
  platform::clock::ManualScope manual;
  LoopbackListener server;
  auto records = Run({"127.0.0.1[" + std::to_string(server.port) + "]"}, 500);
  EXPECT_TRUE(Has(records, 5)) << Codes(records);
  EXPECT_TRUE(Has(records, 0x7000f)) << Codes(records);
  EXPECT_FALSE(Has(records, 0x7000e));
  EXPECT_EQ(records.back().code, 0x7fff);
}

TEST_F(AutoConfigurationTest, LoginPromptsAreAnsweredAndTheAnswersNeverShown) {
  platform::clock::ManualScope manual;
  Settings("\"LoginPrompts1\"=\"login:\"\n\"PasswordPrompts1\"=\"Password:\"\n");
  PeerProcess login({"/usr/bin/python3", SourceDir() + "/tests/redirector/login_peer.py", "login: ", "Password: ",
                     "=Welcome\r\n"});
  std::string first = login.ReadLine();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  auto records = Run({"127.0.0.1[" + first.substr(5) + "]", 3, "operator", "Secr3t!"}, 500);
  EXPECT_TRUE(Has(records, 0x87fff)) << Codes(records);
  EXPECT_TRUE(login.WaitLine("answer " + std::string("6f70657261746f720a")));  // "operator"
  EXPECT_TRUE(login.WaitLine("answer " + std::string("536563723374210a")));    // "Secr3t!"
  EXPECT_NE(Received(records).find("Welcome"), std::string::npos) << Codes(records);
  for (const Record& r : records) {
    EXPECT_EQ(r.text.find("Secr3t!"), std::string::npos) << Codes(records);
    EXPECT_EQ(r.text.find("operator"), std::string::npos) << Codes(records);
  }
  EXPECT_EQ(records.back().code, 0x7fff);
}

TEST_F(AutoConfigurationTest, APromptWithoutAnAnswerEndsTheSession) {
  platform::clock::ManualScope manual;
  Settings("\"LoginPrompts1\"=\"login:\"\n");
  PeerProcess login({"/usr/bin/python3", SourceDir() + "/tests/redirector/login_peer.py", "login: "});
  std::string first = login.ReadLine();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  auto records = Run({"127.0.0.1[" + first.substr(5) + "]"}, 500);
  EXPECT_TRUE(Has(records, 0x88005)) << Codes(records);
  EXPECT_EQ(records.back().code, 0x7fff);
}

// Login outcomes that end the session: prompts that keep coming, a refusal
// text of the server.
TEST_F(AutoConfigurationTest, LoginFailuresAndRefusalsEndTheSession) {
  platform::clock::ManualScope manual;
  Settings("\"LoginPrompts1\"=\"login:\"\n\"PasswordPrompts1\"=\"Password:\"\n");
  struct Case {
    std::vector<std::string> script;
    LONG code;
  } cases[] = {
      {{"Password: ", "Password: ", "Password: "}, 0x88003},
      {{"=Hubward: cannot connect\r\n"}, 0x7000a},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"/usr/bin/python3", SourceDir() + "/tests/redirector/login_peer.py"};
    argv.insert(argv.end(), c.script.begin(), c.script.end());
    PeerProcess peer(argv);
    std::string first = peer.ReadLine();
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    auto records = Run({"127.0.0.1[" + first.substr(5) + "]", 3, "operator", "Secr3t!"}, 500);
    EXPECT_TRUE(Has(records, c.code)) << std::hex << c.code << " " << Codes(records);
    EXPECT_FALSE(Has(records, 0x87fff)) << Codes(records);
    EXPECT_FALSE(Has(records, 0x8006)) << Codes(records);  // the session closed, not the server
    EXPECT_EQ(records.back().code, 0x7fff);
  }
}

TEST_F(AutoConfigurationTest, AModemAnswersOk) {
  platform::clock::ManualScope manual;
  PeerProcess modem({"/usr/bin/python3", SourceDir() + "/tests/control/modem_peer.py"});
  std::string first = modem.ReadLine();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  auto records = Run({"127.0.0.1[" + first.substr(5) + "]", 0, "", "", "", true}, 500);
  const Record* sent = Find(records, 9);
  ASSERT_NE(sent, nullptr) << Codes(records);
  EXPECT_EQ(sent->text, "ATV1\r");
  EXPECT_TRUE(Has(records, 0x97fff)) << Codes(records);
  EXPECT_TRUE(modem.WaitLine("command ATV1"));
  EXPECT_EQ(records.back().code, 0x7fff);
}

TEST_F(AutoConfigurationTest, AConnectionThatNeverOpensEndsAfterFiveMinutes) {
  if (!InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace";
  // A link that loses every packet: the SYN to its peer is never answered.
  static bool made = false;
  if (!made) {
    made = true;
    ASSERT_EQ(std::system("ip link add lost0 type veth peer name lost1 && ip addr add 10.66.0.1/24 dev lost0 && "
                          "ip link set lost0 up && ip link set lost1 up && "
                          "ip neigh add 10.66.0.2 lladdr 02:00:00:00:00:02 dev lost0 nud permanent"),
              0);
  }
  platform::clock::ManualScope manual;
  ASSERT_EQ(Start({"10.66.0.2[2001]"}), 0u);
  std::vector<Record> records;
  ULONG moved = 0;
  WaitFor(
      [&] {
        for (Record r = Fetch(h_); r.code >= 0; r = Fetch(h_)) records.push_back(r);
        if (!records.empty() && records.back().code == 0x7fff) return true;
        platform::clock::Advance(1000);
        moved += 1000;
        return false;
      },
      60000);
  EXPECT_EQ(Stop(h_), 0u);
  const Record* timeout = Find(records, 0x8003);
  ASSERT_NE(timeout, nullptr) << Codes(records);
  EXPECT_FALSE(Has(records, 5));
  EXPECT_GE(moved, 300000u);
}

}  // namespace

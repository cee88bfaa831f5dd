// The Telnet pipe and COM Port Control against independent peers on
// loopback, over the TCP socket: pyserial's RFC 2217 server (a PortManager
// over a loop:// port), ser2net on a pseudo-terminal pair, and pyserial's
// RFC 2217 client against the answering role. Each test starts its peers and
// skips when a program is missing.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/redirector/live_link.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/network_namespace.h"

// The peers listen on free ports; a network of its own keeps another
// test's peers from taking them between the choice and the bind.
testsupport::OwnNetworkNamespace ownNamespace;

namespace {

using testsupport::PeerProcess;
using testsupport::WaitFor;

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (UCHAR c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

// Every byte value, long runs of 0xFF, and the CR sequences that the CR
// rules would change outside binary mode.
Bytes TestData() {
  Bytes d;
  for (int i = 0; i < 256; ++i) d.push_back(static_cast<UCHAR>(i));
  d.insert(d.end(), 700, 0xFF);
  for (int c : {13, 0, 13, 10, 120, 13, 13, 0, 0xFF, 13}) d.push_back(static_cast<UCHAR>(c));
  d.insert(d.end(), 3, 0xFF);
  return d;
}

// The frame the server sent, as received raw (0xFF doubled).
bool SawFrame(LiveLink& link, const Bytes& payload) {
  Bytes frame = {255, 250, 44};
  for (UCHAR c : payload) {
    frame.push_back(c);
    if (c == 255) frame.push_back(255);
  }
  frame.push_back(255);
  frame.push_back(240);
  std::lock_guard<std::mutex> l(link.tap->mu);
  return std::search(link.tap->raw.begin(), link.tap->raw.end(), frame.begin(), frame.end()) != link.tap->raw.end();
}

// What the server wrote to its serial port, from its "serial HEX" lines.
std::string SerialSeen(PeerProcess& server, size_t wantHexChars, int ms = 10000) {
  std::string seen;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (seen.size() < wantHexChars && std::chrono::steady_clock::now() < end) {
    std::string line = server.ReadLine(100);
    if (line.rfind("serial ", 0) == 0) seen += line.substr(7);
  }
  return seen;
}

TEST(PyserialServer, SettingsLinesAndDataReachTheServer) {
  if (!testsupport::HavePyserial()) GTEST_SKIP() << "pyserial (Debian python3-serial) is not installed";
  PeerProcess server({"/usr/bin/python3", testsupport::SourceDir() + "/tests/redirector/rfc2217_server.py"});
  std::string first = server.ReadLine();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  const unsigned short port = static_cast<unsigned short>(std::stoi(first.substr(5)));

  LiveLink link;
  ASSERT_TRUE(link.Connect(port));
  ASSERT_TRUE(WaitFor([&] { return link.negotiated == 1; }));

  // A rate with 0xFF bytes, and the 0xFF modem-state mask, must not
  // desynchronise the server: everything after them still arrives.
  link.Do([&] {
    link.option->SetBaudRate(131071);
    link.option->SetOutboundFlowHardware();  // mask 0xEE
    link.option->SetOutboundFlowNone();      // mask 0xFF
    link.option->SetLineFormat('E', 7, 2);
    link.option->SetDTR(true);
    link.option->SetRTS(true);
  });
  EXPECT_TRUE(server.WaitLine("baud 131071"));
  EXPECT_TRUE(server.WaitLine("bytesize 7"));
  EXPECT_TRUE(server.WaitLine("parity E"));
  EXPECT_TRUE(server.WaitLine("stopbits 2"));
  EXPECT_TRUE(server.WaitLine("dtr 1"));
  EXPECT_TRUE(server.WaitLine("rts 1"));
  link.Do([&] { link.option->SetBaudRate(19200); });
  EXPECT_TRUE(server.WaitLine("baud 19200"));

  // The loop port's CTS follows RTS and DSR follows DTR; its CD is on.
  EXPECT_TRUE(WaitFor([&] { return link.Lines() == (LiveLink::kCts | LiveLink::kDsr | LiveLink::kCd); }))
      << std::hex << link.Lines();
  link.Do([&] { link.option->SetRTS(false); });
  EXPECT_TRUE(server.WaitLine("rts 0"));
  EXPECT_TRUE(WaitFor([&] { return (link.Lines() & LiveLink::kCts) == 0; }));
  server.Say("cd 0");
  EXPECT_TRUE(WaitFor([&] { return (link.Lines() & LiveLink::kCd) == 0; }));
  server.Say("cd 1");
  EXPECT_TRUE(WaitFor([&] { return (link.Lines() & LiveLink::kCd) != 0; }));

  // Data both ways, byte for byte: what we send reaches the serial port and
  // comes back through the loop.
  const Bytes data = TestData();
  link.Send(data);
  EXPECT_EQ(SerialSeen(server, 2 * data.size()), Hex(data));
  EXPECT_TRUE(WaitFor([&] { return link.Received().size() >= data.size(); }));
  EXPECT_EQ(link.Received(), data);

  link.ClearReceived();
  const Bytes fromServer = {0xFF, 0xFF, 0, 0xFF, 13, 0, 'A', 13};
  server.Say("send " + Hex(fromServer));
  EXPECT_TRUE(WaitFor([&] { return link.Received().size() >= fromServer.size(); }));
  EXPECT_EQ(link.Received(), fromServer);
}

// Bytes waiting unread on the established connection whose local port is
// port (the relay's side of the client's connection), from /proc/net/tcp.
unsigned long QueuedAt(unsigned short port) {
  unsigned long queued = 0;
  if (FILE* f = std::fopen("/proc/net/tcp", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      char local[64], remote[64];
      unsigned state = 0;
      unsigned long tx = 0, rx = 0;
      if (std::sscanf(line, " %*u: %63s %63s %x %lx:%lx", local, remote, &state, &tx, &rx) != 5 || state != 0x01)
        continue;
      const char* colon = std::strrchr(local, ':');
      if (colon != nullptr && std::strtoul(colon + 1, nullptr, 16) == port) queued += rx;
    }
    std::fclose(f);
  }
  return queued;
}

TEST(PyserialClient, AnsweringRoleServesTheClient) {
  if (!testsupport::HavePyserial()) GTEST_SKIP() << "pyserial (Debian python3-serial) is not installed";
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
  // socat joins the client's connection to ours: both ends dial in.
  const unsigned short clientPort = testsupport::FreePort(), ourPort = testsupport::FreePort();
  PeerProcess relay({"socat", "TCP-LISTEN:" + std::to_string(clientPort) + ",bind=127.0.0.1,reuseaddr",
                 "TCP-LISTEN:" + std::to_string(ourPort) + ",bind=127.0.0.1,reuseaddr"});
  ASSERT_TRUE(testsupport::WaitForListener(clientPort));
  PeerProcess client({"/usr/bin/python3", testsupport::SourceDir() + "/tests/redirector/rfc2217_client.py",
                  std::to_string(clientPort)});

  // pyserial's client marks its opening requests as sent before it sends
  // them, on another thread than the one that reads: our own requests, if
  // they reach it in between, count as the answers to its requests, and it
  // then neither sends them nor answers ours, so COM Port Control never
  // completes. Dial only once its five opening requests (15 bytes) wait at
  // the relay, which reads nothing before our side is connected.
  ASSERT_TRUE(WaitFor([&] { return QueuedAt(clientPort) >= 15; }, 15000));

  LiveLink link;
  link.Do([&] {
    link.option->SetAnsweringRole(true);
    link.echo = true;
  });
  ASSERT_TRUE(link.Connect(ourPort, 15000));
  ASSERT_TRUE(client.WaitLine("open", 15000)) << (client.lines.empty() ? "" : client.lines.back());

  // The client opened with DTR and RTS on: DSR, CD and CTS at our port.
  EXPECT_TRUE(WaitFor([&] { return link.Lines() == (LiveLink::kCts | LiveLink::kDsr | LiveLink::kCd); }));
  client.Say("dtr 0");
  ASSERT_TRUE(client.WaitLine("done"));
  EXPECT_EQ(link.Lines(), LiveLink::kCts);
  client.lines.clear();
  client.Say("rts 0");
  ASSERT_TRUE(client.WaitLine("done"));
  EXPECT_EQ(link.Lines(), 0u);
  client.lines.clear();
  client.Say("break");
  ASSERT_TRUE(client.WaitLine("done"));
  EXPECT_EQ(link.breaks, 1);

  const Bytes data = TestData();
  client.Say("write " + Hex(data));
  EXPECT_TRUE(client.WaitLine("read " + Hex(data)));

  // The local port's settings stay authoritative: a different rate is
  // answered with ours, which the client takes as a refusal.
  client.Say("baud 19200");
  EXPECT_TRUE(client.WaitLine("baud rejected"));
  client.Say("quit");
}

class Ser2net : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("ser2net")) GTEST_SKIP() << "ser2net is not installed";
    if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
    if (testsupport::InOwnNetworkNamespace()) {
      ASSERT_TRUE(testsupport::AddIpv4AddressBesideLoopback());
    }
    char dir[] = "/tmp/comstrand-ser2net-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    device_ = dir_ + "/device";
    far_ = dir_ + "/far";
    ptys_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "socat", "pty,raw,echo=0,link=" + device_, "pty,raw,echo=0,link=" + far_});
    ASSERT_TRUE(WaitFor([&] { return access(device_.c_str(), F_OK) == 0 && access(far_.c_str(), F_OK) == 0; }));
    port_ = testsupport::FreePort();
    std::ofstream(dir_ + "/ser2net.yaml") << "connection: &con1\n"
                                         << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
                                         << "  connector: serialdev," << device_ << ",9600n81,local\n";
    ser2net_ = std::make_unique<PeerProcess>(std::vector<std::string>{"ser2net", "-n", "-c", dir_ + "/ser2net.yaml"});
  }
  void TearDown() override {
    ser2net_.reset();
    ptys_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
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

  std::string dir_, device_, far_;
  unsigned short port_ = 0;
  std::unique_ptr<PeerProcess> ptys_, ser2net_;
};

TEST_F(Ser2net, LineSettingsAndDataReachThePseudoTerminal) {
  LiveLink link;
  ASSERT_TRUE(link.Connect(port_));
  ASSERT_TRUE(WaitFor([&] { return link.negotiated == 1; }));

  link.Do([&] {
    link.option->SetBaudRate(19200);
    link.option->SetLineFormat('E', 7, 2);
  });
  // ser2net applies the rate to the device; a pseudo-terminal keeps only the
  // rate (Linux ptys hold CS8 without parity), so the framing is checked by
  // ser2net's own acknowledgements.
  EXPECT_TRUE(WaitFor([&] { return Stty().find("speed 19200 baud") != std::string::npos; })) << Stty();
  EXPECT_TRUE(WaitFor([&] { return SawFrame(link, {101, 0, 0, 0x4B, 0}); }));
  EXPECT_TRUE(WaitFor([&] { return SawFrame(link, {102, 7}); }));
  EXPECT_TRUE(WaitFor([&] { return SawFrame(link, {103, 3}); }));
  EXPECT_TRUE(WaitFor([&] { return SawFrame(link, {104, 2}); }));

  int far = open(far_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(far, 0);
  const Bytes data = TestData();
  link.Send(data);
  Bytes got;
  WaitFor([&] {
    UCHAR buf[4096];
    ssize_t n = read(far, buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    return got.size() >= data.size();
  });
  EXPECT_EQ(Hex(got), Hex(data));

  ASSERT_EQ(write(far, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(WaitFor([&] { return link.Received().size() >= data.size(); }));
  EXPECT_EQ(Hex(link.Received()), Hex(data));
  close(far);
}

}  // namespace

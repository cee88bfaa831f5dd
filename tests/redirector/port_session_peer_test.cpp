// The port session end to end against real, independent servers on
// loopback: pyserial's RFC 2217 PortManager over loop://, ser2net with
// RFC 2217 on a pseudo-terminal pair, a socat echo server, a scripted login
// server, and plain sockets for the shared inbound port. The session is
// driven through the UART end from a COM port end of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include <fstream>
#include <memory>
#include <mutex>

#include "core/password_scramble.h"
#include "core/scramble_settings.h"
#include "core/registry_settings.h"
#include "net/dns_resolver.h"
#include "net/host_routes.h"
#include "net/udp_socket.h"
#include "platform/netio/netio.h"
#include "redirector/dce_redirector.h"
#include "serial/connection_status.h"
#include "tests/support/child_process.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/loopback.h"
#include "tests/support/network_namespace.h"
#include "tests/support/proxies.h"
#include "tests/support/wait.h"
#include "tests/serial/uart_test_support.h"

namespace {

testsupport::OwnNetworkNamespace ownNamespace;

using testsupport::PeerProcess;
using testsupport::WaitFor;

// Test data with runs of 0xFF and every byte value.
std::string TestData(size_t size) {
  std::string d(size, '\0');
  ULONG x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245 + 12345;
    d[i] = static_cast<char>(x >> 16);
  }
  for (size_t i = 0; i + 64 < size; i += 4096) d.replace(i, 64, 64, '\xff');
  return d;
}

// The COM port end: what the application writes goes out as the port's
// transmit pump sends it; what the session delivers is kept.
class LivePort : public UARTClient {
 public:
  explicit LivePort(VirtualUART& uart) : uart_(uart) {}
  bool Open() {
    channel_ = uart_.AttachPort(this, 0);
    return channel_ != nullptr;
  }
  void Close() {
    if (channel_ != nullptr) uart_.Close(this);
    channel_ = nullptr;
  }
  // Queues bytes as an application's write and starts the pump.
  void Write(const std::string& bytes) {
    {
      std::lock_guard<std::mutex> l(mu_);
      pending_ += bytes;
    }
    uart_.NotifySource(&uart_.TransmitChannel(), TRANSMIT_READY_OTHER);
    Pump();
  }
  size_t Unsent() {
    std::lock_guard<std::mutex> l(mu_);
    return pending_.size() - offset_;
  }
  std::string Received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }
  size_t ReceivedSize() {
    std::lock_guard<std::mutex> l(mu_);
    return received_.size();
  }
  void ClearReceived() {
    std::lock_guard<std::mutex> l(mu_);
    received_.clear();
  }
  ULONG Modem() {
    std::lock_guard<std::mutex> l(mu_);
    return modem_;
  }
  std::vector<ULONG> Completions() {
    std::lock_guard<std::mutex> l(mu_);
    return completions_;
  }

  LONG ReceiveData(const UCHAR* bytes, LONG length) override {
    std::lock_guard<std::mutex> l(mu_);
    received_.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    return length;
  }
  LONG TransmitReady(ULONG) override { return Pump(); }
  void SetModemLines(ULONG value, ULONG mask) override {
    std::lock_guard<std::mutex> l(mu_);
    modem_ = (modem_ & ~mask) | (value & mask);
  }
  bool PortOpen(VirtualUART*) override { return true; }
  bool PortClose(VirtualUART*) override { return true; }
  void CompleteOpen(ULONG status) override {
    std::lock_guard<std::mutex> l(mu_);
    completions_.push_back(status);
  }

 private:
  // The session's lock first (the worker holds it when it asks for more),
  // then the pump's own.
  LONG Pump() {
    UARTChannel* channel = channel_;
    UARTClientLock session(channel != nullptr ? channel->Sink() : nullptr);
    std::lock_guard<std::mutex> pump(pumpMu_);
    LONG moved = 0;
    for (;;) {
      std::string chunk;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (channel_ == nullptr || offset_ >= pending_.size()) break;
        chunk = pending_.substr(offset_, 65536);
      }
      LONG n = channel->Write(reinterpret_cast<const UCHAR*>(chunk.data()), static_cast<LONG>(chunk.size()));
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(mu_);
      offset_ += static_cast<size_t>(n);
      moved += n;
    }
    return moved;
  }

  VirtualUART& uart_;
  std::atomic<UARTChannel*> channel_{nullptr};  // set while the worker may already pump
  std::mutex mu_;
  std::mutex pumpMu_;
  std::string pending_;
  size_t offset_ = 0;
  std::string received_;
  ULONG modem_ = 0;
  std::vector<ULONG> completions_;
};

// One COM port: its UART, its session and the test's port end.
struct Com {
  explicit Com(const char16_t* name) : name(name, name + std::char_traits<char16_t>::length(name)), uart(name), port(uart) {
    red = dceRedirectorFactory->createServer(&uart, &uart.Table());
  }
  ~Com() {
    port.Close();
    delete red;
  }
  // The trace is the driver's, shared by every port: a port reads its own
  // lines only (two ports on one inbound port write the same texts).
  bool HasText(const std::string& t) {
    for (auto& l : trace.Lines())
      if (l.kind == TRACE_TEXT && l.port == name && l.data == t) return true;
    return false;
  }
  bool HasTextPrefix(const std::string& t) {
    for (auto& l : trace.Lines())
      if (l.kind == TRACE_TEXT && l.port == name && l.data.rfind(t, 0) == 0) return true;
    return false;
  }
  std::string name;
  uarttest::TraceReader trace;
  VirtualUART uart;
  LivePort port;
  DCERedirector* red = nullptr;
};

class PortSessionPeers : public ::testing::Test {
 protected:
  // The connection chain resolves every entry of a server list, dotted
  // addresses too, through the resolver; names go to the name server on
  // 127.0.0.1 (dnsmasq, where a test starts one).
  void SetUp() override {
    uarttest::ResetSettings();
    WriteGlobalString("ForceNameServer", "127.0.0.1");
    ASSERT_GE(dnsResolver->Start(udpSocketFactory.get()), 1);
  }
  void TearDown() override { dnsResolver->Stop(); }
  void Server(const std::string& com, const std::string& text) { WritePortString(com.c_str(), "ServerAddress", text.c_str()); }
  static std::string Loopback(unsigned short port) { return "127.0.0.1[" + std::to_string(port) + "]"; }
  // Application settings through the UART, as the serial device applies them.
  static void Settings(Com& c, ULONG baud, ULONG bits, char parity, ULONG stop) {
    c.uart.TransmitChannel().SetBaudRate(baud);
    c.uart.SetLineControl(&c.uart.TransmitChannel(), bits, static_cast<ULONG>(parity), stop);
  }
  static void Lines(Com& c, ULONG value, ULONG mask) { c.uart.SetModemLines(&c.uart.TransmitChannel(), value, mask); }
};

// ---- pyserial's RFC 2217 server over loop:// -------------------------------------------

TEST_F(PortSessionPeers, Rfc2217ServerSeesSettingsLinesAndData) {
  if (!testsupport::HavePyserial()) GTEST_SKIP() << "pyserial is not installed";
  PeerProcess server({"/usr/bin/python3", testsupport::SourceDir() + "/tests/redirector/session_rfc2217_server.py"});
  std::string first = server.ReadLine();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  unsigned short p = static_cast<unsigned short>(std::stoi(first.substr(5)));
  Server("COM5", Loopback(p));
  uarttest::SetNumber("COM5", "TelnetMode", 1);
  Com c(u"COM5");
  Settings(c, 57600, 7, 'E', 1);
  ASSERT_TRUE(c.port.Open());
  ASSERT_TRUE(WaitFor([&] { return c.red->Negotiated(); })) << "not negotiated";
  EXPECT_TRUE(c.HasText("COM Port Control negotiated (RFC-2217)"));
  EXPECT_TRUE(server.WaitLine("baud 57600"));
  EXPECT_TRUE(server.WaitLine("bytesize 7"));
  EXPECT_TRUE(server.WaitLine("parity E"));
  EXPECT_TRUE(server.WaitLine("stopbits 1"));
  Lines(c, LINE_DTR | LINE_RTS, LINE_DTR | LINE_RTS);
  EXPECT_TRUE(server.WaitLine("dtr 1"));
  EXPECT_TRUE(server.WaitLine("rts 1"));
  Lines(c, 0, LINE_DTR);
  EXPECT_TRUE(server.WaitLine("dtr 0"));

  // A modem-state change at the server reaches the port.
  EXPECT_TRUE(WaitFor([&] { return (c.port.Modem() & LINE_CD) != 0; }));
  server.Say("cd 0");
  EXPECT_TRUE(WaitFor([&] { return (c.port.Modem() & LINE_CD) == 0; }));
  server.Say("cd 1");
  EXPECT_TRUE(WaitFor([&] { return (c.port.Modem() & LINE_CD) != 0; }));

  // 1 MiB through the server's loop and back, byte for byte, at a rate
  // that paces it in a few seconds.
  Settings(c, 4000000, 8, 'N', 1);
  EXPECT_TRUE(server.WaitLine("baud 4000000"));
  const std::string data = TestData(1 << 20);
  c.port.Write(data);
  EXPECT_TRUE(WaitFor([&] { return c.port.ReceivedSize() >= data.size(); }, 60000)) << c.port.ReceivedSize();
  EXPECT_TRUE(c.port.Received() == data) << "echoed data differs";
  server.Say("quit");
}

// ---- ser2net with RFC 2217 on a pseudo-terminal pair ---------------------------------------

class Ser2netSession : public PortSessionPeers {
 protected:
  void SetUp() override {
    PortSessionPeers::SetUp();
    if (!testsupport::HaveProgram("ser2net") || !testsupport::HaveProgram("socat")) GTEST_SKIP() << "ser2net or socat missing";
    // ser2net looks its address up with AI_ADDRCONFIG, which wants an IPv4
    // address beside loopback.
    static bool addressed = false;
    if (testsupport::InOwnNetworkNamespace() && !addressed) {
      addressed = true;
      ASSERT_EQ(std::system("ip link add s0 type veth peer name s0p && ip link set s0p up && "
                            "ip addr add 10.7.0.2/24 dev s0 && ip link set s0 up"),
                0);
    }
    char dir[] = "/tmp/comstrand-session-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    device_ = dir_ + "/device";
    far_ = dir_ + "/far";
    ptys_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"socat", "pty,raw,echo=0,link=" + device_, "pty,raw,echo=0,link=" + far_});
    ASSERT_TRUE(WaitFor([&] { return access(device_.c_str(), F_OK) == 0 && access(far_.c_str(), F_OK) == 0; }));
    port_ = testsupport::FreePort();
    std::ofstream(dir_ + "/ser2net.yaml") << "connection: &con1\n"
                                         << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
                                         << "  connector: serialdev," << device_ << ",9600n81,local\n";
    ser2net_ = std::make_unique<PeerProcess>(std::vector<std::string>{"ser2net", "-n", "-c", dir_ + "/ser2net.yaml"});
    // Not probed with a connection: ser2net would still be closing it when
    // the test dials.
    ASSERT_TRUE(testsupport::WaitForListener(port_));
  }
  void TearDown() override {
    ser2net_.reset();
    ptys_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    PortSessionPeers::TearDown();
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

TEST_F(Ser2netSession, LineSettingsAndDataBothWays) {
  Server("COM5", Loopback(port_));
  uarttest::SetNumber("COM5", "TelnetMode", 1);
  Com c(u"COM5");
  Settings(c, 57600, 7, 'E', 1);
  ASSERT_TRUE(c.port.Open());
  ASSERT_TRUE(WaitFor([&] { return c.red->Negotiated(); })) << "not negotiated";
  EXPECT_TRUE(WaitFor([&] { return Stty().find("speed 57600 baud") != std::string::npos; })) << Stty();

  Settings(c, 4000000, 8, 'N', 1);
  EXPECT_TRUE(WaitFor([&] { return Stty().find("speed 4000000 baud") != std::string::npos; })) << Stty();
  int far = open(far_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(far, 0);
  const std::string data = TestData(1 << 20);
  c.port.Write(data);
  std::string got;
  WaitFor(
      [&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(far, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        return got.size() >= data.size();
      },
      60000);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "data at the device differs";

  // The pseudo-terminal chain drops bytes when it is flooded (seen in slow
  // sanitized runs), so the far end keeps at most 16 KB in flight.
  size_t written = 0;
  WaitFor(
      [&] {
        if (written - std::min(written, c.port.ReceivedSize()) < 16384) {
          ssize_t n = write(far, data.data() + written, std::min<size_t>(4096, data.size() - written));
          if (n > 0) written += static_cast<size_t>(n);
        }
        return written == data.size();
      },
      60000);
  EXPECT_TRUE(WaitFor([&] { return c.port.ReceivedSize() >= data.size(); }, 60000)) << c.port.ReceivedSize();
  std::string back = c.port.Received();
  size_t at = 0;
  while (at < back.size() && at < data.size() && back[at] == data[at]) ++at;
  EXPECT_TRUE(back == data) << "data at the port differs from byte " << at;
  close(far);
}

// ---- plain TCP against a socat echo server -----------------------------------------------

// Whether something listens on the loopback TCP port.
bool Listening(unsigned short port) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, ":%04X 00000000:0000 0A", port);
  std::ifstream f("/proc/net/tcp");
  std::string line;
  while (std::getline(f, line))
    if (line.find(wanted) != std::string::npos) return true;
  return false;
}

// An echo server on a given port that can be stopped and started again.
class EchoServer {
 public:
  explicit EchoServer(unsigned short port) : port_(port) { Start(); }
  void Start() {
    p_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", testsupport::SourceDir() + "/tests/redirector/login_peer.py", "--port=" + std::to_string(port_)});
    p_->ReadLine();
  }
  void Stop() { p_.reset(); }
  unsigned short port_;
  std::unique_ptr<PeerProcess> p_;
};

TEST_F(PortSessionPeers, PlainTcpEchoByteForByte) {
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
  unsigned short p = testsupport::FreePort();
  PeerProcess echo({"socat", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr", "PIPE"});
  ASSERT_TRUE(WaitFor([&] { return Listening(p); }));
  Server("COM5", Loopback(p));
  uarttest::SetNumber("COM5", "TelnetMode", 0);
  Com c(u"COM5");
  ASSERT_TRUE(c.port.Open());
  ASSERT_TRUE(WaitFor([&] { return c.red->Negotiated(); }));
  const std::string data = TestData(1 << 20);
  c.port.Write(data);
  EXPECT_TRUE(WaitFor([&] { return c.port.ReceivedSize() >= data.size(); }, 20000))
      << c.port.ReceivedSize() << " unsent " << c.port.Unsent() << " ring " << c.red->ReceiveRing().Count()
      << " state " << c.red->Connection().State() << " neg " << c.red->Negotiated() << " pacing "
      << c.uart.TransmitChannel().PacingEnabled();
  EXPECT_TRUE(c.port.Received() == data);
}

TEST_F(PortSessionPeers, ServerRestartedMidTransferLosesNothingWrittenAfterRenegotiation) {
  unsigned short p = testsupport::FreePort();
  EchoServer echo(p);
  Server("COM5", Loopback(p));
  uarttest::SetNumber("COM5", "AutoReconnect", 1);
  Com c(u"COM5");
  ASSERT_TRUE(c.port.Open());
  ASSERT_TRUE(WaitFor([&] { return c.red->Negotiated(); }));
  c.port.Write(TestData(200000));
  echo.Stop();
  ASSERT_TRUE(WaitFor([&] { return !c.red->Negotiated(); }));
  EXPECT_TRUE(WaitFor([&] { return c.HasTextPrefix("Connect failed, will retry in "); }));
  echo.Start();
  ASSERT_TRUE(WaitFor([&] { return c.red->Negotiated(); }, 20000)) << "no reconnection";
  // Whatever was still queued from before is gone with the old connection;
  // a marker through the echo is behind anything still on its way back.
  WaitFor([&] { return c.port.Unsent() == 0; });
  const std::string marker = "\x01marker\x02";
  c.port.Write(marker);
  ASSERT_TRUE(WaitFor([&] {
    std::string r = c.port.Received();
    return r.size() >= marker.size() && r.compare(r.size() - marker.size(), marker.size(), marker) == 0;
  })) << c.port.ReceivedSize();
  c.port.ClearReceived();
  const std::string after = TestData(300000);
  c.port.Write(after);
  EXPECT_TRUE(WaitFor([&] { return c.port.ReceivedSize() >= after.size(); }, 30000)) << c.port.ReceivedSize();
  EXPECT_TRUE(c.port.Received() == after);
}

// ---- the status each failure reports with deferred open -----------------------------------

TEST_F(PortSessionPeers, DeferredOpenHearsRefusedAndRejectedCredentials) {
  uarttest::SetGlobalNumber("DeferredPortOpen", 1);
  {
    Server("COM5", Loopback(testsupport::FreePort()));
    Com c(u"COM5");
    c.port.Open();
    ASSERT_TRUE(WaitFor([&] { return !c.port.Completions().empty(); }));
    EXPECT_EQ(c.port.Completions().front(), SERVER_REFUSED);
    EXPECT_TRUE(c.HasText("Server refused connection"));
  }
  if (!testsupport::HaveProgram("python3")) return;
  PeerProcess login({"/usr/bin/python3", testsupport::SourceDir() + "/tests/redirector/login_peer.py", "login: ", "login: ",
                 "login: ", "login: ", "login: "});
  std::string first = login.ReadLine();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  Server("COM6", Loopback(static_cast<unsigned short>(std::stoi(first.substr(5)))));
  WritePortString("COM6", "LoginPrompts1", "ogin:");
  WritePortString("COM6", "Login", "u");
  // On the manual clock: an answer's line end goes 150 ms after the name,
  // and the login counts as done 350 ms after that without a new prompt.
  // Time moves by 150 ms only once the name for the next prompt is out, so a
  // peer that a busy machine schedules late is not taken for a login done.
  platform::clock::ManualScope manual;
  Com c(u"COM6");
  c.port.Open();
  auto namesSent = [&] {
    int n = 0;
    for (const std::string& t : c.trace.Texts()) n += t == "Sent username to server";
    return n;
  };
  for (int named = 0; named < 5; ++named) {
    ASSERT_TRUE(WaitFor([&] { return namesSent() > named || !c.port.Completions().empty(); })) << named;
    if (!c.port.Completions().empty()) break;
    ASSERT_TRUE(platform::clock::Settle());
    platform::clock::Advance(150);
  }
  ASSERT_TRUE(WaitFor([&] { return !c.port.Completions().empty(); }));
  EXPECT_EQ(c.port.Completions().front(), SERVER_CREDENTIALS_REJECTED);
  EXPECT_TRUE(login.WaitLine("closed"));
  EXPECT_EQ(login.lines[1], "answer 750a");
}

// A server that takes the connection and never answers Telnet: 30 s of
// manual time later the open completes with its status.
TEST_F(PortSessionPeers, NoTelnetResponseWithDeferredOpen) {
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
  unsigned short p = testsupport::FreePort();
  PeerProcess silent({"socat", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr", "SYSTEM:cat >/dev/null"});
  ASSERT_TRUE(WaitFor([&] { return Listening(p); }));
  Server("COM5", Loopback(p));
  uarttest::SetNumber("COM5", "TelnetMode", 1);
  uarttest::SetGlobalNumber("DeferredPortOpen", 1);
  platform::clock::ManualScope manual;
  Com c(u"COM5");
  c.port.Open();
  ASSERT_TRUE(WaitFor([&] {
    platform::clock::Settle();
    return c.HasTextPrefix("Connected to 127.0.0.1:");
  }));
  platform::clock::Run(29000, 500);
  EXPECT_TRUE(c.port.Completions().empty());
  platform::clock::Run(1500, 500);
  ASSERT_TRUE(WaitFor([&] { return !c.port.Completions().empty(); }));
  EXPECT_EQ(c.port.Completions().front(), SERVER_NO_TELNET_RESPONSE);
  EXPECT_TRUE(c.HasText("Server did not respond to Telnet negotiation"));
}

TEST_F(PortSessionPeers, LoginAnswersReachARealServerThenDataFlows) {
  PeerProcess login({"/usr/bin/python3", testsupport::SourceDir() + "/tests/redirector/login_peer.py", "login: ", "Password: "});
  std::string first = login.ReadLine();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  Server("COM5", Loopback(static_cast<unsigned short>(std::stoi(first.substr(5)))));
  WritePortString("COM5", "LoginPrompts1", "ogin:");
  WritePortString("COM5", "PasswordPrompts1", "assword:");
  WritePortString("COM5", "Login", "someone");
  WritePortString("COM5", "Password", "");
  WritePortString("COM5", "AuthTerminator", "\\r\\n");
  {
    // The stored password is held scrambled.
    char scrambled[128] = "pa\xffss";
    ASSERT_TRUE(ScramblePassword("COM5", "someone", scrambled));
    WritePortString("COM5", "Password", scrambled);
  }
  uarttest::SetGlobalNumber("DeferredPortOpen", 1);
  Com c(u"COM5");
  c.port.Open();
  ASSERT_TRUE(WaitFor([&] { return !c.port.Completions().empty(); }));
  EXPECT_EQ(c.port.Completions().front(), CONNECTION_NEGOTIATED);
  EXPECT_TRUE(login.WaitLine("answer " + std::string("736f6d656f6e650d0a")));
  EXPECT_TRUE(login.WaitLine("answer " + std::string("7061ff73730d0a")));
  c.port.Write("after login");
  EXPECT_TRUE(WaitFor([&] { return c.port.Received() == "after login"; }));
}

// ---- the shared inbound port ----------------------------------------------------------------

int Dial(unsigned short port) { return testsupport::ConnectLoopback(port); }

// Whether the peer closed the connection (within ms).
bool ClosedByPeer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char b;
  return recv(fd, &b, 1, 0) <= 0;
}

TEST_F(PortSessionPeers, TwoPortsShareOneInboundPort) {
  unsigned short p = testsupport::FreePort();
  uarttest::SetNumber("COM5", "IncomingPort", p);
  uarttest::SetNumber("COM6", "IncomingPort", p);
  Com a(u"COM5");
  Com b(u"COM6");
  ASSERT_TRUE(a.port.Open());
  ASSERT_TRUE(WaitFor([&] { return a.HasText("Listening on TCP port " + std::to_string(p)); }));
  EXPECT_TRUE(a.port.Completions() == std::vector<ULONG>{CONNECTION_NEGOTIATED});
  ASSERT_TRUE(b.port.Open());
  ASSERT_TRUE(WaitFor([&] { return b.HasText("Listening on TCP port " + std::to_string(p)); }));

  int first = Dial(p);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(WaitFor([&] { return a.red->Negotiated(); }));
  EXPECT_TRUE(a.HasTextPrefix("Incoming connection from 127.0.0.1:"));
  int second = Dial(p);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(WaitFor([&] { return b.red->Negotiated(); }));
  int third = Dial(p);
  if (third >= 0) {
    EXPECT_TRUE(ClosedByPeer(third, 5000)) << "the third caller was not refused";
    close(third);
  }

  ASSERT_EQ(send(first, "one", 3, 0), 3);
  ASSERT_EQ(send(second, "two", 3, 0), 3);
  EXPECT_TRUE(WaitFor([&] { return a.port.Received() == "one"; }));
  EXPECT_TRUE(WaitFor([&] { return b.port.Received() == "two"; }));
  b.port.Write("back");
  char buf[16] = {};
  pollfd pf{second, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 5000), 1);
  EXPECT_EQ(recv(second, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "back");
  close(first);
  close(second);
  EXPECT_TRUE(WaitFor([&] { return a.HasText("Connection closed by remote server"); }));
}

// A proxy serves the port's own calls only: an incoming call on the port's
// inbound TCP port passes straight through.
TEST_F(PortSessionPeers, AnIncomingCallBypassesTheProxy) {
  unsigned short p = testsupport::FreePort(), proxy = testsupport::FreePort();
  uarttest::SetGlobalNumber("ProxyServerEnable", 1);
  WriteGlobalString("ProxyServerType", "SOCKS v5");
  WriteGlobalString("ProxyServerIP", "127.0.0.1");
  uarttest::SetGlobalNumber("ProxyServerPort", proxy);  // nothing listens there
  Server("COM5", "127.0.0.1[4000]");
  uarttest::SetNumber("COM5", "TelnetMode", 0);
  uarttest::SetNumber("COM5", "IncomingPort", p);
  Com c(u"COM5");
  ASSERT_TRUE(c.port.Open());
  ASSERT_TRUE(WaitFor([&] { return c.HasText("Listening on TCP port " + std::to_string(p)); }));
  // The port's own call went to the proxy and failed there.
  ASSERT_TRUE(WaitFor([&] { return c.HasText("No more addresses to try, failing connection"); }));
  int caller = Dial(p);
  ASSERT_GE(caller, 0);
  ASSERT_TRUE(WaitFor([&] { return c.red->Negotiated(); }));
  EXPECT_TRUE(c.HasTextPrefix("Incoming connection from 127.0.0.1:"));
  ASSERT_EQ(send(caller, "in", 2, 0), 2);
  EXPECT_TRUE(WaitFor([&] { return c.port.Received() == "in"; })) << c.port.Received();
  c.port.Write("out");
  char buf[16] = {};
  pollfd pf{caller, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 5000), 1);
  EXPECT_EQ(recv(caller, buf, sizeof buf, 0), 3);
  EXPECT_STREQ(buf, "out");
  close(caller);
}

TEST_F(PortSessionPeers, ATakenTcpPortCannotBeListenedOn) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  unsigned short p = ntohs(sa.sin_port);
  uarttest::SetNumber("COM5", "IncomingPort", p);
  Com c(u"COM5");
  ASSERT_TRUE(c.port.Open());
  EXPECT_TRUE(WaitFor([&] { return c.HasText("Unable to listen on TCP port " + std::to_string(p)); }));
  close(holder);
}

// ---- host lists -------------------------------------------------------------------------

// Plain TCP through the port to a socat echo server on the address given:
// 256 KiB out and back, byte for byte.
void EchoThrough(Com& c) {
  ASSERT_TRUE(WaitFor([&] { return c.red->Negotiated(); }, 20000)) << [&] {
    std::string all;
    for (auto& t : c.trace.Texts()) all += t + "\n";
    return all;
  }();
  const std::string data = TestData(256 << 10);
  c.port.Write(data);
  EXPECT_TRUE(WaitFor([&] { return c.port.ReceivedSize() >= data.size(); }, 30000)) << c.port.ReceivedSize();
  EXPECT_TRUE(c.port.Received() == data) << "echoed data differs";
}

TEST_F(PortSessionPeers, HostListMovesPastARefusingHost) {
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
  unsigned short p = testsupport::FreePort();
  PeerProcess echo({"socat", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.2,reuseaddr,fork", "PIPE"});
  ASSERT_TRUE(WaitFor([&] { return Listening(p); }));
  // Both list forms: the port after the last host applies to them all.
  for (const std::string& list : {"127.0.0.1,127.0.0.2[" + std::to_string(p) + "]",
                                  "127.0.0.1 127.0.0.2(" + std::to_string(p) + ")"}) {
    SCOPED_TRACE(list);
    Server("COM5", list);
    uarttest::SetNumber("COM5", "TelnetMode", 0);
    Com c(u"COM5");
    ASSERT_TRUE(c.port.Open());
    EchoThrough(c);
    EXPECT_TRUE(c.HasText("Trying 127.0.0.1..."));
    EXPECT_TRUE(c.HasText("Error connecting to 127.0.0.1 - WINSOCK: connection refused"));
    EXPECT_TRUE(c.HasText("Trying 127.0.0.2..."));
  }
}

// TLS is tried where the port's own setting says so: that port announces the
// failed start-up and carries on in plain; a port without it is not touched.
TEST_F(PortSessionPeers, TlsIsPerPortAndFallsBackToPlain) {
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
  unsigned short p = testsupport::FreePort();
  PeerProcess echo({"socat", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
  ASSERT_TRUE(WaitFor([&] { return Listening(p); }));
  for (const char* port : {"COM5", "COM6"}) {
    Server(port, Loopback(p));
    uarttest::SetNumber(port, "TelnetMode", 0);
  }
  uarttest::SetNumber("COM5", "TLSEnabled", 1);
  Com tls(u"COM5");
  Com plain(u"COM6");
  ASSERT_TRUE(tls.port.Open());
  ASSERT_TRUE(plain.port.Open());
  ASSERT_TRUE(WaitFor([&] { return tls.red->Negotiated() && plain.red->Negotiated(); }));
  // Before the data: the trace keeps the data too. Every port's lines reach
  // every reader: each is told by its port's name.
  auto said = [&](const std::string& port) {
    for (auto& l : tls.trace.Lines())
      if (l.kind == TRACE_TEXT && l.port == port && l.data == "SSL initialization failed, SSL disabled") return true;
    return false;
  };
  EXPECT_TRUE(said("COM5"));
  EXPECT_FALSE(said("COM6"));
  EchoThrough(tls);
  EchoThrough(plain);
}

// Closing the port while the search waits on a name that gets no answer ends
// the search with the connection: the port opens and connects again.
TEST_F(PortSessionPeers, ClosingDuringAHostSearchEndsIt) {
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
  unsigned short p = testsupport::FreePort();
  PeerProcess echo({"socat", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
  ASSERT_TRUE(WaitFor([&] { return Listening(p); }));
  WriteGlobalString("ForceNameServer", "127.0.0.1");  // nothing answers there
  uarttest::SetNumber("COM5", "TelnetMode", 0);
  uarttest::SetNumber("COM5", "PortCloseDelay", 0);
  Server("COM5", "unanswered.example.test[" + std::to_string(p) + "]");
  Com c(u"COM5");
  ASSERT_TRUE(c.port.Open());
  ASSERT_TRUE(WaitFor([&] { return c.HasTextPrefix("Connecting to server unanswered.example.test"); }));
  c.port.Close();
  ASSERT_TRUE(WaitFor([&] { return c.HasText("Port close"); }));  // after the close delay
  Server("COM5", Loopback(p));
  ASSERT_TRUE(c.port.Open());
  EchoThrough(c);
  EXPECT_FALSE(c.HasText("WINSOCK: socket already open"));
}

// ---- through proxies -----------------------------------------------------------------------

class ProxySession : public PortSessionPeers {
 protected:
  void SetUp() override {
    PortSessionPeers::SetUp();
    dir_ = testsupport::ProxyDirectory();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    PortSessionPeers::TearDown();
  }
  // The global proxy settings, the password scrambled as the tools store it.
  static void UseProxy(const char* type, unsigned short port, const std::string& login = "",
                       const std::string& password = "") {
    uarttest::SetGlobalNumber("ProxyServerEnable", 1);
    WriteGlobalString("ProxyServerType", type);
    WriteGlobalString("ProxyServerIP", "127.0.0.1");
    uarttest::SetGlobalNumber("ProxyServerPort", port);
    WriteGlobalString("ProxyServerLogin", login.c_str());
    char scrambled[256] = {};
    if (!password.empty()) {
      char context[kScrambleContextSize];
      ReadProxyServerPasswordContext(context);
      std::snprintf(scrambled, sizeof scrambled, "%s", password.c_str());
      ASSERT_TRUE(ScramblePassword(context, login.c_str(), scrambled));
    }
    WriteGlobalString("ProxyServerPassword", scrambled);
  }
  std::string dir_;
};

// Each kind of proxy carries the port's data both ways to an echo server; the
// proxy's own log shows the request for the target.
TEST_F(ProxySession, EachProxyKindCarriesThePortsData) {
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
  struct Case {
    const char* name;
    const char* program;
    const char* type;
    const char* login;
    const char* password;
    const char* log;
  } cases[] = {
      {"SOCKS v5 (dante)", "danted", "SOCKS v5", "", "", "danted.log"},
      {"SOCKS v4 (dante)", "danted", "SOCKS v4", "", "", "danted.log"},
      {"SOCKS v5 with user and password (microsocks)", "microsocks", "SOCKS v5", "chainuser", "s3cret", "microsocks.log"},
      {"HTTP CONNECT (tinyproxy)", "tinyproxy", "HTTPS", "chainuser", "s3cret", "tinyproxy.log"},
  };
  unsigned short target = testsupport::FreePort();
  PeerProcess echo({"socat", "TCP-LISTEN:" + std::to_string(target) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
  ASSERT_TRUE(WaitFor([&] { return Listening(target); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!testsupport::HaveProgram(c.program)) {
      ADD_FAILURE() << c.program << " is not installed (scripts/setup installs it)";
      continue;
    }
    unsigned short port = testsupport::FreePort();
    std::unique_ptr<testsupport::ProxyPeer> proxy;
    if (std::string(c.program) == "danted") proxy = testsupport::StartDante(dir_, port, "none");
    if (std::string(c.program) == "microsocks") proxy = testsupport::StartMicrosocks(dir_, port, c.login, c.password);
    if (std::string(c.program) == "tinyproxy") proxy = testsupport::StartTinyproxy(dir_, port, target);
    ASSERT_TRUE(proxy->Ready()) << c.program << " did not start";
    UseProxy(c.type, port, c.login, c.password);
    Server("COM5", Loopback(target));
    uarttest::SetNumber("COM5", "TelnetMode", 0);
    {
      Com com(u"COM5");
      ASSERT_TRUE(com.port.Open());
      EchoThrough(com);
      // The password never reaches the trace.
      if (c.password[0] != '\0') {
        for (auto& t : com.trace.Texts()) EXPECT_EQ(t.find(c.password), std::string::npos) << t;
      }
    }
    std::string log = testsupport::FileText(dir_ + "/" + c.log);
    EXPECT_NE(log.find(std::to_string(target)), std::string::npos) << log;
  }
}

// A proxy that refuses the request: its status text reaches the port, and
// the attempt's failure names the server asked for, the proxy and its answer.
TEST_F(ProxySession, ARefusingProxyGivesItsStatusToThePort) {
  if (!testsupport::HaveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  unsigned short port = testsupport::FreePort(), target = testsupport::FreePort();
  auto proxy = testsupport::StartTinyproxy(dir_, port, target);
  ASSERT_TRUE(proxy->Ready());
  UseProxy("HTTPS", port, "chainuser", "wrong");
  Server("COM5", Loopback(target));
  uarttest::SetNumber("COM5", "TelnetMode", 0);
  Com c(u"COM5");
  ASSERT_TRUE(c.port.Open());
  EXPECT_TRUE(WaitFor([&] { return c.HasTextPrefix("WebProxy: proxy server failed connection, status 401"); }))
      << [&] {
           std::string all;
           for (auto& t : c.trace.Texts()) all += t + "\n";
           return all;
         }();
  EXPECT_TRUE(WaitFor([&] {
    return c.HasTextPrefix("127.0.0.1:" + std::to_string(target) + " through HTTPS proxy 127.0.0.1:" +
                           std::to_string(port) + ": proxy server failed connection, status 401");
  }));
  EXPECT_FALSE(c.HasText("WINSOCK: connection refused"));
  for (auto& t : c.trace.Texts()) EXPECT_EQ(t.find("wrong"), std::string::npos) << t;
}

// ---- names and routes, in a network namespace of the test's own --------------------------

TEST_F(PortSessionPeers, HostListMovesPastANameThatDoesNotResolve) {
  if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  if (!testsupport::HaveProgram("dnsmasq") || !testsupport::HaveProgram("socat")) GTEST_SKIP() << "dnsmasq or socat missing";
  testsupport::Dnsmasq dns({"--local=/example.test/"}, "127.0.0.2 known.example.test\n");
  ASSERT_TRUE(dns.Ready());
  unsigned short p = testsupport::FreePort();
  PeerProcess echo({"socat", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.2,reuseaddr,fork", "PIPE"});
  ASSERT_TRUE(WaitFor([&] { return Listening(p); }));
  Server("COM5", "nosuchhost.example.test,known.example.test[" + std::to_string(p) + "]");
  uarttest::SetNumber("COM5", "TelnetMode", 0);
  Com c(u"COM5");
  ASSERT_TRUE(c.port.Open());
  EchoThrough(c);
  EXPECT_TRUE(c.HasTextPrefix("Warning: skipping hostname nosuchhost.example.test - DNS: "));
  EXPECT_TRUE(c.HasText("Trying known.example.test(127.0.0.2)..."));
}

TEST_F(PortSessionPeers, UnknownHostWithDeferredOpen) {
  if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  if (!testsupport::HaveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  WriteGlobalString("ForceNameServer", "127.0.0.1");
  testsupport::Dnsmasq dns({"--local=/example.test/"}, "127.0.0.1 known.example.test\n");
  ASSERT_TRUE(dns.Ready());
  uarttest::SetGlobalNumber("DeferredPortOpen", 1);
  Server("COM5", "nosuchhost.example.test[4000]");
  {
    Com c(u"COM5");
    c.port.Open();
    ASSERT_TRUE(WaitFor([&] { return !c.port.Completions().empty(); }, 20000));
    EXPECT_EQ(c.port.Completions().front(), SERVER_HOSTNAME_INVALID);
  }
}

TEST_F(PortSessionPeers, HostRouteWhileConnected) {
  if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
  static bool made = false;
  if (!made) {
    made = true;
    ASSERT_EQ(std::system("ip link add r1 type veth peer name r1p && ip link set r1p up && "
                          "ip addr add 10.8.0.2/24 dev r1 && ip link set r1 up && "
                          "ip route add default via 10.8.0.1 && ip addr add 203.0.113.5/32 dev lo"),
              0);
  }
  platform::netio::ClearOverlay();
  unsigned short p = testsupport::FreePort();
  PeerProcess echo({"socat", "TCP-LISTEN:" + std::to_string(p) + ",bind=203.0.113.5,reuseaddr", "PIPE"});
  ASSERT_TRUE(WaitFor([&] { return Listening(p); }));
  Server("COM5", "203.0.113.5[" + std::to_string(p) + "]");
  auto own = [] {
    routeUpdater->Drain();
    return platform::netio::OverlayCount();
  };
  {
    Com c(u"COM5");
    ASSERT_TRUE(c.port.Open());
    ASSERT_TRUE(WaitFor([&] { return c.red->Negotiated(); })) << [&] {
      std::string all;
      for (auto& t : c.trace.Texts()) all += t + "\n";
      return all;
    }();
    EXPECT_EQ(own(), 1u);
  }  // the session ends with its port
  EXPECT_EQ(own(), 0u);
}

}  // namespace

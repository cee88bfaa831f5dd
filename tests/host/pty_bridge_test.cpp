// The COM ports as Linux programs see them: the host runs as its own
// process, and pyserial opens the ports' pseudo-terminal links against real
// servers on loopback (a socat echo server, pyserial's RFC 2217 PortManager,
// ser2net with RFC 2217) and against the embedded default's null-modem pair.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "platform/io/user.h"
#include "serial/serial_ioctl.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/network_namespace.h"
#include "tests/support/proxies.h"
#include "tests/support/wait.h"

// The peers listen on free ports; a network of its own keeps another
// test's peers from taking them between the choice and the bind.
testsupport::OwnNetworkNamespace ownNamespace;

namespace {

using testsupport::PeerProcess;
using testsupport::WaitFor;

std::string Client() { return testsupport::SourceDir() + "/tests/host/pty_client.py"; }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The host with COM3 dialling `server` (host[port]), Telnet on or off.
class PtyHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HavePyserial()) GTEST_SKIP() << "pyserial is not installed";
    char dir[] = "/tmp/pty_host_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    host_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  // globals: extra lines of the global key.
  void StartHost(const std::string& server, bool telnet, const std::string& globals = "") {
    std::ofstream(dir_ + "/host.reg")
        << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Terminal Server]\n"
        << "\"TSAppCompat\"=dword:00000000\n\n"
        << "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP]\n\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion]\n"
        << "\"SystemRoot\"=\"C:\\\\Windows\"\n\"CSDVersion\"=\"\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial\\Devices\\CSSerial\\2]\n"
        << "\"NTName\"=\"\\\\Device\\\\CSSerial2\"\n\"LinkName\"=\"COM3\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n" << globals << "\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports\\COM3]\n"
        << "\"ServerAddress\"=\"" << server << "\"\n"
        << "\"TelnetMode\"=dword:0000000" << (telnet ? 1 : 0) << "\n";
    host_ = std::make_unique<PeerProcess>(std::vector<std::string>{COMSTRAND_HOST, "--registry", dir_ + "/host.reg",
                                                               "--socket", dir_ + "/host.sock", "--pty-dir",
                                                               dir_ + "/ports"});
    ASSERT_TRUE(WaitFor([&] { return Exists(Link()); })) << "no link " << Link();
  }
  std::string Link() const { return dir_ + "/ports/COM3"; }
  static std::string Loopback(unsigned short port) { return "127.0.0.1[" + std::to_string(port) + "]"; }

  std::string dir_;
  std::unique_ptr<PeerProcess> host_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(PtyHost, PlainTcpCarriesOneMebibyteToTheServerAndTheLinkGoesWithTheHost) {
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat missing";
  const std::string size = std::to_string(1 << 20);
  const std::string expected = dir_ + "/expected", sink = dir_ + "/sink";
  ASSERT_EQ(std::system(("/usr/bin/python3 " + Client() + " pattern " + expected + " " + size).c_str()), 0);

  unsigned short port = testsupport::FreePort();
  PeerProcess server({"socat", "-u", "tcp-listen:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                  "open:" + sink + ",creat,trunc"});
  ASSERT_TRUE(testsupport::WaitForListener(port));
  StartHost(Loopback(port), false);
  char target[256] = {};
  ASSERT_GT(readlink(Link().c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
  {
    PeerProcess client({"/usr/bin/python3", Client(), "send", Link(), size});
    ASSERT_EQ(client.ReadLine(60000), "sent");
    const size_t want = ReadFile(expected).size();
    EXPECT_TRUE(WaitFor([&] { return ReadFile(sink).size() >= want; }, 60000));
    EXPECT_TRUE(ReadFile(sink) == ReadFile(expected)) << ReadFile(sink).size() << " bytes at the server";
    client.Say("close");
  }
  host_.reset();
  EXPECT_FALSE(Exists(Link()));
}

// Server to program, and both ways at once through an echo server.
TEST_F(PtyHost, PlainTcpCarriesOneMebibyteFromTheServer) {
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat missing";
  const std::string size = std::to_string(1 << 20);
  const std::string expected = dir_ + "/expected";
  ASSERT_EQ(std::system(("/usr/bin/python3 " + Client() + " pattern " + expected + " " + size).c_str()), 0);
  unsigned short port = testsupport::FreePort();
  // The server sends once the program, having opened the port (which
  // flushes its input), sends a byte; it keeps the connection until it goes
  // itself at the end of the test, so no disconnect follows the data.
  PeerProcess source({"socat", "tcp-listen:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                  "system:head -c1 >/dev/null; cat " + expected + "; exec cat >/dev/null"});
  ASSERT_TRUE(testsupport::WaitForListener(port));
  StartHost(Loopback(port), false);
  PeerProcess client({"/usr/bin/python3", Client(), "receive", Link(), size});
  EXPECT_EQ(client.ReadLine(90000), "ok");
}

TEST_F(PtyHost, PlainTcpEchoCarriesOneMebibyteBothWaysAtOnce) {
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat missing";
  unsigned short port = testsupport::FreePort();
  PeerProcess echo({"socat", "tcp-listen:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "exec:cat"});
  ASSERT_TRUE(testsupport::WaitForListener(port));
  StartHost(Loopback(port), false);
  PeerProcess client({"/usr/bin/python3", Client(), "echo", Link(), std::to_string(1 << 20)});
  EXPECT_EQ(client.ReadLine(90000), "ok");
}

// A server list whose first host refuses: the port fails over to the second.
TEST_F(PtyHost, HostListEchoesThroughTheSecondHostWhenTheFirstRefuses) {
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat missing";
  unsigned short port = testsupport::FreePort();
  PeerProcess echo({"socat", "tcp-listen:" + std::to_string(port) + ",bind=127.0.0.2,reuseaddr,fork", "exec:cat"});
  ASSERT_TRUE(testsupport::WaitForListener(port));
  StartHost("127.0.0.1,127.0.0.2[" + std::to_string(port) + "]", false);
  PeerProcess client({"/usr/bin/python3", Client(), "echo", Link(), std::to_string(256 << 10)});
  EXPECT_EQ(client.ReadLine(90000), "ok");
}

// The device API of the same port: an application opens COM3 through the
// host's device socket, the open waits for the session (deferred open), and
// 64 KiB go out and come back through the second host of the list.
TEST_F(PtyHost, TheDeviceApiEchoesThroughAHostList) {
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat missing";
  unsigned short port = testsupport::FreePort();
  PeerProcess echo({"socat", "tcp-listen:" + std::to_string(port) + ",bind=127.0.0.2,reuseaddr,fork", "exec:cat"});
  ASSERT_TRUE(testsupport::WaitForListener(port));
  StartHost("127.0.0.1 127.0.0.2(" + std::to_string(port) + ")", false, "\"DeferredPortOpen\"=dword:00000001\n");
  std::string error;
  ASSERT_TRUE(platform::io::user::UseSocket(dir_ + "/host.sock", &error)) << error;
  HANDLE h = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  SERIAL_TIMEOUTS timeouts{0xFFFFFFFF, 0xFFFFFFFF, 5000, 0, 5000};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0, &n, nullptr));
  std::string data(64 << 10, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  std::string back;
  std::thread reader([&] {
    for (int idle = 0; back.size() < data.size() && idle < 20;) {
      char buffer[4096];
      DWORD got = 0;
      if (!::ReadFile(h, buffer, sizeof buffer, &got, nullptr)) break;
      idle = got == 0 ? idle + 1 : 0;
      back.append(buffer, got);
    }
  });
  for (size_t at = 0; at < data.size();) {
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + at, 4096, &wrote, nullptr)) {
      ADD_FAILURE() << "write failed: " << GetLastError();
      break;
    }
    at += wrote;
  }
  reader.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the echoed bytes differ";
  CloseHandle(h);
  platform::io::user::Disconnect();
}

// Through a SOCKS v5 proxy (dante): the proxy's log shows the request.
TEST_F(PtyHost, EchoThroughASocksProxy) {
  if (!testsupport::HaveProgram("socat") || !testsupport::HaveProgram("danted")) GTEST_SKIP() << "socat or danted missing";
  unsigned short port = testsupport::FreePort(), proxyPort = testsupport::FreePort();
  PeerProcess echo({"socat", "tcp-listen:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "exec:cat"});
  ASSERT_TRUE(testsupport::WaitForListener(port));
  auto proxy = testsupport::StartDante(dir_, proxyPort, "none");
  ASSERT_TRUE(proxy->Ready()) << testsupport::FileText(dir_ + "/danted.log");
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", proxyPort);
  StartHost(Loopback(port), false,
            std::string("\"ProxyServerEnable\"=dword:00000001\n\"ProxyServerType\"=\"SOCKS v5\"\n") +
                "\"ProxyServerIP\"=\"127.0.0.1\"\n\"ProxyServerPort\"=dword:" + hex + "\n");
  PeerProcess client({"/usr/bin/python3", Client(), "echo", Link(), std::to_string(256 << 10)});
  EXPECT_EQ(client.ReadLine(90000), "ok");
  std::string log = testsupport::FileText(dir_ + "/danted.log");
  EXPECT_NE(log.find(std::to_string(port)), std::string::npos) << log;
}

TEST_F(PtyHost, ASpeedThePortRefusesLeavesTheTerminalAtThePortsSpeed) {
  if (!testsupport::HaveProgram("socat")) GTEST_SKIP() << "socat missing";
  unsigned short port = testsupport::FreePort();
  PeerProcess echo({"socat", "tcp-listen:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "exec:cat"});
  ASSERT_TRUE(testsupport::WaitForListener(port));
  StartHost(Loopback(port), false);
  PeerProcess client({"/usr/bin/python3", Client(), "refuse", Link(), "921600"});
  EXPECT_EQ(client.ReadLine(30000), "speed 9600");
}

TEST_F(PtyHost, PortManagerSeesSettingsAndModemLinesAndEchoesData) {
  std::string server = testsupport::SourceDir() + "/tests/redirector/session_rfc2217_server.py";
  {
    PeerProcess manager({"/usr/bin/python3", server});
    std::string first = manager.ReadLine();
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    StartHost(Loopback(static_cast<unsigned short>(std::stoi(first.substr(5)))), true);
    // Linux keeps a pseudo-terminal at 8 bits without parity: speed and
    // stop bits are what a program can pass.
    PeerProcess client({"/usr/bin/python3", Client(), "hold", Link(), "57600", "8", "N", "2"});
    ASSERT_EQ(client.ReadLine(30000), "open");
    EXPECT_TRUE(manager.WaitLine("baud 57600"));
    EXPECT_TRUE(manager.WaitLine("stopbits 2"));
    EXPECT_TRUE(manager.WaitLine("dtr 1"));
    EXPECT_TRUE(manager.WaitLine("rts 1"));
    client.Say("close");
    EXPECT_EQ(client.ReadLine(), "closed");
  }
  PeerProcess manager({"/usr/bin/python3", server});
  std::string first = manager.ReadLine();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  host_.reset();
  StartHost(Loopback(static_cast<unsigned short>(std::stoi(first.substr(5)))), true);
  PeerProcess client({"/usr/bin/python3", Client(), "echo", Link(), "16384"});
  EXPECT_EQ(client.ReadLine(60000), "ok");
}

// A program writes, changes the speed and the stop bits, and at once writes
// more: the port sees the change after the first bytes and before the
// second. The first bytes are at the port before the change, as the
// pseudo-terminal tells of a change before the bytes it still holds.
TEST_F(PtyHost, ASettingsChangeReachesThePortBetweenTheBytesAroundIt) {
  std::string server = testsupport::SourceDir() + "/tests/redirector/rfc2217_server.py";
  PeerProcess manager({"/usr/bin/python3", server});
  std::string first = manager.ReadLine();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  StartHost(Loopback(static_cast<unsigned short>(std::stoi(first.substr(5)))), true);
  const size_t size = 3000;
  PeerProcess client({"/usr/bin/python3", Client(), "change", Link(), std::to_string(size)});
  ASSERT_EQ(client.ReadLine(30000), "sent");
  // Counts the bytes equal to c in a "serial HEX" line.
  auto count = [](const std::string& line, const char* c) {
    size_t n = 0;
    for (size_t i = 7; i + 1 < line.size(); i += 2) n += line.compare(i, 2, c) == 0;
    return n;
  };
  size_t as = 0, bs = 0;
  while (as < size) {
    std::string line = manager.ReadLine(30000);
    ASSERT_FALSE(line.empty()) << as << " of " << size << " first bytes at the port";
    if (line.rfind("serial ", 0) == 0) as += count(line, "61");
  }
  client.Say("go");
  bool baud = false, stop = false;
  while (bs < size) {
    std::string line = manager.ReadLine(30000);
    ASSERT_FALSE(line.empty()) << bs << " of " << size << " second bytes at the port";
    if (line == "baud 57600") baud = true;
    if (line == "stopbits 2") stop = true;
    if (line.rfind("serial ", 0) != 0) continue;
    EXPECT_EQ(count(line, "61"), 0u) << "a first byte after the change";
    if (count(line, "62") > 0 && bs == 0) {
      EXPECT_TRUE(baud && stop) << "the second bytes came before the change";
    }
    bs += count(line, "62");
  }
  EXPECT_EQ(client.ReadLine(30000), "done");
  client.Say("");
}

// A program that asked for line editing and echo (which EXTPROC would hand
// to the master) and then went back to raw settings has its later changes
// told again: a change of speed with no data after it reaches the port.
TEST_F(PtyHost, ChangesAreToldAgainOnceAProgramIsBackToRawSettings) {
  std::string server = testsupport::SourceDir() + "/tests/redirector/session_rfc2217_server.py";
  PeerProcess manager({"/usr/bin/python3", server});
  std::string first = manager.ReadLine();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  StartHost(Loopback(static_cast<unsigned short>(std::stoi(first.substr(5)))), true);
  int fd = open(Link().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  auto extproc = [&] {
    termios t{};
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & EXTPROC) != 0;
  };
  ASSERT_TRUE(manager.WaitLine("dtr 1"));  // the port is open
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  t.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  EXPECT_TRUE(WaitFor([&] { return !extproc(); })) << "EXTPROC kept with line editing on";

  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  ASSERT_EQ(write(fd, "x", 1), 1);  // the next batch reads the settings
  EXPECT_TRUE(WaitFor([&] { return extproc(); })) << "EXTPROC not set again";
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfsetspeed(&t, B57600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  EXPECT_TRUE(manager.WaitLine("baud 57600"));
  close(fd);
}

// A program changes the speed, flushes its input and at once gets data from
// the far end: the flush discards only what was there before it.
TEST_F(PtyHost, AFlushKeepsWhatTheFarEndSendsAfterIt) {
  std::string server = testsupport::SourceDir() + "/tests/redirector/session_rfc2217_server.py";
  PeerProcess manager({"/usr/bin/python3", server});
  std::string first = manager.ReadLine();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  StartHost(Loopback(static_cast<unsigned short>(std::stoi(first.substr(5)))), true);
  const int size = 1200;
  PeerProcess client({"/usr/bin/python3", Client(), "flushreply", Link(), "9600", std::to_string(size)});
  ASSERT_EQ(client.ReadLine(30000), "open");
  ASSERT_TRUE(manager.WaitLine("baud 115200"));
  std::string hex;
  {
    const std::string expected = dir_ + "/expected";
    ASSERT_EQ(std::system(("/usr/bin/python3 " + Client() + " pattern " + expected + " " + std::to_string(size)).c_str()),
              0);
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char c : ReadFile(expected)) {
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
    }
  }
  for (int round = 0; round < 4; ++round) {
    client.Say("go");
    ASSERT_EQ(client.ReadLine(30000), "flushed");
    manager.Say("send " + hex);
    EXPECT_EQ(client.ReadLine(30000), "ok") << "round " << round;
  }
  client.Say("");
}

TEST_F(PtyHost, Ser2netSetsTheDeviceAndEchoesData) {
  if (!testsupport::HaveProgram("ser2net") || !testsupport::HaveProgram("socat")) GTEST_SKIP() << "ser2net or socat missing";
  if (testsupport::InOwnNetworkNamespace()) {
    ASSERT_TRUE(testsupport::AddIpv4AddressBesideLoopback());
  }
  std::string device = dir_ + "/device";
  // The serial device is a pseudo-terminal whose far end echoes.
  PeerProcess loop({"socat", "pty,raw,echo=0,link=" + device, "exec:cat"});
  ASSERT_TRUE(WaitFor([&] { return Exists(device); }));
  unsigned short port = testsupport::FreePort();
  std::ofstream(dir_ + "/ser2net.yaml") << "connection: &con1\n"
                                       << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
                                       << "  connector: serialdev," << device << ",9600n81,local\n";
  PeerProcess ser2net({"ser2net", "-n", "-c", dir_ + "/ser2net.yaml"});
  ASSERT_TRUE(testsupport::WaitForListener(port));
  StartHost(Loopback(port), true);
  auto stty = [&] {
    std::string out;
    if (FILE* f = popen(("stty -a -F " + device + " 2>/dev/null").c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, f)) out += buf;
      pclose(f);
    }
    return out;
  };
  {
    PeerProcess client({"/usr/bin/python3", Client(), "hold", Link(), "57600", "8", "N", "2"});
    ASSERT_EQ(client.ReadLine(30000), "open");
    EXPECT_TRUE(WaitFor([&] {
      std::string s = stty();
      return s.find("speed 57600 baud") != std::string::npos && s.find("cstopb") != std::string::npos &&
             s.find("-cstopb") == std::string::npos;
    })) << stty();
    client.Say("close");
    EXPECT_EQ(client.ReadLine(), "closed");
  }
  PeerProcess client({"/usr/bin/python3", Client(), "echo", Link(), "16384"});
  EXPECT_EQ(client.ReadLine(60000), "ok");
}

TEST(PtyDefault, NullModemCarriesDataBothWaysAndAfterAReopen) {
  if (!testsupport::HavePyserial()) GTEST_SKIP() << "pyserial is not installed";
  char dir[] = "/tmp/pty_default_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  {
    // The embedded default listens on a fixed port (7102): in a network
    // namespace of its own, no other host on the machine answers its dial.
    PeerProcess host(testsupport::WithOwnNetworkNamespace(
        {COMSTRAND_HOST, "--socket", d + "/host.sock", "--pty-dir", d + "/ports"}));
    ASSERT_TRUE(WaitFor([&] { return Exists(d + "/ports/COM1") && Exists(d + "/ports/COM2"); }));
    PeerProcess client({"/usr/bin/python3", Client(), "nullmodem", d + "/ports"});
    EXPECT_EQ(client.ReadLine(120000), "ok ok ok ok");
  }
  std::system(("rm -rf " + d).c_str());
}

}  // namespace

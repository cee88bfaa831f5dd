// The device socket against the real host program (with the test device as
// its driver): mapped blocks across processes, clients that die, callers
// that are not administrators, garbage on the socket, and the host's own
// start and stop with its registry.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "platform/io/user.h"
#include "tests/platform/io/test_device.h"
#include "tests/support/child_process.h"
#include "tests/support/reachable_programs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace iotest;

std::string TempPath(const std::string& leaf) {
  return testsupport::ProgramTempDir() + "/" + leaf;
}

using testsupport::ChildProcess;
using Host = std::unique_ptr<ChildProcess>;

// Runs the test host (or another host program); with a socket path, waits
// until it listens there.
Host StartHost(const std::vector<std::string>& args, const std::string& socketPath,
               const char* program = IO_TEST_HOST) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto host = std::make_unique<ChildProcess>(argv);
  if (!socketPath.empty()) testsupport::WaitForPath(socketPath);
  return host;
}

// Ends the host with SIGTERM: its exit code.
int StopHost(Host& host) { return host->Stop(); }

int RunHostToEnd(const std::vector<std::string>& args) { return StartHost(args, "")->WaitForExit(); }

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = TempPath("sock");
    host_ = StartHost({"--socket", socket_}, socket_);
    ASSERT_EQ(access(socket_.c_str(), F_OK), 0);
  }
  void TearDown() override {
    platform::io::user::Disconnect();
    EXPECT_EQ(StopHost(host_), 0);  // clean unload, no pool tag left
  }
  void Connect() {
    std::string error;
    ASSERT_TRUE(platform::io::user::UseSocket(socket_, &error)) << error;
  }
  static HANDLE Open() {
    return CreateFileA("\\\\.\\IoTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  }
  // Open file objects, pending requests and user mappings as the host counts them.
  static std::vector<ULONG64> Stats(HANDLE h) {
    ULONG64 v[3] = {};
    OVERLAPPED ov{};
    DWORD n = 0;
    if (!DeviceIoControl(h, IOCTL_STATS, nullptr, 0, v, sizeof v, &n, &ov)) GetOverlappedResultEx(h, &ov, &n, 5000, 0);
    return {v[0], v[1], v[2]};
  }
  static BOOL Ioctl(HANDLE h, ULONG code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* n) {
    OVERLAPPED ov{};
    if (DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, n, &ov)) return 1;
    if (GetLastError() != ERROR_IO_PENDING) return 0;
    return GetOverlappedResultEx(h, &ov, n, 5000, 0);
  }
  std::string socket_;
  Host host_;
};

TEST_F(SocketTest, ClientSeesTheHostsWritesToAMappedBlock) {
  Connect();
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ULONG size = 3 * 4096 + 100;
  ULONG64 address = 0;
  DWORD n;
  ASSERT_TRUE(Ioctl(h, IOCTL_MAP, &size, 4, &address, 8, &n));
  ASSERT_NE(address, 0u);
  auto* view = reinterpret_cast<volatile UCHAR*>(address);
  for (ULONG offset : {0u, 4096u, size - 1}) {
    UCHAR poke[5];
    std::memcpy(poke, &offset, 4);
    poke[4] = static_cast<UCHAR>(0x5A ^ offset);
    ASSERT_TRUE(Ioctl(h, IOCTL_POKE, poke, 5, nullptr, 0, &n));
    EXPECT_EQ(view[offset], poke[4]);
  }
  UCHAR who[64];
  ASSERT_TRUE(Ioctl(h, IOCTL_WHO, nullptr, 0, who, sizeof who, &n));
  ULONG pid;
  std::memcpy(&pid, who, 4);
  EXPECT_EQ(pid, static_cast<ULONG>(getpid()));  // from the peer credentials
  EXPECT_EQ(Stats(h), (std::vector<ULONG64>{1, 1, 1}));  // the stats request itself is pending
  CloseHandle(h);
}

TEST_F(SocketTest, DriverSignalsAClientsEvent) {
  Connect();
  HANDLE h = Open();
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  ULONG64 value = reinterpret_cast<ULONG64>(e);
  DWORD n;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(Ioctl(h, IOCTL_SIGNAL, &value, 8, nullptr, 0, &n));
    EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
  }
  ULONG64 bogus = 0x1000;  // a kernel handle of the host that is not this client's
  EXPECT_FALSE(Ioctl(h, IOCTL_SIGNAL, &bogus, 8, nullptr, 0, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(e));
  CloseHandle(h);
}

// A program woken by its event that closes everything and disconnects at
// once (a tool stopped by Ctrl-C) races the connection's reader, which may
// still hold the event it has just set: the connection must end with the
// program, never from inside the reader (a reader cannot join itself). The
// window is narrow, so the round is repeated; a busy machine widens it.
TEST_F(SocketTest, ClosingAndDisconnectingAsAnEventWakesTheWaiterEndsCleanly) {
  for (int round = 0; round < 200; ++round) {
    Connect();
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    ULONG64 value = reinterpret_cast<ULONG64>(e);
    DWORD n;
    ASSERT_TRUE(Ioctl(h, IOCTL_SIGNAL, &value, 8, nullptr, 0, &n));
    CloseHandle(h);
    ASSERT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
    CloseHandle(e);
    platform::io::user::Disconnect();
  }
}

TEST_F(SocketTest, KilledClientLeavesNothingBehind) {
  pid_t child = fork();
  if (child == 0) {
    if (!platform::io::user::UseSocket(socket_)) _exit(3);
    HANDLE h = Open();
    ULONG size = 8192;
    ULONG64 address = 0;
    DWORD n;
    if (h == INVALID_HANDLE_VALUE || !Ioctl(h, IOCTL_MAP, &size, 4, &address, 8, &n)) _exit(4);
    char buf[8];
    OVERLAPPED ov1{}, ov2{};
    ReadFile(h, buf, sizeof buf, &n, &ov1);
    DeviceIoControl(h, IOCTL_PEND, nullptr, 0, nullptr, 0, &n, &ov2);
    if (Stats(h) != std::vector<ULONG64>{1, 3, 1}) _exit(5);  // the stats request itself is pending too
    raise(SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  Connect();
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<ULONG64> stats;
  testsupport::WaitFor([&] {
    stats = Stats(h);
    return stats == std::vector<ULONG64>{1, 1, 0};
  });
  EXPECT_EQ(stats, (std::vector<ULONG64>{1, 1, 0}));
  CloseHandle(h);
}

TEST_F(SocketTest, NonAdministratorIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(3);
    if (!platform::io::user::UseSocket(socket_)) _exit(4);
    HANDLE h = Open();
    DWORD n;
    if (h == INVALID_HANDLE_VALUE) _exit(5);
    BOOL ok = Ioctl(h, IOCTL_ADMIN_ONLY, nullptr, 0, nullptr, 0, &n);
    _exit(!ok && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 6);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Connect();
  HANDLE h = Open();
  DWORD n;
  EXPECT_TRUE(Ioctl(h, IOCTL_ADMIN_ONLY, nullptr, 0, nullptr, 0, &n));  // root is
  CloseHandle(h);
}

TEST_F(SocketTest, GarbageClosesOnlyThatConnection) {
  Connect();
  HANDLE good = Open();
  ASSERT_NE(good, INVALID_HANDLE_VALUE);
  const std::vector<std::vector<UCHAR>> garbage = {
      {5, 0, 0, 0, 99, 1, 2, 3, 4},                    // unknown kind before any greeting
      {0xFF, 0xFF, 0xFF, 0xFF},                        // frame too long
      {3, 0, 0, 0, 1, 0},                              // truncated greeting, then the end
  };
  for (auto& bytes : garbage) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.size());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    shutdown(fd, SHUT_WR);
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0);  // the host closed it
    close(fd);
  }
  UCHAR in[4] = {1, 2, 3, 4}, out[4] = {};
  DWORD n;
  EXPECT_TRUE(Ioctl(good, IOCTL_ECHO, in, 4, out, 4, &n));
  EXPECT_EQ(std::memcmp(in, out, 4), 0);
  CloseHandle(good);
}

// Runs the tool; returns its exit code, with standard output and error in *out.
int Tool(const std::string& args, std::string* out) {
  FILE* p = popen((std::string(COMSTRAND_TOOL) + " " + args + " 2>&1").c_str(), "r");
  out->clear();
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SocketTest, ToolListsSendsControlsAndNamesErrors) {
  const std::string s = "--socket " + socket_ + " ";
  std::string out;
  EXPECT_EQ(Tool(s + "list", &out), 0);
  EXPECT_NE(out.find("\\??\\IoTest -> \\Device\\IoTest"), std::string::npos) << out;
  EXPECT_NE(out.find("\\Device\\IoTest\n"), std::string::npos) << out;
  char code[32];
  std::snprintf(code, sizeof code, "0x%X", IOCTL_ECHO);
  EXPECT_EQ(Tool(s + "ioctl IoTest " + code + " 0a0b0c --out 3", &out), 0);
  EXPECT_NE(out.find("0a 0b 0c"), std::string::npos) << out;
  EXPECT_EQ(Tool(s + "ioctl NoSuchDevice " + code, &out), 1);
  EXPECT_NE(out.find("no such device"), std::string::npos) << out;
  std::snprintf(code, sizeof code, "0x%X", IOCTL_PEND);
  EXPECT_EQ(Tool(s + "ioctl IoTest " + code + " --timeout 50", &out), 1);
  EXPECT_NE(out.find("time-out"), std::string::npos) << out;
  EXPECT_EQ(Tool(s + "ioctl IoTest " + code + " xyz", &out), 2);
  EXPECT_NE(out.find("bad hex input xyz"), std::string::npos) << out;
  EXPECT_EQ(Tool("--socket /nonexistent/socket list", &out), 1);
  EXPECT_NE(out.find("cannot connect"), std::string::npos) << out;
  if (getuid() == 0) {
    std::snprintf(code, sizeof code, "0x%X", IOCTL_ADMIN_ONLY);
    std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups " + testsupport::ReachableCopy(COMSTRAND_TOOL) +
                      " " + s +
                      "ioctl IoTest " + code + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256] = {};
    out.assign(buf, fread(buf, 1, sizeof buf - 1, p));
    EXPECT_NE(pclose(p), 0);
    EXPECT_NE(out.find("access denied"), std::string::npos) << out;
  }
}

TEST(HostProgram, StartsAndStopsWithARegistryFileAndRefusesBadInput) {
  const std::string reg = TempPath("sample.reg"), bad = TempPath("bad.reg"), sock = TempPath("host.sock");
  std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n"
                        "\"TDISocketExpiration\"=dword:000493e0\n";
  std::ofstream(bad) << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Broken\n";
  Host host = StartHost({"--registry", reg, "--socket", sock}, sock);
  EXPECT_EQ(StopHost(host), 0);
  EXPECT_EQ(RunHostToEnd({"--registry", bad, "--socket", sock}), 1);
  EXPECT_EQ(RunHostToEnd({"--registry", TempPath("missing.reg"), "--socket", sock}), 1);
  EXPECT_EQ(RunHostToEnd({"--no-such-option"}), 2);
  host = StartHost({"--socket", sock}, sock);
  EXPECT_EQ(RunHostToEnd({"--socket", sock}), 1);  // the path is in use
  EXPECT_EQ(StopHost(host), 0);
  unlink(reg.c_str());
  unlink(bad.c_str());
}

TEST(HostProgram, ProductHostStartsAndStopsCleanlyWithTheDefaultAndWithARegistryFile) {
  const std::string reg = TempPath("product.reg"), sock = TempPath("product.sock");
  std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n"
                        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial]\n\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--socket", sock}, std::vector<std::string>{"--registry", reg, "--socket", sock}}) {
    Host host = StartHost(args, sock, COMSTRAND_HOST);
    ASSERT_EQ(access(sock.c_str(), F_OK), 0);
    std::string out;
    EXPECT_EQ(Tool("--socket " + sock + " list", &out), 0) << out;
    EXPECT_EQ(StopHost(host), 0);  // unloaded, every device deleted, no pool tag left
    EXPECT_NE(access(sock.c_str(), F_OK), 0);
  }
  unlink(reg.c_str());
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(HostProgram, NoThreadButTheMainOneTakesAStopSignal) {
  // A thread that did not block SIGTERM would take one sent before the main
  // thread waits for it, and the host would end without its unload.
  const std::string sock = TempPath("signals.sock");
  Host host = StartHost({"--socket", sock}, sock, COMSTRAND_HOST);
  const std::string tasks = "/proc/" + std::to_string(host->Pid()) + "/task";
  int others = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    if (task.path().filename() == std::to_string(host->Pid())) continue;
    std::string status = ReadFile(task.path().string() + "/status");
    size_t at = status.find("SigBlk:");
    if (at == std::string::npos) continue;  // the thread has just ended
    unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
    EXPECT_TRUE(blocked & (1ull << (SIGTERM - 1))) << task.path();
    EXPECT_TRUE(blocked & (1ull << (SIGINT - 1))) << task.path();
    ++others;
  }
  EXPECT_GT(others, 0);
  EXPECT_EQ(StopHost(host), 0);
}

TEST(HostProgram, WritesRegistryChangesBackAndReportsPoolLeaks) {
  const std::string reg = TempPath("changes.reg"), sock = TempPath("changes.sock");
  std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n"
                        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial]\n"
                        "\"Start\"=dword:00000002\n";
  Host host = StartHost({"--registry", reg, "--socket", sock}, sock);
  {
    std::string error;
    ASSERT_TRUE(platform::io::user::UseSocket(sock, &error)) << error;
    HANDLE h = CreateFileA("\\\\.\\IoTest", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ULONG value = 0x1234;
    DWORD n;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_SET_VALUE, &value, 4, nullptr, 0, &n, nullptr));
    std::string text;
    testsupport::WaitFor([&] {
      text = ReadFile(reg);
      return text.find("IoTestValue") != std::string::npos;
    });
    EXPECT_NE(text.find("\"IoTestValue\"=dword:00001234"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Start\"=dword:00000002"), std::string::npos) << text;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_LEAK, nullptr, 0, nullptr, 0, &n, nullptr));
    CloseHandle(h);
    platform::io::user::Disconnect();
  }
  EXPECT_EQ(StopHost(host), 1);  // the leaked pool tag is reported
  unlink(reg.c_str());
}

}  // namespace

// Helpers of the network tests: a timer table run by its own platform
// thread, polling with a deadline, Linux UDP peers on loopback, and running
// a test program inside a network namespace of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/timer_table.h"
#include "platform/ke/ke.h"
#include "platform/ke/ob.h"

namespace nettest {

inline bool WaitFor(const std::function<bool()>& pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A table run by its own platform thread, as every owner runs it.
class TableThread {
 public:
  TableThread() {
    HANDLE h;
    EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Run, this), STATUS_SUCCESS);
    EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *PsThreadType, KernelMode, reinterpret_cast<PVOID*>(&thread_), nullptr),
              STATUS_SUCCESS);
    ZwClose(h);
  }
  ~TableThread() {
    StopTimerLoop(table, running_);
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_);
  }
  TimerTable table;

 private:
  static void Run(PVOID self) {
    auto* t = static_cast<TableThread*>(self);
    RunTimerLoop(t->table, t->running_);
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
  std::atomic<bool> running_{true};
  PKTHREAD thread_ = nullptr;
};

inline ULONG Ip(const char* dotted) { return ntohl(inet_addr(dotted)); }

// A plain Linux UDP socket bound to address:port (port 0: any).
struct UdpPeer {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  USHORT port = 0;
  explicit UdpPeer(const char* address = "127.0.0.1", USHORT wanted = 0) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr(address);
    sa.sin_port = htons(wanted);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() { close(fd); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  bool bound = false;

  void SendTo(const std::vector<unsigned char>& data, ULONG address, USHORT toPort) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(toPort);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // One datagram, or empty after timeoutMs.
  std::vector<unsigned char> Receive(int timeoutMs = 5000, sockaddr_in* from = nullptr) const {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<unsigned char> buffer(4096);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (from) *from = sa;
    buffer.resize(n > 0 ? size_t(n) : 0);
    return buffer;
  }
};

// Runs the test program inside a new network namespace whose loopback is up:
// before main, the program re-executes itself once under unshare. Where no
// namespace can be made it runs as it is, and InOwnNetworkNamespace is false
// (tests that need port 53 then skip).
inline bool InOwnNetworkNamespace() {
  const char* v = std::getenv("COMSTRAND_NETNS");
  return v != nullptr && std::strcmp(v, "inside") == 0;
}

inline void EnterOwnNetworkNamespace() {
  const char* state = std::getenv("COMSTRAND_NETNS");
  if (state != nullptr) {
    if (std::strcmp(state, "entering") == 0) {
      setenv("COMSTRAND_NETNS", std::system("ip link set lo up") == 0 ? "inside" : "failed", 1);
    }
    return;
  }
  const char* flag = getuid() == 0 ? "-n" : "-rn";
  std::string probe = std::string("unshare ") + flag + " true >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) {
    setenv("COMSTRAND_NETNS", "unavailable", 1);
    return;
  }
  std::vector<std::string> args;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || args.empty()) {
    setenv("COMSTRAND_NETNS", "unavailable", 1);
    return;
  }
  self[n] = '\0';
  std::vector<char*> argv{const_cast<char*>("unshare"), const_cast<char*>(flag), const_cast<char*>("--"), self};
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  setenv("COMSTRAND_NETNS", "entering", 1);
  execvp("unshare", argv.data());
  setenv("COMSTRAND_NETNS", "unavailable", 1);
}

// A test file that needs its own namespace defines one of these at namespace
// scope; it runs before main.
struct OwnNetworkNamespace {
  OwnNetworkNamespace() { EnterOwnNetworkNamespace(); }
};

}  // namespace nettest

namespace nettest {

// dnsmasq on 127.0.0.1 port 53 with the given extra options and hosts file
// lines; it answers only from its own data (no upstream servers).
class Dnsmasq {
 public:
  Dnsmasq(const std::vector<std::string>& options, const std::string& hosts) {
    char dir[] = "/tmp/comstrand-dnsmasq-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    hostsPath_ = dir_ + "/hosts";
    std::ofstream(hostsPath_) << hosts;
    std::vector<std::string> args = {"dnsmasq",         "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                     "--no-poll",       "--bind-interfaces",    "--listen-address=127.0.0.1",
                                     "--port=53",       "--user=root",          "--group=root",
                                     "--pid-file",      "--log-facility=/dev/null",
                                     "--addn-hosts=" + hostsPath_};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("dnsmasq", argv.data());
      _exit(127);
    }
    // Ready once it answers on port 53.
    ready_ = WaitFor([] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(0x7F000001);
      sa.sin_port = htons(53);
      // A bind to the same address and port fails while dnsmasq holds it.
      bool taken = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
      close(fd);
      return taken;
    });
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  bool Ready() const { return ready_; }

 private:
  std::string dir_, hostsPath_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace nettest

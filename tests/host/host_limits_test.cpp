// What one client may cost the host: the host runs as its own process (in a
// network namespace of this program's own, so that the embedded default's
// fixed inbound port is free) and raw clients connect to its socket.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/network_namespace.h"
#include "tests/support/wait.h"

namespace {

testsupport::OwnNetworkNamespace gNamespace;

using testsupport::ChildProcess;
using testsupport::WaitFor;

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Resident memory of a process, in KiB.
long ResidentKiB(pid_t pid) {
  std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The embedded default's host with its log in a file, its socket in a
// directory every user may enter.
class HostLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    char dir[] = "/tmp/host_limits_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    chmod(dir, 0755);
    host_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c",
        std::string("exec ") + COMSTRAND_HOST + " --socket " + Socket() + " --pty-dir " + dir_ + "/ports 2>" + Log()});
    ASSERT_TRUE(testsupport::WaitForPath(Socket()));
  }
  void TearDown() override {
    for (int fd : clients_) close(fd);
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << ReadText(Log());
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::string Socket() const { return dir_ + "/host.sock"; }
  std::string Log() const { return dir_ + "/host.log"; }

  // A raw connection to the host's socket, kept until the test ends.
  int Connect() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, Socket().c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    clients_.push_back(fd);
    return fd;
  }
  // Whether the host has read everything sent on fd.
  static bool AllTaken(int fd) {
    int queued = -1;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
  }
  // Whether the host closed fd's connection.
  static bool ClosedByHost(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR));
  }
  // Whether comstrand-tool, run as `user` (empty: as this process), lists
  // the host's COM1.
  bool ToolLists(const std::string& user) {
    std::string command = std::string(COMSTRAND_TOOL) + " --socket " + Socket() + " list 2>&1";
    if (!user.empty()) command = "setpriv --reuid " + user + " --regid " + user + " --clear-groups " + command;
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, f)) out += buffer;
      pclose(f);
    }
    return out.find("COM1") != std::string::npos;
  }

  std::string dir_;
  std::unique_ptr<ChildProcess> host_;
  std::vector<int> clients_;
};

// Clients that announce the largest frame and send one byte of it: the host
// holds room for what arrived, not for what was announced.
TEST_F(HostLimits, AnAnnouncedFrameCostsOnlyWhatArrived) {
  constexpr int kClients = 8;
  ASSERT_TRUE(ToolLists(""));  // the host has served a client once
  const long before = ResidentKiB(host_->Pid());
  for (int i = 0; i < kClients; ++i) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    const unsigned char start[5] = {0, 0, 0, 1, 1};  // 16 MiB announced, then the first byte
    ASSERT_EQ(send(fd, start, sizeof start, MSG_NOSIGNAL), 5);
  }
  for (int fd : clients_) ASSERT_TRUE(WaitFor([&] { return AllTaken(fd); }));
  const long grown = ResidentKiB(host_->Pid()) - before;
  // Each client costs its two threads' stacks and a page of frame, far from
  // the 16 MiB it announced.
  EXPECT_LT(grown, kClients * 512) << grown << " KiB for " << kClients << " clients";
}

// Requests that announce nearly 16 MiB of output and are refused: their
// buffers are sized by what a request can return and go when it completes.
TEST_F(HostLimits, RequestsWithHugeOutputLengthsHoldNoHugeBuffers) {
  constexpr int kRequests = 40;
  ASSERT_TRUE(ToolLists(""));
  const long before = ResidentKiB(host_->Pid());
  const std::string command = std::string(COMSTRAND_TOOL) + " --socket " + Socket() +
                              " ioctl CSSerialProxy 0x222ffc --out 16777000 >/dev/null 2>&1";
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(WEXITSTATUS(std::system(command.c_str())), 1) << i;
  const long grown = ResidentKiB(host_->Pid()) - before;
  EXPECT_LT(grown, 16 << 10) << grown << " KiB after " << kRequests << " requests";
}

// A client that asks and never reads the answers: the host holds a bounded
// amount of replies for it, then closes its connection and says why.
TEST_F(HostLimits, AClientThatReadsNoRepliesIsClosedOnceTheyPileUp) {
  int fd = Connect();
  ASSERT_GE(fd, 0);
  auto put = [](std::vector<unsigned char>* frame, unsigned long long v, int bytes) {
    for (int i = 0; i < bytes; ++i) frame->push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  std::vector<unsigned char> hello;
  put(&hello, 17, 4);
  put(&hello, 1, 1);
  put(&hello, 0x10000000, 8);
  put(&hello, 0x100000, 8);
  ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  std::vector<unsigned char> lists;  // a batch of name list requests
  for (int i = 0; i < 1000; ++i) {
    put(&lists, 9, 4);
    put(&lists, 7, 1);
    put(&lists, static_cast<unsigned long long>(i), 8);
  }
  for (int batch = 0; batch < 1000 && !ClosedByHost(fd); ++batch)
    if (send(fd, lists.data(), lists.size(), MSG_NOSIGNAL) < 0) break;
  EXPECT_TRUE(WaitFor([&] { return ClosedByHost(fd); }));
  EXPECT_TRUE(WaitFor([&] { return ReadText(Log()).find("of replies not read; connection closed") != std::string::npos; }))
      << ReadText(Log());
  EXPECT_TRUE(ToolLists(""));
}

// One user's connections beyond 64 are closed at once, with the reason
// logged; the host keeps serving that user's open connections and other
// users.
TEST_F(HostLimits, OneUsersConnectionsBeyondTheCapAreRefused) {
  constexpr int kClients = 500, kCap = 64;
  for (int i = 0; i < kClients; ++i) ASSERT_GE(Connect(), 0) << i;
  auto closed = [&] {
    int n = 0;
    for (int fd : clients_) n += ClosedByHost(fd);
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return closed() == kClients - kCap; }, 30000)) << closed();
  EXPECT_TRUE(WaitFor([&] { return Count(ReadText(Log()), "connections open") == kClients - kCap; }));
  EXPECT_NE(ReadText(Log()).find("refused, the user has 64 connections open"), std::string::npos) << ReadText(Log());
  // The first 64 are the ones served.
  for (int i = 0; i < kCap; ++i) EXPECT_FALSE(ClosedByHost(clients_[static_cast<size_t>(i)])) << i;
  EXPECT_FALSE(ToolLists(""));  // a 65th of the same user
  if (getuid() == 0) {
    EXPECT_TRUE(ToolLists("65534"));  // another user
  }
  for (int fd : clients_) close(fd);
  clients_.clear();
  EXPECT_TRUE(WaitFor([&] { return ToolLists(""); }));
}

}  // namespace

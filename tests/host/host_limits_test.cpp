// What one client may cost the host: the host runs as its own process (in a
// network namespace of this program's own, so that the embedded default's
// fixed inbound port is free) and raw clients connect to its socket.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/connect_as.h"
#include "tests/support/loopback.h"
#include "tests/support/network_namespace.h"
#include "tests/support/reachable_programs.h"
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

// Little-endian fields of a frame's body.
void Put(std::vector<unsigned char>* frame, unsigned long long v, int bytes) {
  for (int i = 0; i < bytes; ++i) frame->push_back(static_cast<unsigned char>(v >> (8 * i)));
}
unsigned long long Get(const std::vector<unsigned char>& body, size_t at, int bytes) {
  unsigned long long v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | body.at(at + static_cast<size_t>(i));
  return v;
}

bool SendAll(int fd, const void* data, size_t n) {
  auto* at = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t sent = send(fd, at, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// The greeting every client sends first.
bool Hello(int fd) {
  std::vector<unsigned char> hello;
  Put(&hello, 17, 4);
  Put(&hello, 1, 1);
  Put(&hello, 0x10000000, 8);
  Put(&hello, 0x100000, 8);
  return SendAll(fd, hello.data(), hello.size());
}

// The next frame's body from the host, skipping frames of other kinds;
// empty when none of that kind came within the deadline.
std::vector<unsigned char> Receive(int fd, unsigned char kind) {
  for (;;) {
    unsigned char head[4];
    size_t have = 0;
    std::vector<unsigned char> body;
    auto read = [&](unsigned char* to, size_t n) {
      for (size_t got = 0; got < n;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, testsupport::kGenerousWaitMs) != 1) return false;
        ssize_t r = recv(fd, to + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
      }
      return true;
    };
    if (!read(head, 4)) return {};
    have = head[0] | head[1] << 8 | head[2] << 16 | static_cast<size_t>(head[3]) << 24;
    body.resize(have);
    if (have == 0 || !read(body.data(), have)) return {};
    if (body[0] == kind) return body;
  }
}

constexpr unsigned long kQuotaExceeded = 0xC0000044;
constexpr unsigned char kOpened = 64, kCompleted = 65, kEventCreated = 69;

// A frame: the body's length, then the body.
std::vector<unsigned char> Framed(const std::vector<unsigned char>& body) {
  std::vector<unsigned char> frame;
  Put(&frame, body.size(), 4);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// Open descriptors of a process.
int Descriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// A process's descriptors by number, each with what it refers to.
std::map<int, std::string> DescriptorTable(pid_t pid) {
  std::map<int, std::string> table;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fds.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      char target[256];
      ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      table[std::atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    closedir(dir);
  }
  return table;
}

std::string Listed(const std::map<int, std::string>& table) {
  std::string text;
  for (const auto& [fd, target] : table) text += std::to_string(fd) + " " + target + "\n";
  return text;
}

// The lowest descriptor number that a process does not use: with its limit
// there, it can make no descriptor at all.
int LowestFree(const std::map<int, std::string>& table) {
  int n = 0;
  while (table.count(n) != 0) ++n;
  return n;
}

// Whether every thread of a process sleeps, its descriptors the same before
// and after the look: no descriptor is held for a moment only (a folder
// being read, a file whose first line is read).
bool Quiescent(pid_t pid, std::map<int, std::string>* table) {
  *table = DescriptorTable(pid);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool asleep = true;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string stat = ReadText(tasks + "/" + e->d_name + "/stat");
    const auto end = stat.rfind(')');
    if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'S') asleep = false;
  }
  closedir(dir);
  return asleep && DescriptorTable(pid) == *table;
}

// The inodes of a process's sockets.
std::set<std::string> SocketsOf(pid_t pid) {
  std::set<std::string> sockets;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fds.c_str())) {
    while (dirent* e = readdir(dir)) {
      char target[64];
      ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::strncmp(target, "socket:[", 8) == 0) sockets.insert(std::string(target + 8, std::strlen(target) - 9));
    }
    closedir(dir);
  }
  return sockets;
}

// Connections of clients that a process holds: its Unix sockets that are
// connected and named (accepted on its named socket; a client's own end has
// no name).
int HeldConnections(pid_t pid) {
  const std::set<std::string> sockets = SocketsOf(pid);
  std::istringstream table(ReadText("/proc/net/unix"));
  std::string line;
  std::getline(table, line);  // the heading
  int held = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, path;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path;
    held += state == "03" && !path.empty() && sockets.count(inode) != 0;
  }
  return held;
}

// TCP sockets of a process that are not listening (connections, in any
// state of their close).
int HeldTcpSockets(pid_t pid) {
  const std::set<std::string> sockets = SocketsOf(pid);
  std::istringstream table(ReadText("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  int held = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    held += state != "0A" && sockets.count(inode) != 0;
  }
  return held;
}

// Sets a process's soft limit on descriptors (the hard one stays).
bool SetDescriptorLimit(pid_t pid, rlim_t soft) {
  rlimit now{};
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &now) != 0) return false;
  rlimit want{soft, now.rlim_max};
  return prlimit(pid, RLIMIT_NOFILE, &want, nullptr) == 0;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A TCP server on 127.0.0.1 that accepts every connection and never closes
// one nor reads from it, until it ends.
class SilentServer {
 public:
  SilentServer()
      : thread_([this] {
          while (!stop_) {
            int fd = listener_.Accept(50);
            std::lock_guard<std::mutex> hold(lock_);
            if (fd >= 0) fds_.push_back(fd);
          }
        }) {}
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  unsigned short Port() const { return listener_.port; }
  int Accepted() {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(fds_.size());
  }
  // Whether the other side of its latest connection has closed it.
  bool LatestClosed() {
    std::lock_guard<std::mutex> hold(lock_);
    tcp_info info{};
    socklen_t length = sizeof info;
    return !fds_.empty() && getsockopt(fds_.back(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           (info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE);
  }

 private:
  testsupport::LoopbackListener listener_{128};
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<int> fds_;
  std::thread thread_;
};

// The host with its log in a file, its socket in a directory every user may
// enter: the embedded default, or the fixture's registry text.
class HostLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    char dir[] = "/tmp/host_limits_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    chmod(dir, 0755);
    std::string registry;
    if (!RegistryText().empty()) {
      std::ofstream(dir_ + "/host.reg") << RegistryText();
      registry = " --registry " + dir_ + "/host.reg";
    }
    host_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c",
        std::string("exec ") + COMSTRAND_HOST + registry + " --socket " + Socket() + " --pty-dir " + dir_ +
            "/ports 2>" + Log()});
    ASSERT_TRUE(testsupport::WaitForPath(Socket()));
  }
  virtual std::string RegistryText() const { return ""; }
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
  // A raw connection made by a process of user `uid` (the host knows a
  // client by the credentials it connected with), kept until the test ends.
  int ConnectAs(uid_t uid) {
    int fd = testsupport::ConnectAs(Socket(), uid);
    if (fd >= 0) clients_.push_back(fd);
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
  // Waits until the host holds no client's connection (a tool that ended
  // may still be on its way out), so that what it holds is its own.
  bool WaitForNoClient() {
    return WaitFor([&] { return HeldConnections(host_->Pid()) == 0; });
  }
  // Whether comstrand-tool, run as `user` (empty: as this process), lists
  // the host's COM1 (within `seconds`, when given).
  bool ToolLists(const std::string& user, int seconds = 0) { return ToolSays(user, seconds, "list", "COM1"); }
  // Whether root's comstrand-tool shows COM1's status within `seconds`.
  bool ToolShowsStatus(int seconds) { return ToolSays("", seconds, "status COM1", "COM1:"); }
  bool ToolSays(const std::string& user, int seconds, const std::string& args, const std::string& says) {
    // Another user runs a copy it can reach.
    const std::string tool = user.empty() ? std::string(COMSTRAND_TOOL) : testsupport::ReachableCopy(COMSTRAND_TOOL);
    std::string command = tool + " --socket " + Socket() + " " + args + " 2>&1";
    if (seconds > 0) command = "timeout -k 1 " + std::to_string(seconds) + " " + command;
    if (!user.empty()) command = "setpriv --reuid " + user + " --regid " + user + " --clear-groups " + command;
    std::string out;
    int status = -1;
    if (FILE* f = popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, f)) out += buffer;
      status = pclose(f);
    }
    // A list names COM1 as soon as it answers; a status must end well too.
    return (status == 0 || args == "list") && out.find(says) != std::string::npos;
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
  // One process's refusals are one line a window of 10 s, the rest counted
  // in a line that comes when the window ends.
  EXPECT_TRUE(WaitFor([&] {
    return ReadText(Log()).find("refused, the user has 64 connections open") != std::string::npos;
  })) << ReadText(Log());
  EXPECT_LE(Count(ReadText(Log()), "connections open"), 10u) << ReadText(Log());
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

// A sanitizer's allocator keeps what is freed for a while: resident sizes
// say nothing of the host's own there, and only the caps are checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizesMeanSomething = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentSizesMeanSomething = false;
#else
constexpr bool kResidentSizesMeanSomething = true;
#endif
#else
constexpr bool kResidentSizesMeanSomething = true;
#endif

// One user's connections that each send all but the last byte of a 16 MiB
// frame, each from a thread of its own: the host holds 32 MiB of them for
// that user, refuses the frames that pass it (and says so once) and reads
// no more of that user's connections meanwhile; an administrator is served
// all the while. Once the frames are complete, every request is answered,
// those of refused frames with STATUS_QUOTA_EXCEEDED, and once the
// connections close, the host's resident size is back near where it was.
TEST_F(HostLimits, AUsersUnfinishedFramesAreCappedAndTheirMemoryGoesBack) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr int kClients = 64;
  constexpr unsigned long kFrame = 16u << 20;
  constexpr unsigned long kInvalidHandle = 0xC0000008;
  ASSERT_TRUE(ToolLists(""));
  ASSERT_TRUE(ToolLists("65534"));
  const long before = ResidentKiB(host_->Pid());
  // A device control request whose input fills the frame.
  std::vector<unsigned char> frame;
  Put(&frame, kFrame, 4);
  Put(&frame, 4, 1);   // a request
  Put(&frame, 1, 8);   // on file 1, which the connection does not hold
  Put(&frame, 0, 8);   // tag
  Put(&frame, 14, 1);  // IRP_MJ_DEVICE_CONTROL
  Put(&frame, 0x222004, 4);
  Put(&frame, 0, 4);
  Put(&frame, 0, 4);
  Put(&frame, kFrame - 34, 4);
  frame.resize(4 + kFrame, 0x5A);
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = ConnectAs(65534);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(Hello(fd));
    fds.push_back(fd);
  }
  std::atomic<bool> finish{false};
  std::vector<long> statuses(kClients, -1);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      const int fd = fds[static_cast<size_t>(i)];
      if (!SendAll(fd, frame.data(), frame.size() - 1)) return;
      while (!finish) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::vector<unsigned char> reply;
      if (SendAll(fd, &frame.back(), 1)) reply = Receive(fd, kCompleted);
      if (reply.size() >= 13) statuses[static_cast<size_t>(i)] = static_cast<long>(Get(reply, 9, 4));
    });
  EXPECT_TRUE(WaitFor([&] { return ReadText(Log()).find("bytes refused: the user's connections would hold") !=
                                   std::string::npos; }))
      << ReadText(Log());
  const long held = ResidentKiB(host_->Pid()) - before;
  if (kResidentSizesMeanSomething) {
    EXPECT_LT(held, 48 << 10) << held << " KiB held for " << kClients << " unfinished frames";
  }
  EXPECT_EQ(Count(ReadText(Log()), "the user's connections"), 1u) << ReadText(Log());
  EXPECT_TRUE(ToolLists(""));  // an administrator is served
  finish = true;
  for (std::thread& t : clients) t.join();
  int refused = 0;
  for (long status : statuses) {
    EXPECT_TRUE(status == static_cast<long>(kQuotaExceeded) || status == static_cast<long>(kInvalidHandle))
        << std::hex << status;
    refused += status == static_cast<long>(kQuotaExceeded);
  }
  EXPECT_GE(refused, 1);
  for (int fd : clients_) close(fd);
  clients_.clear();
  if (!kResidentSizesMeanSomething) return;
  // Ended connections are reaped at the next accept: each look is a client.
  long after = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        ToolLists("");
        after = ResidentKiB(host_->Pid());
        return after - before < 4 << 10;
      },
      30000))
      << "resident " << before << " KiB before, " << after << " KiB after";
}

// One connection holds at most 1024 handles: further opens and events are
// refused with STATUS_QUOTA_EXCEEDED and the reason logged, while another
// connection of the same user and an administrator are served.
TEST_F(HostLimits, OneConnectionsHandlesAreCapped) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr int kCap = 1024, kOpens = kCap + 6;
  int fd = ConnectAs(65534);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Hello(fd));
  const std::u16string path = u"\\??\\CSSerialProxy";
  std::vector<unsigned char> opens;
  for (int i = 0; i < kOpens; ++i) {
    std::vector<unsigned char> body;
    Put(&body, 2, 1);
    Put(&body, static_cast<unsigned long long>(i + 1), 8);
    Put(&body, 0xC0000000, 4);
    Put(&body, path.size(), 4);
    for (char16_t c : path) Put(&body, c, 2);
    Put(&opens, body.size(), 4);
    opens.insert(opens.end(), body.begin(), body.end());
  }
  ASSERT_TRUE(SendAll(fd, opens.data(), opens.size()));
  int opened = 0, refused = 0;
  for (int i = 0; i < kOpens; ++i) {
    std::vector<unsigned char> reply = Receive(fd, kOpened);
    ASSERT_FALSE(reply.empty()) << i;
    const unsigned long status = static_cast<unsigned long>(Get(reply, 9, 4));
    if (status == 0) ++opened;
    else if (status == kQuotaExceeded) ++refused;
    else ADD_FAILURE() << "status " << std::hex << status;
  }
  EXPECT_EQ(opened, kCap);
  EXPECT_EQ(refused, kOpens - kCap);
  std::vector<unsigned char> event;
  Put(&event, 11, 4);
  Put(&event, 8, 1);
  Put(&event, 77, 8);
  Put(&event, 0, 1);
  Put(&event, 0, 1);
  ASSERT_TRUE(SendAll(fd, event.data(), event.size()));
  std::vector<unsigned char> created = Receive(fd, kEventCreated);
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(Get(created, 9, 4), kQuotaExceeded);
  EXPECT_TRUE(WaitFor([&] { return ReadText(Log()).find("the connection holds 1024 handles") != std::string::npos; }))
      << ReadText(Log());
  EXPECT_TRUE(ToolLists("65534"));
  EXPECT_TRUE(ToolLists(""));
}

// An administrator's list answers within a second while another user
// floods the host and after (ten under the sanitizers, which run slower).
constexpr int kAnswerSeconds = kResidentSizesMeanSomething ? 1 : 10;

// The greeting, and then frames of bodies, on a connection of user 65534.
class HostFloods : public HostLimits {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user and as an administrator";
    HostLimits::SetUp();
  }
  int Greeted() {
    int fd = ConnectAs(65534);
    if (fd >= 0 && !Hello(fd)) return -1;
    return fd;
  }
  // The reply to a request of `kind` whose first field is `tag`; its status
  // (and the u64 after it in *value), or -1 when none came.
  static long Ask(int fd, const std::vector<unsigned char>& body, unsigned char kind,
                  unsigned long long* value = nullptr) {
    std::vector<unsigned char> frame = Framed(body);
    if (!SendAll(fd, frame.data(), frame.size())) return -1;
    std::vector<unsigned char> reply = Receive(fd, kind);
    if (reply.size() < 13) return -1;
    if (value != nullptr && reply.size() >= 21) *value = Get(reply, 13, 8);
    return static_cast<long>(Get(reply, 9, 4));
  }
  // A status client of the control device opened through `fd` (its own
  // event, the control device, the activity block): its status.
  long ActivityOpen(int fd, unsigned long long tag, unsigned long long file, unsigned long long event) {
    std::vector<unsigned char> body;
    Put(&body, 4, 1);
    Put(&body, file, 8);
    Put(&body, tag, 8);
    Put(&body, 14, 1);  // IRP_MJ_DEVICE_CONTROL
    Put(&body, 0x222088, 4);
    Put(&body, 0, 4);
    Put(&body, 24, 4);  // output
    Put(&body, 24, 4);  // input: the event, then room for the block's addresses
    Put(&body, event, 8);
    Put(&body, 0, 8);
    Put(&body, 0, 8);
    return Ask(fd, body, kCompleted);
  }
  // Opens the control device and makes an event on `fd`.
  bool ControlDeviceAndEvent(int fd, unsigned long long* file, unsigned long long* event) {
    const std::u16string path = u"\\??\\CSSerialProxy";
    std::vector<unsigned char> open;
    Put(&open, 2, 1);
    Put(&open, 1, 8);
    Put(&open, 0xC0000000, 4);
    Put(&open, path.size(), 4);
    for (char16_t c : path) Put(&open, c, 2);
    std::vector<unsigned char> create;
    Put(&create, 8, 1);
    Put(&create, 2, 8);
    Put(&create, 0, 1);
    Put(&create, 0, 1);
    return Ask(fd, open, kOpened, file) == 0 && Ask(fd, create, kEventCreated, event) == 0;
  }
  // Closes the clients of the flood; the host then serves their user again.
  void EndTheFlood() {
    for (int fd : clients_) close(fd);
    clients_.clear();
    EXPECT_TRUE(WaitFor([&] { return ToolLists("65534"); }, 30000)) << ReadText(Log());
    EXPECT_TRUE(ToolLists("", kAnswerSeconds));
  }
};

// 64 connections of one user send name list requests and read no reply: the
// host holds 32 MiB of that user's replies, then reads no more of its
// requests (and says so once), while an administrator is answered at once;
// once those clients go, the user is served again and the memory goes back.
TEST_F(HostFloods, RepliesNobodyReadsHoldTheUsersBudgetOnly) {
  constexpr int kClients = 64;
  ASSERT_TRUE(ToolLists(""));
  ASSERT_TRUE(ToolLists("65534"));
  const long before = ResidentKiB(host_->Pid());
  std::vector<unsigned char> lists;  // sent a part at a time, so that every connection takes its share
  for (int i = 0; i < 256; ++i) {
    Put(&lists, 9, 4);
    Put(&lists, 7, 1);
    Put(&lists, static_cast<unsigned long long>(i), 8);
  }
  std::vector<int> fds;
  std::vector<size_t> at;  // where each connection is in the batch it repeats
  for (int i = 0; i < kClients; ++i) {
    int fd = Greeted();
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    at.push_back(0);
  }
  const std::string held = "its requests wait until replies are read";
  long most = 0;
  auto flood = [&] {
    for (size_t i = 0; i < fds.size(); ++i) {
      ssize_t sent = send(fds[i], lists.data() + at[i], lists.size() - at[i], MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) at[i] = (at[i] + static_cast<size_t>(sent)) % lists.size();
    }
    most = std::max(most, ResidentKiB(host_->Pid()) - before);
    return ReadText(Log()).find(held) != std::string::npos;
  };
  ASSERT_TRUE(WaitFor(flood, 60000)) << ReadText(Log());
  for (int round = 0; round < 20; ++round) flood();  // the host holds its requests from here
  EXPECT_TRUE(ToolLists("", kAnswerSeconds));
  EXPECT_EQ(Count(ReadText(Log()), held), 1u) << ReadText(Log());
  if (kResidentSizesMeanSomething) {
    EXPECT_LT(most, 48 << 10) << most << " KiB held for " << kClients << " connections' replies";
  }
  EndTheFlood();
  if (!kResidentSizesMeanSomething) return;
  long after = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        ToolLists("");
        after = ResidentKiB(host_->Pid());
        return after - before < 4 << 10;
      },
      30000))
      << "resident " << before << " KiB before, " << after << " KiB after";
}

// With few descriptors left to the host, one user's status clients (each a
// memory file) and connections are refused past those kept for the host
// and its administrators, with one log line; an administrator is answered
// at once all the while, and the user again once its clients have gone.
TEST_F(HostFloods, OneUsersObjectsAndConnectionsLeaveTheHostsDescriptors) {
  constexpr long kKept = 128, kLeft = 8;
  constexpr unsigned long kInsufficientResources = 0xC000009A;
  ASSERT_TRUE(ToolLists(""));
  ASSERT_TRUE(WaitForNoClient());
  ASSERT_TRUE(SetDescriptorLimit(host_->Pid(), static_cast<rlim_t>(Descriptors(host_->Pid()) + kKept + kLeft)));
  int fd = Greeted();
  ASSERT_GE(fd, 0);
  unsigned long long file = 0, event = 0;
  ASSERT_TRUE(ControlDeviceAndEvent(fd, &file, &event));
  int made = 0;
  long status = 0;
  for (unsigned long long tag = 10; made < 64; ++tag) {
    // A handle follows at most 16 status blocks: a new handle for each 16.
    if (made > 0 && made % 16 == 0 && !ControlDeviceAndEvent(fd, &file, &event)) break;
    status = ActivityOpen(fd, tag, file, event);
    if (status != 0) break;
    ++made;
  }
  // Blocks side by side share a memory file: fewer files than blocks.
  EXPECT_EQ(static_cast<unsigned long>(status), kInsufficientResources);
  EXPECT_LT(made, 64);
  const std::string kept = "are kept for the host and its administrators";
  EXPECT_TRUE(WaitFor([&] { return ReadText(Log()).find(kept) != std::string::npos; })) << ReadText(Log());
  EXPECT_TRUE(ToolLists("", kAnswerSeconds));
  // More connections of the user are closed at once.
  std::vector<int> more;
  for (int i = 0; i < 16; ++i) {
    int c = ConnectAs(65534);
    ASSERT_GE(c, 0);
    more.push_back(c);
  }
  EXPECT_TRUE(WaitFor([&] {
    int closed = 0;
    for (int c : more) closed += ClosedByHost(c);
    return closed == 16;
  }));
  EXPECT_EQ(Count(ReadText(Log()), kept), 1u) << ReadText(Log());
  EXPECT_TRUE(ToolLists("", kAnswerSeconds));
  EndTheFlood();
}

// With no descriptor left for a client at all (its limit set below what it
// holds), the host turns every client waiting to be accepted away at once
// and says so once; it goes on accepting, and serves every user once it has
// descriptors again.
TEST_F(HostFloods, AnAcceptorWithoutDescriptorsTurnsClientsAwayAndGoesOn) {
  // Under the sanitizers a thread started while no descriptor is free fails
  // (the log's writer starts one for the line), and their runtime stops the
  // host there.
  if (!kResidentSizesMeanSomething) GTEST_SKIP() << "starting a thread without descriptors fails under the sanitizers";
  constexpr int kClients = 40;
  ASSERT_TRUE(ToolLists(""));
  rlimit original{};
  ASSERT_EQ(prlimit(host_->Pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  // The tool's connection may still be on its way out: the limit is set
  // below what the host holds without it.
  ASSERT_TRUE(WaitForNoClient());
  // The limit goes at the lowest descriptor number the host does not use,
  // read while none of its threads holds one for a moment: a descriptor
  // freed below the limit later would let a client in.
  std::map<int, std::string> before;
  ASSERT_TRUE(WaitFor([&] { return Quiescent(host_->Pid(), &before); })) << Listed(before);
  ASSERT_TRUE(SetDescriptorLimit(host_->Pid(), static_cast<rlim_t>(LowestFree(before))));
  for (int i = 0; i < kClients; ++i) ASSERT_GE(Connect(), 0) << i;
  auto closed = [&] {
    int n = 0;
    for (int c : clients_) n += ClosedByHost(c);
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return closed() == kClients; })) << closed() << "\nbefore:\n" << Listed(before) << "now:\n" << Listed(DescriptorTable(host_->Pid()));
  const std::string away = "cannot accept clients (Too many open files); they are turned away";
  EXPECT_TRUE(WaitFor([&] { return ReadText(Log()).find(away) != std::string::npos; })) << ReadText(Log());
  EXPECT_FALSE(ToolLists(""));  // turned away too
  EXPECT_EQ(Count(ReadText(Log()), away), 1u) << ReadText(Log());
  for (int c : clients_) close(c);
  clients_.clear();
  ASSERT_TRUE(SetDescriptorLimit(host_->Pid(), original.rlim_cur));
  EXPECT_TRUE(WaitFor([&] { return ToolLists("", kAnswerSeconds); })) << ReadText(Log());
  EXPECT_TRUE(ToolLists("65534"));
}

// The host's COM1 dials a server of the test's that accepts and never
// closes; its clients' connections are root's and user 65534's.
class SilentPeers : public HostFloods {
 protected:
  std::string RegistryText() const override {
    return "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial\\Devices\\CSSerial\\0]\n"
           "\"NTName\"=\"\\\\Device\\\\CSSerial0\"\n"
           "\"LinkName\"=\"COM1\"\n\n"
           "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports\\COM1]\n"
           "\"ServerAddress\"=\"" + Dial() + "\"\n"
           "\"PortCloseDelay\"=dword:00000000\n"
           "\"InboundEnabled\"=dword:00000000\n";
  }
  std::string Dial() const { return "127.0.0.1[" + std::to_string(server_.Port()) + "]"; }

  // Opens `path` ("\??\COM1") on `fd`: its status, the file in *file.
  static long Open(int fd, const std::u16string& path, unsigned long long tag, unsigned long long* file) {
    std::vector<unsigned char> open;
    Put(&open, 2, 1);
    Put(&open, tag, 8);
    Put(&open, 0xC0000000, 4);
    Put(&open, path.size(), 4);
    for (char16_t c : path) Put(&open, c, 2);
    return Ask(fd, open, kOpened, file);
  }
  static bool CloseFile(int fd, unsigned long long file) {
    std::vector<unsigned char> body;
    Put(&body, 6, 1);
    Put(&body, file, 8);
    std::vector<unsigned char> frame = Framed(body);
    return SendAll(fd, frame.data(), frame.size());
  }
  // Starts an auto-configuration session on the control device's `file`
  // towards the silent server: its status.
  long StartSession(int fd, unsigned long long file, unsigned long long tag) const {
    constexpr unsigned kRecord = 488, kDialAt = 226;
    std::vector<unsigned char> record(kRecord, 0);
    record[0] = kRecord & 0xFF;
    record[1] = kRecord >> 8;
    const std::string dial = Dial();
    std::memcpy(record.data() + kDialAt, dial.data(), dial.size());
    std::vector<unsigned char> body;
    Put(&body, 4, 1);
    Put(&body, file, 8);
    Put(&body, tag, 8);
    Put(&body, 14, 1);        // IRP_MJ_DEVICE_CONTROL
    Put(&body, 0x222004, 4);  // the sessions' request
    Put(&body, 0, 4);
    Put(&body, kRecord, 4);  // output
    Put(&body, kRecord, 4);  // input: the start record
    body.insert(body.end(), record.begin(), record.end());
    return Ask(fd, body, kCompleted);
  }

  SilentServer server_;
};

// One user of no group runs rounds of auto-configuration sessions over one
// connection against its own server, which accepts and never closes: two
// handles, four sessions on each once their connections are up, the
// handles closed; again and again. With the host's limit at 1024
// descriptors, each session's connection goes within its close's time-out,
// a stopped session counts against the user's cap until then, and the host
// stays below its limit less the descriptors it keeps; root's list and
// status answer within a second all the while. Rounds go on until stopped
// sessions had to end to make room (three times the cap started).
TEST_F(SilentPeers, SessionsAgainstAServerThatNeverClosesLeaveTheHostsDescriptors) {
  constexpr long kLimit = 1024, kKept = 128;
  constexpr int kPerUser = 8, kStarts = 3 * kPerUser;
  ASSERT_TRUE(ToolLists(""));
  ASSERT_TRUE(WaitForNoClient());
  ASSERT_TRUE(SetDescriptorLimit(host_->Pid(), kLimit));
  int fd = Greeted();
  ASSERT_GE(fd, 0);
  int started = 0, most = 0;
  unsigned long long tag = 100;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (started < kStarts && std::chrono::steady_clock::now() < deadline) {
    unsigned long long files[2] = {};
    for (unsigned long long& file : files) ASSERT_EQ(Open(fd, u"\\??\\CSSerialProxy", tag++, &file), 0);
    const int accepted = server_.Accepted();
    int now = 0;
    for (int i = 0; i < kPerUser; ++i) {
      const long status = StartSession(fd, files[i / 4], tag++);
      if (status == 0) {
        ++now;
      } else {
        ASSERT_EQ(static_cast<unsigned long>(status), kQuotaExceeded) << ReadText(Log());
      }
    }
    started += now;
    // The sessions connect before the handles go, so that each has a
    // connection to close.
    EXPECT_TRUE(WaitFor([&] { return server_.Accepted() >= accepted + now; })) << ReadText(Log());
    for (unsigned long long file : files) ASSERT_TRUE(CloseFile(fd, file));
    most = std::max(most, Descriptors(host_->Pid()));
    EXPECT_TRUE(ToolLists("", kAnswerSeconds));
    EXPECT_TRUE(ToolShowsStatus(kAnswerSeconds));
  }
  EXPECT_GE(started, kStarts);
  EXPECT_LT(most, kLimit - kKept);
  // Once the rounds stop, every session's connection goes.
  EXPECT_TRUE(WaitFor([&] { return HeldTcpSockets(host_->Pid()) == 0; }, 60000)) << HeldTcpSockets(host_->Pid());
}

// A port whose server takes our close and never closes its side connects
// 50 times (opened and closed without a close delay): every connection
// goes within its close's time-out, and the host holds no more descriptors
// than after the first.
TEST_F(SilentPeers, APortWhoseServerNeverClosesReconnectsWithoutHoldingDescriptors) {
  int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Hello(fd));
  unsigned long long tag = 1;
  // Each open connects, and each close ends that connection before the next
  // open (which would otherwise take the connection on).
  auto connectOnce = [&] {
    const int accepted = server_.Accepted();
    unsigned long long file = 0;
    if (Open(fd, u"\\??\\COM1", tag++, &file) != 0) return false;
    const bool connected = WaitFor([&] { return server_.Accepted() == accepted + 1; });
    return CloseFile(fd, file) && connected && WaitFor([&] { return server_.LatestClosed(); });
  };
  ASSERT_TRUE(connectOnce()) << ReadText(Log());
  // The host's sockets, whatever the server makes of their ends.
  auto allGone = [&] { return HeldTcpSockets(host_->Pid()) == 0; };
  ASSERT_TRUE(WaitFor(allGone, 60000));
  const int before = Descriptors(host_->Pid());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(connectOnce()) << i << ReadText(Log());
  EXPECT_TRUE(WaitFor(allGone, 60000)) << HeldTcpSockets(host_->Pid());
  EXPECT_LE(Descriptors(host_->Pid()), before);
}

// Past the descriptors kept for the host and its administrators, a user's
// requests that would make the host open sockets (here sessions'
// connections) fail with their own status, with one log line for the
// shortage; root is served, and root's open of the port connects.
TEST_F(SilentPeers, RequestsThatWouldOpenSocketsArePastTheKeptDescriptorsRefused) {
  constexpr long kKept = 128;
  constexpr unsigned long kTooManyOpenedFiles = 0xC000011F;
  ASSERT_TRUE(ToolLists(""));
  ASSERT_TRUE(WaitForNoClient());
  int fd = Greeted();
  ASSERT_GE(fd, 0);
  unsigned long long control = 0, port = 0;
  ASSERT_EQ(Open(fd, u"\\??\\CSSerialProxy", 1, &control), 0);
  // No descriptor to spare for users from here on.
  ASSERT_TRUE(SetDescriptorLimit(host_->Pid(), static_cast<rlim_t>(Descriptors(host_->Pid()) + kKept)));
  EXPECT_EQ(static_cast<unsigned long>(StartSession(fd, control, 2)), kTooManyOpenedFiles);
  EXPECT_EQ(static_cast<unsigned long>(StartSession(fd, control, 4)), kTooManyOpenedFiles);
  const std::string said = "an auto-configuration session refused: ";
  EXPECT_TRUE(WaitFor([&] { return ReadText(Log()).find(said) != std::string::npos; })) << ReadText(Log());
  EXPECT_EQ(Count(ReadText(Log()), "are kept for the host and its administrators"), 1u) << ReadText(Log());
  EXPECT_EQ(server_.Accepted(), 0);
  EXPECT_TRUE(ToolLists("", kAnswerSeconds));
  int root = Connect();
  ASSERT_TRUE(Hello(root));
  EXPECT_EQ(Open(root, u"\\??\\COM1", 5, &port), 0);
  EXPECT_TRUE(WaitFor([&] { return server_.Accepted() == 1; }));
}

}  // namespace

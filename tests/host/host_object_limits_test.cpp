// What one client may make the host hold through the control device: status
// clients and trace readers flooded by one user are refused past their
// limits, with the reason logged, while root is served at once; a trace
// opened twice on one handle leaves nothing behind for the next user. The
// host runs as its own process (in a network namespace of this program's
// own, so that the embedded default's fixed inbound port is free) and raw
// clients of other users connect to its socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/connect_as.h"
#include "tests/support/network_namespace.h"
#include "tests/support/wait.h"

namespace {

testsupport::OwnNetworkNamespace gNamespace;

using testsupport::ChildProcess;
using testsupport::WaitFor;

constexpr unsigned long kQuotaExceeded = 0xC0000044;
constexpr unsigned char kOpened = 64, kCompleted = 65, kEventCreated = 69;
constexpr unsigned long kTraceOpen = 0x222080, kActivityOpen = 0x222088, kConnectionInfoOpen = 0x22208C;
constexpr unsigned kAdministratorGroup = 4242;

// How long root's `list` may take while another user floods the host: a
// second, where a sanitizer does not slow every program down.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kAnswerMs = 5000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr long kAnswerMs = 5000;
#else
constexpr long kAnswerMs = 1000;
#endif
#else
constexpr long kAnswerMs = 1000;
#endif

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A frame of the device socket: little-endian fields after a length.
class Frame {
 public:
  Frame& Put(unsigned long long v, int bytes) {
    for (int i = 0; i < bytes; ++i) body_.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
  Frame& Text(const std::u16string& s) {
    Put(s.size(), 4);
    for (char16_t c : s) Put(c, 2);
    return *this;
  }
  void AppendTo(std::vector<unsigned char>* out) const {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(body_.size() >> (8 * i)));
    out->insert(out->end(), body_.begin(), body_.end());
  }

 private:
  std::vector<unsigned char> body_;
};

unsigned long long Get(const std::vector<unsigned char>& body, size_t at, int bytes) {
  unsigned long long v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | body.at(at + static_cast<size_t>(i));
  return v;
}

bool SendAll(int fd, const std::vector<unsigned char>& data) {
  const unsigned char* at = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t sent = send(fd, at, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// The next frame's body of that kind from the host, skipping others (and
// the descriptors of mapped blocks); empty when none came in time.
std::vector<unsigned char> Receive(int fd, unsigned char kind) {
  auto read = [&](unsigned char* to, size_t n) {
    for (size_t got = 0; got < n;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, testsupport::kGenerousWaitMs) != 1) return false;
      ssize_t r = recv(fd, to + got, n - got, MSG_CMSG_CLOEXEC);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  for (;;) {
    unsigned char head[4];
    if (!read(head, 4)) return {};
    std::vector<unsigned char> body(head[0] | head[1] << 8 | head[2] << 16 | static_cast<size_t>(head[3]) << 24);
    if (body.empty() || !read(body.data(), body.size())) return {};
    if (body[0] == kind) return body;
  }
}

// A raw client of the device socket: the greeting (with room for the
// blocks the host maps), then opens, events and requests by number.
class RawClient {
 public:
  explicit RawClient(int fd) : fd_(fd) {
    std::vector<unsigned char> out;
    Frame().Put(1, 1).Put(0x10000000, 8).Put(64u << 20, 8).AppendTo(&out);
    ok_ = fd_ >= 0 && SendAll(fd_, out);
  }
  bool ok() const { return ok_; }
  // The ids of `n` new handles of the control device (0 for a refused one).
  std::vector<unsigned long long> OpenControl(int n) {
    std::vector<unsigned char> out;
    for (int i = 0; i < n; ++i)
      Frame().Put(2, 1).Put(++tag_, 8).Put(0xC0000000, 4).Text(u"\\??\\CSSerialProxy").AppendTo(&out);
    std::vector<unsigned long long> files;
    if (!SendAll(fd_, out)) return files;
    for (int i = 0; i < n; ++i) {
      std::vector<unsigned char> reply = Receive(fd_, kOpened);
      if (reply.empty()) break;
      files.push_back(Get(reply, 9, 4) == 0 ? Get(reply, 13, 8) : 0);
    }
    return files;
  }
  void Close(unsigned long long file) {
    std::vector<unsigned char> out;
    Frame().Put(6, 1).Put(file, 8).AppendTo(&out);
    SendAll(fd_, out);
  }
  unsigned long long Event() {
    std::vector<unsigned char> out;
    Frame().Put(8, 1).Put(++tag_, 8).Put(1, 1).Put(0, 1).AppendTo(&out);
    if (!SendAll(fd_, out)) return 0;
    std::vector<unsigned char> reply = Receive(fd_, kEventCreated);
    return reply.empty() || Get(reply, 9, 4) != 0 ? 0 : Get(reply, 13, 8);
  }
  // Queues a device control request of 24 input and output bytes: the
  // status client's event handle, or a trace's capacity.
  void Queue(std::vector<unsigned char>* out, unsigned long long file, unsigned long code, unsigned long long first) {
    Frame f;
    f.Put(4, 1).Put(file, 8).Put(++tag_, 8).Put(14, 1).Put(code, 4).Put(0, 4).Put(24, 4);
    f.Put(24, 4).Put(first, 8).Put(0, 8).Put(0, 8);
    f.AppendTo(out);
  }
  // The statuses of the next n completions.
  std::vector<unsigned long> Statuses(size_t n) {
    std::vector<unsigned long> statuses;
    for (size_t i = 0; i < n; ++i) {
      std::vector<unsigned char> reply = Receive(fd_, kCompleted);
      if (reply.empty()) break;
      statuses.push_back(static_cast<unsigned long>(Get(reply, 9, 4)));
    }
    return statuses;
  }
  unsigned long Request(unsigned long long file, unsigned long code, unsigned long long first) {
    std::vector<unsigned char> out;
    Queue(&out, file, code, first);
    if (!SendAll(fd_, out)) return ~0ul;
    std::vector<unsigned long> s = Statuses(1);
    return s.empty() ? ~0ul : s[0];
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool ok_ = false;
  unsigned long long tag_ = 0;
};

// The embedded default's host whose administrators are root and the group
// 4242, with its log in a file and its socket in a folder every user may
// enter.
class HostObjectLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::InOwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    if (getuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
    char dir[] = "/tmp/host_object_limits_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    chmod(dir, 0755);
    host_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c",
        std::string("exec ") + COMSTRAND_HOST + " --socket " + Socket() + " --pty-dir " + dir_ + "/ports" +
            " --admin-group " + std::to_string(kAdministratorGroup) + " 2>" + Log()});
    ASSERT_TRUE(testsupport::WaitForPath(Socket()));
  }
  void TearDown() override {
    for (int fd : clients_) close(fd);
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << ReadText(Log());
      EXPECT_EQ(ReadText(Log()).find("BUG CHECK"), std::string::npos) << ReadText(Log());
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::string Socket() const { return dir_ + "/host.sock"; }
  std::string Log() const { return dir_ + "/host.log"; }

  // A connection made by a process of user `uid` and group `uid` (the host
  // knows a client by the credentials it connected with), kept until the
  // test ends.
  int ConnectAs(uid_t uid) {
    int fd = testsupport::ConnectAs(Socket(), uid);
    if (fd >= 0) clients_.push_back(fd);
    return fd;
  }
  void Disconnect(int fd) {
    close(fd);
    std::erase(clients_, fd);
  }
  // Whether root's comstrand-tool lists the host's COM1, and how long it took.
  bool RootLists(long* ms) {
    const auto start = std::chrono::steady_clock::now();
    std::string out;
    if (FILE* f = popen((std::string(COMSTRAND_TOOL) + " --socket " + Socket() + " list 2>&1").c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, f)) out += buffer;
      pclose(f);
    }
    *ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return out.find("COM1") != std::string::npos;
  }
  void ExpectRootListsAtOnce(const char* when) {
    long ms = 0;
    EXPECT_TRUE(RootLists(&ms)) << when;
    EXPECT_LT(ms, kAnswerMs) << when;
  }

  std::string dir_;
  std::unique_ptr<ChildProcess> host_;
  std::vector<int> clients_;
};

// A user of no group floods one connection with status client opens over
// five handles: 16 are made on each handle and 64 in all, every other is
// refused with STATUS_QUOTA_EXCEEDED and logged; root's `list` answers at
// once during and after, and once the connection is gone, the user is
// served again.
TEST_F(HostObjectLimits, OneUsersFloodOfStatusClientsIsRefusedPastItsLimits) {
  constexpr int kHandles = 5, kPerHandle = 400;
  RawClient nobody(ConnectAs(65534));
  ASSERT_TRUE(nobody.ok());
  const unsigned long long event = nobody.Event();
  ASSERT_NE(event, 0u);
  std::vector<unsigned long long> files = nobody.OpenControl(kHandles);
  ASSERT_EQ(files.size(), static_cast<size_t>(kHandles));
  std::vector<unsigned char> flood;
  for (unsigned long long file : files) {
    ASSERT_NE(file, 0u);
    for (int i = 0; i < kPerHandle; ++i) nobody.Queue(&flood, file, i % 2 ? kConnectionInfoOpen : kActivityOpen, event);
  }
  ASSERT_TRUE(SendAll(nobody.fd(), flood));
  ExpectRootListsAtOnce("during the flood");
  std::vector<unsigned long> statuses = nobody.Statuses(kHandles * kPerHandle);
  ASSERT_EQ(statuses.size(), static_cast<size_t>(kHandles * kPerHandle));
  size_t made = 0, refused = 0;
  for (unsigned long s : statuses) (s == 0 ? made : s == kQuotaExceeded ? refused : made)++;
  EXPECT_EQ(made, 64u);
  EXPECT_EQ(refused, statuses.size() - 64);
  ExpectRootListsAtOnce("after the flood");
  const std::string log = ReadText(Log());
  EXPECT_GE(Count(log, "status client refused: "), 1u) << log;
  EXPECT_NE(log.find("holds 16 on one handle, the most per handle"), std::string::npos) << log;
  EXPECT_NE(log.find("holds 64, the most one user may"), std::string::npos) << log;
  // Another connection of the same user finds the user's places taken,
  // until the flooding one is gone.
  RawClient again(ConnectAs(65534));
  ASSERT_TRUE(again.ok());
  const unsigned long long againEvent = again.Event();
  std::vector<unsigned long long> file = again.OpenControl(1);
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(again.Request(file[0], kActivityOpen, againEvent), kQuotaExceeded);
  Disconnect(nobody.fd());
  EXPECT_TRUE(WaitFor([&] { return again.Request(file[0], kActivityOpen, againEvent) == 0; }));
  ExpectRootListsAtOnce("after the user's clients went");
}

// A client of the administrator group opens the trace twice on each of five
// handles: one trace per handle and four for the user are made, the rest
// refused and logged; closing them leaves nothing behind, and another
// user's opens and closes of the control device find the host running.
TEST_F(HostObjectLimits, TracesAreOnePerHandleAndAFewPerUserAndLeaveNothingBehind) {
  constexpr int kHandles = 5;
  RawClient admin(ConnectAs(kAdministratorGroup));
  ASSERT_TRUE(admin.ok());
  std::vector<unsigned long long> files = admin.OpenControl(kHandles);
  ASSERT_EQ(files.size(), static_cast<size_t>(kHandles));
  std::vector<unsigned char> opens;
  for (unsigned long long file : files) {
    ASSERT_NE(file, 0u);
    admin.Queue(&opens, file, kTraceOpen, 4096);
    admin.Queue(&opens, file, kTraceOpen, 4096);
  }
  ASSERT_TRUE(SendAll(admin.fd(), opens));
  ExpectRootListsAtOnce("while the traces are open");
  std::vector<unsigned long> statuses = admin.Statuses(2 * kHandles);
  ASSERT_EQ(statuses.size(), static_cast<size_t>(2 * kHandles));
  for (int i = 0; i < kHandles; ++i) {
    EXPECT_EQ(statuses[static_cast<size_t>(2 * i)], i < 4 ? 0 : kQuotaExceeded) << "first on handle " << i;
    EXPECT_EQ(statuses[static_cast<size_t>(2 * i + 1)], kQuotaExceeded) << "second on handle " << i;
  }
  for (unsigned long long file : files) admin.Close(file);
  const std::string log = ReadText(Log());
  EXPECT_NE(log.find("trace reader refused: "), std::string::npos) << log;
  EXPECT_NE(log.find("holds 1 on one handle, the most per handle"), std::string::npos) << log;
  EXPECT_NE(log.find("holds 4, the most one user may"), std::string::npos) << log;
  // Another user's opens and closes may get the freed file objects.
  RawClient nobody(ConnectAs(65534));
  ASSERT_TRUE(nobody.ok());
  for (int round = 0; round < 4; ++round)
    for (unsigned long long file : nobody.OpenControl(kHandles)) {
      ASSERT_NE(file, 0u);
      nobody.Close(file);
    }
  Disconnect(admin.fd());
  ExpectRootListsAtOnce("after the traces were closed");
  EXPECT_EQ(ReadText(Log()).find("left behind by the driver"), std::string::npos) << ReadText(Log());
}

// The sequence that once planted a crash: an administrator's trace opened
// twice on one handle, the handle closed, then another user's open and
// close of the control device. The host keeps running.
TEST_F(HostObjectLimits, ATraceOpenedTwiceThenClosedLeavesTheHostRunningForTheNextUser) {
  RawClient admin(ConnectAs(kAdministratorGroup));
  ASSERT_TRUE(admin.ok());
  std::vector<unsigned long long> file = admin.OpenControl(1);
  ASSERT_EQ(file.size(), 1u);
  ASSERT_EQ(admin.Request(file[0], kTraceOpen, 4096), 0u);
  EXPECT_EQ(admin.Request(file[0], kTraceOpen, 4096), kQuotaExceeded);
  admin.Close(file[0]);
  Disconnect(admin.fd());
  RawClient nobody(ConnectAs(65534));
  ASSERT_TRUE(nobody.ok());
  std::vector<unsigned long long> other = nobody.OpenControl(1);
  ASSERT_EQ(other.size(), 1u);
  ASSERT_NE(other[0], 0u);
  nobody.Close(other[0]);
  ExpectRootListsAtOnce("after the other user's close");
  // TearDown finds the host still running: it stops it and sees it end well.
}

}  // namespace

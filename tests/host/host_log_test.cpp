// The host's log: the writer alone on the manual clock (escaping, a line
// again within its window counted and summed up when the window ends or
// the log stops, a client's lines collapsed by user and kind, the room each
// user has), then the host as its own process: a refused open names the
// client that holds the port, a program's name stays on its line and
// cannot turn it around, refusals of one client and of 2,000 processes of
// one user come to a few lines and a count, and a session refused by the
// per-user cap names its user by name.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host/host_log.h"
#include "platform/io/process.h"
#include "platform/io/user.h"
#include "platform/io/wire.h"
#include "platform/ke/clock.h"
#include "tests/host/tool_host.h"
#include "tests/support/child_process.h"
#include "tests/support/connect_as.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace {

using hostlog::Stream;
using testsupport::PeerProcess;
using testsupport::WaitFor;
using tooltest::Contains;
using tooltest::ToolHost;

// Users of the writer's tests: nobody, another with a name, and numbers no
// user has (named by their number).
constexpr ULONG kNobody = 65534;
const ULONG kOther = getuid() == kNobody ? 0 : getuid();
constexpr ULONG kFirstUnnamed = 3000000000u;

TEST(LogEscape, ControlAndFormatCharactersAndBytesThatAreNotUtf8AreEscapedAndTheRestKept) {
  struct {
    std::string in, out;
  } cases[] = {
      {"COM3: Connected to 127.0.0.1:7000", "COM3: Connected to 127.0.0.1:7000"},
      {"source=\\Device\\CSSerial0 path \\\\.\\COM3", "source=\\Device\\CSSerial0 path \\\\.\\COM3"},
      {"prog\ncomstrand-host: COM1: Connected to 6.6.6.6:23", "prog\\ncomstrand-host: COM1: Connected to 6.6.6.6:23"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x07\x7f", "\\x1B[2J\\x07\\x7F"},
      {"gr\xc3\xbc\xc3\x9f"
       "e \xe2\x9c\x93 \xf0\x9f\x94\x8c",
       "gr\xc3\xbc\xc3\x9f"
       "e \xe2\x9c\x93 \xf0\x9f\x94\x8c"},
      {"\xc2\x9b"
       "31m",
       "\\xC2\\x9B31m"},                             // C1 control sequence introducer
      {"\xff\xfe", "\\xFF\\xFE"},                    // never UTF-8
      {"end\xc3", "end\\xC3"},                       // cut short
      {"\xc0\xaf", "\\xC0\\xAF"},                    // overlong
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xe2\x9c", "\\xE2\\x9C"},
      // Characters that show nothing or turn the rest of the line around.
      {"ok\u202E\u200Bgol", "ok\\u{202E}\\u{200B}gol"},
      {"\uFEFFa\u2066b\u2069c\u00ADd", "\\u{FEFF}a\\u{2066}b\\u{2069}c\\u{00AD}d"},
      {"x\u2028y\U000E0041z", "x\\u{2028}y\\u{E0041}z"},
      {"\u200A\u2010\u2030", "\u200A\u2010\u2030"},  // neighbours that show
  };
  for (const auto& c : cases) EXPECT_EQ(hostlog::Escape(c.in), c.out) << c.in;
}

// A writer whose lines the test reads, on the manual clock.
class LogWriter : public ::testing::Test {
 protected:
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  bool WaitLines(size_t n) {
    return WaitFor([&] { return Lines().size() >= n; });
  }
  void Repeat(Stream stream, const std::string& text, int times) {
    for (int i = 0; i < times; ++i) writer_.WriteCollapsed(stream, text);
  }
  // A refused open of `port` by process `pid` of `user`, as a client makes
  // it come.
  void Refused(ULONG user, int pid, const std::string& port = "COM1", bool administrator = false) {
    writer_.WriteFor(Stream::kHost, user, administrator, "refused open of " + port,
                     port + ": open by client " + std::to_string(pid) + " (prog" + std::to_string(pid) + ") refused");
  }
  // Ends every window now open.
  void EndWindows() { platform::clock::Advance(10000); }

  platform::clock::ManualScope manual_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  hostlog::Writer writer_{[this](Stream stream, const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back((stream == Stream::kEventLog ? "event: " : "") + line);
  }};
};

TEST_F(LogWriter, ALineAgainWithinItsWindowIsCountedAndTheCountIsWrittenWhenTheWindowEnds) {
  const std::string refusal = "COM3: open by client 7 (prog\n) refused";
  writer_.WriteCollapsed(Stream::kHost, refusal);
  Repeat(Stream::kHost, refusal, 996);
  writer_.WriteCollapsed(Stream::kEventLog, refusal);  // another stream: its own window
  writer_.Write(Stream::kHost, "COM4: Connected to 127.0.0.1:7000");
  platform::clock::Advance(5000);
  Repeat(Stream::kHost, refusal, 1);
  writer_.WriteCollapsed(Stream::kHost, "COM5: open by client 8 (other) refused");
  platform::clock::Advance(4999);
  Repeat(Stream::kHost, refusal, 1);  // the window's last moment
  Repeat(Stream::kEventLog, refusal, 2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"COM3: open by client 7 (prog\\n) refused",
                                               "event: COM3: open by client 7 (prog\\n) refused",
                                               "COM4: Connected to 127.0.0.1:7000",
                                               "COM5: open by client 8 (other) refused"}));

  // The windows end with nothing more written: the writer's own timer
  // writes the counts.
  platform::clock::Advance(1);
  ASSERT_TRUE(WaitLines(6)) << ::testing::PrintToString(Lines());
  std::vector<std::string> lines = Lines();
  EXPECT_EQ(lines[4], "COM3: open by client 7 (prog\\n) refused ... and 998 more like it in 10 s");
  EXPECT_EQ(lines[5], "event: COM3: open by client 7 (prog\\n) refused ... and 2 more like it in 10 s");

  // Once its window has ended, the line is written again and opens another.
  writer_.WriteCollapsed(Stream::kHost, refusal);
  EXPECT_EQ(Lines().size(), 7u);
  EXPECT_EQ(Lines().back(), "COM3: open by client 7 (prog\\n) refused");
  // The other line's window (opened at 5 s) ends at 15 s, with no count:
  // nothing came again.
  platform::clock::Advance(5000);
  writer_.Write(Stream::kHost, "marker");
  EXPECT_EQ(Lines().back(), "marker");
  EXPECT_EQ(Lines().size(), 8u);
}

TEST_F(LogWriter, WhatIsCountedIsWrittenAtStopAndLinesAfterItAsTheyCome) {
  Repeat(Stream::kHost, "session refused", 3);
  writer_.Stop();
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"session refused", "session refused ... and 2 more like it in 10 s"}));
  Repeat(Stream::kHost, "session refused", 2);
  EXPECT_EQ(Lines().size(), 4u);
}

TEST_F(LogWriter, AClientsLinesAreCollapsedByUserAndKindWhateverTheirText) {
  for (int pid = 1000; pid < 3000; ++pid) Refused(kNobody, pid);
  Refused(kNobody, 7, "COM2");  // another kind
  Refused(kOther, 8);           // another user
  Refused(kOther, 9);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"COM1: open by client 1000 (prog1000) refused",
                                               "COM2: open by client 7 (prog7) refused",
                                               "COM1: open by client 8 (prog8) refused"}));
  EndWindows();
  ASSERT_TRUE(WaitLines(5)) << ::testing::PrintToString(Lines());
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(lines[3],
            "COM1: open by client 1000 (prog1000) refused ... and 1999 more like it from user nobody in 10 s");
  EXPECT_EQ(lines[4], "COM1: open by client 8 (prog8) refused ... and 1 more like it from user " +
                          platform::io::UserNameOf(kOther) + " in 10 s");
  // A new window, written in full again.
  Refused(kNobody, 3001);
  EXPECT_EQ(Lines().back(), "COM1: open by client 3001 (prog3001) refused");
}

TEST_F(LogWriter, AUserHasWindowsForAFewKindsAndTheRestIsCountedForTheUser) {
  const int kinds = static_cast<int>(hostlog::kKindsPerUser) + 6;
  for (int round = 0; round < 100; ++round)
    for (int port = 1; port <= kinds; ++port) Refused(kNobody, 1000 + round, "COM" + std::to_string(port));
  ASSERT_EQ(Lines().size(), hostlog::kKindsPerUser) << ::testing::PrintToString(Lines());
  Refused(kOther, 5, "COM9");  // another user keeps its room
  EXPECT_EQ(Lines().back(), "COM9: open by client 5 (prog5) refused");

  writer_.Stop();
  size_t summaries = 0;
  for (const std::string& line : Lines()) summaries += Contains(line, " more like it from user nobody in 10 s");
  EXPECT_EQ(summaries, hostlog::kKindsPerUser);
  EXPECT_EQ(Lines().back(), "... and 600 more lines of other kinds from user nobody in 10 s");
}

TEST_F(LogWriter, UsersBeyondThoseFollowedAreCountedTogetherWhileRootAdministratorsAndTheHostKeepTheirRoom) {
  for (ULONG i = 0; i < hostlog::kUsersFollowed; ++i) Refused(kFirstUnnamed + i, 10);
  ASSERT_EQ(Lines().size(), hostlog::kUsersFollowed);
  for (ULONG i = 0; i < 50; ++i) Refused(kFirstUnnamed + hostlog::kUsersFollowed + i, 11);
  EXPECT_EQ(Lines().size(), hostlog::kUsersFollowed);

  Refused(0, 12);
  EXPECT_EQ(Lines().back(), "COM1: open by client 12 (prog12) refused");
  Refused(kNobody, 13, "COM1", true);
  EXPECT_EQ(Lines().back(), "COM1: open by client 13 (prog13) refused");
  writer_.WriteCollapsed(Stream::kHost, "COM4: the port's pseudo-terminal is gone");
  EXPECT_EQ(Lines().back(), "COM4: the port's pseudo-terminal is gone");

  EndWindows();
  ASSERT_TRUE(WaitFor([&] { return Contains(Lines().back(), "other users"); })) << ::testing::PrintToString(Lines());
  EXPECT_EQ(Lines().back(), "... and 50 more lines from other users in 10 s");
  // The windows have ended: there is room for another user again.
  Refused(kFirstUnnamed + 1000, 14);
  EXPECT_EQ(Lines().back(), "COM1: open by client 14 (prog14) refused");
}

// ---- the host as its own process ----------------------------------------------

std::string OwnImageName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

std::string OwnUserName() {
  passwd* p = getpwuid(getuid());
  return p ? p->pw_name : std::to_string(getuid());
}

tooltest::PortConfig Dialling(unsigned number) {
  return {number,
          {{"ServerAddress", tooltest::TextValue("127.0.0.1[" + std::to_string(testsupport::FreePort()) + "]")},
           {"TelnetMode", tooltest::DwordValue(0)},
           {"InboundEnabled", tooltest::DwordValue(0)}}};
}

// The test's own client of the host, through the device socket.
class Client {
 public:
  explicit Client(const ToolHost& host) { platform::io::user::UseSocket(host.Socket()); }
  ~Client() {
    for (HANDLE h : handles_) CloseHandle(h);
    platform::io::user::Disconnect();
  }
  bool Open(const std::string& port) {
    HANDLE h = CreateFileA(("\\\\.\\" + port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    handles_.push_back(h);
    return true;
  }

 private:
  std::vector<HANDLE> handles_;
};

// The host's lines until it stopped.
std::vector<std::string> StopAndRead(ToolHost& host) {
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_TRUE(host.WaitOutput("stopped cleanly"));
  return host.Output();
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

TEST(HostLog, ARefusedOpenNamesTheProgramAndUserThatHoldThePort) {
  ToolHost host;
  ASSERT_TRUE(host.Start(tooltest::RegistryText({Dialling(3)})));
  Client holder(host);
  ASSERT_TRUE(holder.Open("COM3"));
  const std::string holds = "the port is open already: client " + std::to_string(getpid()) + " (" + OwnImageName() +
                            ") of user " + OwnUserName() + " holds it";
  auto r = host.Tool("terminal COM3");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.output, "cannot open COM3: access denied: " + holds)) << r.output;
  EXPECT_TRUE(host.WaitOutput("(comstrand-tool) refused: " + holds));
}

// A program whose name carries a whole line of the host's, and one whose
// name turns what follows it around in a viewer: each is named on its line,
// escaped.
TEST(HostLog, AProgramsNameCannotWriteALineOfItsOwnNorTurnItsLineAround) {
  const std::string forged = "comstrand-host: COM1: Connected to 6.6.6.6:23";
  const struct {
    std::string name, named;
  } cases[] = {
      {"comstrand-tool\n" + forged, "comstrand-tool\\n" + forged},
      {"ok\u202E\u200Bgol", "ok\\u{202E}\\u{200B}gol"},
  };
  for (const auto& c : cases) {
    ToolHost host;
    ASSERT_TRUE(host.Start(tooltest::RegistryText({Dialling(3)})));
    Client holder(host);
    ASSERT_TRUE(holder.Open("COM3"));
    const std::string program = host.Dir() + "/" + c.name;
    std::filesystem::copy_file(COMSTRAND_TOOL, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    PeerProcess tool({"/bin/sh", "-c", "exec \"$0\" --socket \"$1\" terminal COM3 2>&1", program, host.Socket()});
    EXPECT_EQ(tool.WaitForExit(), 1);
    ASSERT_TRUE(host.WaitOutput("refused: the port is open already"));

    const std::vector<std::string> lines = StopAndRead(host);
    int refusals = 0;
    for (const std::string& line : lines) {
      EXPECT_NE(line.rfind(forged, 0), 0u) << Joined(lines);
      EXPECT_FALSE(Contains(line, "\u202E")) << line;
      if (Contains(line, "COM3: open by client ")) {
        ++refusals;
        EXPECT_TRUE(Contains(line, "(" + c.named + ") refused")) << line;
      }
    }
    EXPECT_EQ(refusals, 1) << Joined(lines);
  }
}

TEST(HostLog, AThousandRefusedOpensOfOneClientComeToALineAndACount) {
  ToolHost host;
  ASSERT_TRUE(host.Start(tooltest::RegistryText({Dialling(3)})));
  {
    Client client(host);
    ASSERT_TRUE(client.Open("COM3"));
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(client.Open("COM3")) << i;
  }
  // The count of the last window is written at the latest when the host
  // stops; on a slow machine the refusals may span more than one window.
  const std::vector<std::string> lines = StopAndRead(host);
  int written = 0, counted = 0, summaries = 0;
  const std::string lead = "COM3: open by client " + std::to_string(getpid()) + " (" + OwnImageName() + ") refused";
  const std::string more = " ... and ";
  for (const std::string& line : lines) {
    if (!Contains(line, lead)) continue;
    const size_t at = line.find(more);
    if (at == std::string::npos) {
      ++written;
      continue;
    }
    ++summaries;
    const std::string count = line.substr(at + more.size());
    EXPECT_TRUE(Contains(count, " more like it from user " + OwnUserName() + " in 10 s")) << line;
    counted += std::stoi(count);
  }
  EXPECT_EQ(written + counted, 1000) << Joined(lines);
  EXPECT_GE(summaries, 1);
  EXPECT_LE(written, 10) << "one line a window";
}

// A process of user nobody that connects to the host (and is gone); the
// test speaks for it on the connection it made.
class NobodysClient {
 public:
  explicit NobodysClient(const std::string& socket) : fd_(testsupport::ConnectAs(socket, 65534)) {}
  ~NobodysClient() {
    if (fd_ >= 0) close(fd_);
  }
  // The status of an open of `port`; 0 when no answer came (the host
  // refused the connection).
  ULONG Open(const std::string& port) {
    namespace wire = platform::io::wire;
    if (!Send(wire::Writer(wire::kHello).U64(0x10000000).U64(0x100000).Frame())) return 0;
    std::u16string path = u"\\??\\";
    for (char ch : port) path += static_cast<char16_t>(ch);
    if (!Send(wire::Writer(wire::kOpen).U64(1).U32(0xC0000000).Text(path).Frame())) return 0;
    for (;;) {
      std::vector<UCHAR> body = Next();
      if (body.empty()) return 0;
      wire::Reader r(body.data(), body.size());
      if (r.U8() != wire::kOpened) continue;
      r.U64();
      const ULONG status = r.U32();
      return r.ok() ? status : 0;
    }
  }

 private:
  bool Send(const std::vector<UCHAR>& frame) {
    return fd_ >= 0 && send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  bool Read(UCHAR* to, size_t n) {
    for (size_t got = 0; got < n;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, testsupport::kGenerousWaitMs) != 1) return false;
      const ssize_t r = recv(fd_, to + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // The next frame's body; empty when none came.
  std::vector<UCHAR> Next() {
    UCHAR head[4];
    if (!Read(head, 4)) return {};
    const size_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<size_t>(head[3]) << 24;
    std::vector<UCHAR> body(n);
    if (n == 0 || n > (1u << 20) || !Read(body.data(), n)) return {};
    return body;
  }

  int fd_;
};

// Each of 2,000 processes of user nobody is refused an open of COM3 (nobody
// is in no port group). The processes come in parallel batches; however
// long they take, the host writes one line a window of 10 s for them, and
// counts the rest.
TEST(HostLog, TwoThousandProcessesOfOneUserRefusedAnOpenComeToAFewLinesAndACount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr int kProcesses = 2000, kAtOnce = 16;
  ToolHost host;
  ASSERT_EQ(chmod(host.Dir().c_str(), 0755), 0);  // nobody reaches the socket
  ASSERT_TRUE(host.Start(tooltest::RegistryText({Dialling(3)})));
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> next{0}, refused{0}, unanswered{0};
  std::vector<std::thread> batches;
  for (int b = 0; b < kAtOnce; ++b)
    batches.emplace_back([&] {
      while (next++ < kProcesses) {
        // The host may turn a connection away while it still counts the
        // user's connections that just ended: another process tries again.
        ULONG status = 0;
        for (int attempt = 0; attempt < 20 && status == 0; ++attempt) status = NobodysClient(host.Socket()).Open("COM3");
        if (status == 0xC0000022) ++refused;  // STATUS_ACCESS_DENIED
        else ++unanswered;
      }
    });
  for (std::thread& t : batches) t.join();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(refused.load(), kProcesses) << unanswered.load() << " not refused";

  const std::vector<std::string> lines = StopAndRead(host);
  int written = 0, counted = 0, nobodys = 0;
  const std::string more = " ... and ";
  for (const std::string& line : lines) {
    if (!Contains(line, "nobody")) continue;
    ++nobodys;
    if (!Contains(line, "COM3: open by client ")) continue;
    const size_t at = line.find(more);
    if (at == std::string::npos) {
      ++written;
      continue;
    }
    const std::string count = line.substr(at + more.size());
    EXPECT_TRUE(Contains(count, " more like it from user nobody in 10 s")) << line;
    counted += std::stoi(count);
  }
  EXPECT_EQ(written + counted, kProcesses) << Joined(lines);
  const int windows = static_cast<int>(seconds.count() / 10) + 1;
  EXPECT_LE(written, windows) << seconds.count() << " s\n" << Joined(lines);
  // Refused connections, if any, are a kind of their own: a line and a count
  // a window too.
  EXPECT_LE(nobodys, 4 * windows) << Joined(lines);
}

TEST(HostLog, ASessionRefusedByTheCapOfItsUserNamesTheUserByName) {
  ToolHost host;
  ASSERT_TRUE(host.Start(tooltest::RegistryText({}, {{"ProxyTestHostName", tooltest::TextValue("127.0.0.1")}})));
  testsupport::LoopbackListener silentProxy;  // takes connections and never answers
  const std::string args = "test-proxy 'SOCKS v5' '127.0.0.1[" + std::to_string(silentProxy.port) + "]'";
  std::vector<std::unique_ptr<PeerProcess>> sessions;
  for (int i = 0; i < 8; ++i) sessions.push_back(host.ToolProcess(args));
  for (auto& session : sessions)
    ASSERT_TRUE(WaitFor([&] {
      session->ReadLine(50);
      for (const std::string& l : session->lines)
        if (Contains(l, "waiting for the SOCKS v5 proxy")) return true;
      return false;
    })) << Joined(session->lines);
  auto refused = host.Tool(args);
  EXPECT_NE(refused.code, 0) << refused.output;
  EXPECT_TRUE(host.WaitOutput("session refused: user " + OwnUserName() + " runs 8, the most one user may"));
  for (const std::string& line : host.Output()) EXPECT_FALSE(Contains(line, "S-1-5-21")) << line;
}

}  // namespace

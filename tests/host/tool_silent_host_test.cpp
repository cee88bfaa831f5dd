// comstrand-tool against a "host" that takes the connection and never says a
// word (the test's own listener), and against one whose queue of
// connections is full: every command gives up after its bound with one line
// and exit 1; against one that drops the connection, every command says so
// and exits 1. A request that waits in a real host for as long as its device
// wants (the prompter's registration) is not cut short. And the hint of a
// failed connect names COMSTRAND_SOCKET when the socket came from it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "tests/host/tool_host.h"
#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace {

using tooltest::Contains;
using tooltest::PortConfig;
using tooltest::ToolHost;

// Far beyond the tool's 10 s, for a busy machine.
constexpr int kGiveUpDeadlineMs = 90000;

// A Unix socket listener of the test's own user that never writes: with
// `accepting` it takes every connection and keeps it (or, `dropping`,
// closes it at once, as a host turning clients away does); without,
// connections stay in its queue (of `backlog`).
class DeafHost {
 public:
  DeafHost(const std::string& path, bool accepting, int backlog, bool dropping = false) : dropping_(dropping) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, backlog) == 0;
    if (ok_ && accepting) thread_ = std::thread([this] { Accept(); });
  }
  ~DeafHost() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : taken_) close(c);
    close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0 && dropping_) close(c);
      else if (c >= 0) taken_.push_back(c);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  bool dropping_;
  std::atomic<bool> stop_{false};
  std::vector<int> taken_;
  std::thread thread_;
};

// A shell command line run to its end, stdin from /dev/null; what it wrote
// (stdout and stderr) and its exit code.
tooltest::ToolResult RunLine(const std::string& line) {
  FILE* p = popen((line + " </dev/null 2>&1").c_str(), "r");
  tooltest::ToolResult r{-1, {}};
  if (!p) return r;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Every command that speaks to the host, with a command line it takes.
const char* const kCommands[] = {
    "list",
    "status",
    "status --watch",
    "terminal COM3",
    "ioctl CSSerialProxy 0x222020 00000000000000000000000000000000 --out 16",
    "trace",
    "ports COM3",
    "credentials show",
    "prompter",
    "autoconfig '127.0.0.1[7007]'",
    "detect-proxy",
    "test-proxy 'SOCKS v5' '127.0.0.1[1080]'",
};

// Runs every command against `socket` at once and checks each ends with
// `line` and exit 1.
void EveryCommandFails(const std::string& socket, const std::string& line) {
  std::vector<std::future<tooltest::ToolResult>> runs;
  for (const char* command : kCommands)
    runs.push_back(std::async(std::launch::async, [&socket, command] {
      return RunLine(std::string("exec timeout -s KILL ") + std::to_string(kGiveUpDeadlineMs / 1000) + " " +
                 COMSTRAND_TOOL + " --socket " + socket + " " + command);
    }));
  for (size_t i = 0; i < runs.size(); ++i) {
    tooltest::ToolResult r = runs[i].get();
    EXPECT_EQ(r.code, 1) << kCommands[i] << ": " << r.output;
    EXPECT_TRUE(Contains(r.output, line)) << kCommands[i] << ": " << r.output;
  }
}

void EveryCommandGivesUp(const std::string& socket) {
  EveryCommandFails(socket, "comstrand-tool: the host at " + socket + " did not answer within 10 s");
}

TEST(ToolSilentHost, EveryCommandGivesUpOnAHostThatAcceptsAndNeverAnswers) {
  ToolHost dir;  // for its folder only: no host runs
  DeafHost deaf(dir.Socket(), true, 16);
  ASSERT_TRUE(deaf.ok());
  EveryCommandGivesUp(dir.Socket());
}

// A host that no longer accepts leaves its queue full: the connect itself
// waits, and is bounded as well.
TEST(ToolSilentHost, EveryCommandGivesUpOnAHostWhoseQueueOfConnectionsIsFull) {
  ToolHost dir;
  DeafHost deaf(dir.Socket(), false, 0);
  ASSERT_TRUE(deaf.ok());
  // The one connection a queue of length 0 takes.
  int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dir.Socket().c_str());
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EveryCommandGivesUp(dir.Socket());
  close(filler);
}

// A host that takes the connection and drops it at once (as one that turns
// clients away): no command takes that for an empty answer.
TEST(ToolSilentHost, EveryCommandSaysTheConnectionIsLostWhenTheHostDropsIt) {
  ToolHost dir;
  DeafHost dropping(dir.Socket(), true, 16, true);
  ASSERT_TRUE(dropping.ok());
  EveryCommandFails(dir.Socket(), "connection to the host lost");
}

// The prompter's registration stays pending in the host for as long as it
// runs: well past the bound, it is still there and answers a port's prompt.
TEST(ToolSilentHost, ARequestThatWaitsInALiveHostIsNotCutShort) {
  ToolHost host;
  PortConfig com3{3,
                  {{"ServerAddress", tooltest::TextValue("127.0.0.1[9]")},
                   {"TelnetMode", tooltest::DwordValue(0)},
                   {"InboundEnabled", tooltest::DwordValue(0)},
                   {"AuthSource", tooltest::DwordValue(4)}}};
  ASSERT_TRUE(host.Start(tooltest::RegistryText({com3})));
  auto prompter = host.ToolProcess("prompter");
  ASSERT_TRUE(prompter->WaitLine("comstrand-tool: answering credential prompts; Ctrl-C ends"));
  // Nothing to wait for but the time itself: the bound is 10 s.
  EXPECT_FALSE(prompter->WaitLine("comstrand-tool: the host at " + host.Socket() + " did not answer within 10 s",
                                  15000));
  auto opener = host.ToolProcess("terminal COM3");
  EXPECT_TRUE(prompter->WaitLine("COM3 asks for a user name and password"));
  opener->Stop();
  EXPECT_TRUE(prompter->WaitLine("COM3: the prompt was withdrawn"));
  EXPECT_EQ(prompter->Stop(), 128 + SIGTERM);
}

TEST(ToolConnect, TheHintNamesWhatNamedTheSocket) {
  const std::string missing = "/nonexistent-comstrand/host.sock";
  struct {
    const char* how;
    std::string line;
    const char* says;
    const char* saysNot;
  } cases[] = {
      {"--socket", std::string(COMSTRAND_TOOL) + " --socket " + missing + " list",
       "(is comstrand-host running with --socket /nonexistent-comstrand/host.sock?)", "COMSTRAND_SOCKET"},
      {"COMSTRAND_SOCKET", "env COMSTRAND_SOCKET=" + missing + " " + COMSTRAND_TOOL + " list",
       "COMSTRAND_SOCKET names it", "--socket PATH"},
  };
  for (auto& c : cases) {
    tooltest::ToolResult r = RunLine(c.line);
    EXPECT_EQ(r.code, 1) << c.how << ": " << r.output;
    EXPECT_TRUE(Contains(r.output, c.says)) << c.how << ": " << r.output;
    EXPECT_FALSE(Contains(r.output, c.saysNot)) << c.how << ": " << r.output;
  }
}

}  // namespace

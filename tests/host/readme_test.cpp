// The README as a new user follows it: the host runs the .reg of "Adding a
// port" (its server moved to a local one), every comstrand-tool command the
// README shows runs as written against it and succeeds (the probing
// commands against the peers the README starts, printing what it shows),
// and scripts/run takes its paths from the caller's folder. The program runs
// in a network namespace of its own, where the README's fixed ports are
// free.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "tests/host/tool_host.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/network_namespace.h"

testsupport::OwnNetworkNamespace ownNamespace;

namespace {

using tooltest::Contains;

constexpr char kIndent[] = "    ";
constexpr char kToolPrompt[] = "    $ build/release/host/comstrand-tool ";

std::vector<std::string> ReadmeLines() {
  std::ifstream f(testsupport::SourceDir() + "/README.md");
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

// The indented block of the section whose first line begins with `first`.
std::string Block(const std::vector<std::string>& lines, const std::string& section, const std::string& first) {
  size_t i = 0;
  while (i < lines.size() && lines[i] != section) ++i;
  while (i < lines.size() && lines[i].rfind(kIndent + first, 0) != 0) ++i;
  std::string text;
  for (; i < lines.size() && (lines[i].empty() || lines[i].rfind(kIndent, 0) == 0); ++i)
    text += (lines[i].empty() ? "" : lines[i].substr(4)) + "\n";
  return text;
}

// A server that takes every connection and echoes what it receives; its
// connections end with it.
class EchoServer {
 public:
  EchoServer() {
    thread_ = std::thread([this] {
      while (!stop_) {
        int fd = listener_.Accept(100);
        if (fd < 0) continue;
        fds_.push_back(fd);
        peers_.emplace_back([fd] {
          char buf[4096];
          for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            testsupport::WriteAll(fd, std::string(buf, static_cast<size_t>(n)));
          }
        });
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    listener_.Close();
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (auto& p : peers_) p.join();
    for (int fd : fds_) close(fd);
  }
  unsigned short Port() const { return listener_.port; }

 private:
  testsupport::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> peers_;
  std::vector<int> fds_;  // the peers' connections, closed after their threads
};

// The lines of an indented block, without their indent.
std::vector<std::string> BlockLines(const std::string& block) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = block.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) out.push_back(block.substr(start, end - start));
  return out;
}

// What the README shows a command printing: the lines after its own up to
// the next blank line.
std::vector<std::string> ShownOutput(const std::vector<std::string>& lines, const std::string& commandLine) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < lines.size() && lines[i] != commandLine) ++i;
  for (++i; i < lines.size() && !lines[i].empty(); ++i) out.push_back(lines[i].substr(4));
  return out;
}

TEST(Readme, TheHostRunsTheAddedPortAndEveryToolCommandRunsAsWritten) {
  const auto lines = ReadmeLines();
  ASSERT_FALSE(lines.empty()) << "no README.md under " << testsupport::SourceDir();
  for (const std::string& line : lines) EXPECT_FALSE(Contains(line, "picocom")) << line;

  std::string reg = Block(lines, "## Adding a port", "Windows Registry Editor Version 5.00");
  ASSERT_TRUE(Contains(reg, "Devices\\CSSerial\\2]")) << reg;
  EchoServer server;
  const std::regex address("\"ServerAddress\"=\"[^\"]*\"");
  ASSERT_TRUE(std::regex_search(reg, address)) << reg;
  reg = std::regex_replace(reg, address, "\"ServerAddress\"=\"127.0.0.1[" + std::to_string(server.Port()) + "]\"");
  tooltest::ToolHost host;
  ASSERT_TRUE(host.Start(reg));
  ASSERT_TRUE(testsupport::WaitForPath(host.Link("COM3"))) << "the added port has its pseudo-terminal";

  // The peers of the probing examples, started as the README says.
  std::vector<std::unique_ptr<testsupport::ChildProcess>> peers;
  bool peersUp = testsupport::InOwnNetworkNamespace();  // else their fixed ports may be taken
  const std::regex listenPort("(TCP-LISTEN:|-p )([0-9]+)");
  for (std::string line : BlockLines(Block(lines, "## Probing servers and proxies", "socat TCP-LISTEN"))) {
    ASSERT_EQ(line.substr(line.size() - 2), " &") << line;
    line.resize(line.size() - 2);
    std::smatch port;
    ASSERT_TRUE(std::regex_search(line, port, listenPort)) << line;
    if (!peersUp) break;
    peers.push_back(std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec " + line}, testsupport::ChildProcess::Output::kDiscard));
    peersUp = testsupport::WaitForListener(static_cast<unsigned short>(std::stoi(port[2])));
  }
  EXPECT_EQ(peers.size(), 2u) << "the README starts an echo server and a proxy";

  int commands = 0;
  for (const std::string& line : lines) {
    if (line.rfind(kToolPrompt, 0) != 0) continue;
    const std::string args = line.substr(sizeof kToolPrompt - 1);
    const std::string command = args.substr(0, args.find(' '));
    ++commands;
    SCOPED_TRACE(args);
    if (command == "trace" || command == "prompter" || Contains(args, "--watch")) {
      // Runs until Ctrl-C: it must start, then end cleanly, with the
      // status of a command that a signal stopped.
      auto p = host.ToolProcess(args);
      EXPECT_TRUE(testsupport::WaitFor([&] {
        p->ReadLine(50);
        for (const std::string& l : p->lines)
          if (Contains(l, "Ctrl-C ends") || Contains(l, "COM3: ")) return true;
        return false;
      }));
      EXPECT_EQ(p->Stop(), 128 + SIGTERM);
      continue;
    }
    if (command == "autoconfig" || command == "test-proxy") {
      if (!peersUp) continue;  // their fixed ports need the namespace
      // As shown, once the lines that tell a wait are left out.
      auto r = host.Tool(args);
      EXPECT_EQ(r.code, 0) << r.output;
      std::vector<std::string> printed;
      for (const std::string& l : BlockLines(r.output + "\n"))
        if (l.rfind("comstrand-tool: waiting for ", 0) != 0) printed.push_back(l);
      EXPECT_EQ(printed, ShownOutput(lines, line)) << r.output;
      continue;
    }
    std::string input;
    if (command == "password" || command == "credentials") input = "s3cret\n";
    if (command == "terminal") input = "hello\n";
    auto r = host.Tool(args, input);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_FALSE(r.output.empty());
  }
  EXPECT_GE(commands, 11) << "every command appears in the README";
  EXPECT_EQ(host.Stop(), 0);

  // Every example calls the tool by its path: a bare comstrand-tool is not
  // on the PATH.
  for (const std::string& line : lines)
    EXPECT_FALSE(line.rfind("    comstrand-tool ", 0) == 0 || line.rfind("    $ comstrand-tool", 0) == 0) << line;
}

// `bash scripts/run --registry my-ports.reg` from another folder: the host
// gets the file of that folder. A copy of the scripts runs with stand-ins
// for the set-up, the build and the host, which prints its arguments.
TEST(Readme, TheRunScriptTakesPathsFromTheFolderItIsCalledFrom) {
  char made[] = "/tmp/readme_run_XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made, repo = dir + "/repo", caller = dir + "/elsewhere";
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
  };
  ASSERT_EQ(std::system(("mkdir -p " + repo + "/scripts " + repo + "/build/release/host " + dir + "/bin " + caller +
                         " && cp " + testsupport::SourceDir() + "/scripts/run " + testsupport::SourceDir() +
                         "/scripts/host-args " + repo + "/scripts/")
                            .c_str()),
            0);
  write(repo + "/scripts/setup", "#!/bin/sh\nexit 0\n");
  write(dir + "/bin/cmake", "#!/bin/sh\nexit 0\n");
  write(repo + "/build/release/host/comstrand-host", "#!/bin/sh\nprintf '%s\\n' \"$@\"\n");
  FILE* p = popen(("cd " + caller + " && PATH=" + dir + "/bin:$PATH bash ../repo/scripts/run --registry my-ports.reg "
                   "--socket /run/comstrand/test.sock --pty-dir 'my ports' --listen-address 127.0.0.1 2>&1")
                      .c_str(),
                  "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "--registry\n" + caller + "/my-ports.reg\n--socket\n/run/comstrand/test.sock\n--pty-dir\n" + caller +
                     "/my ports\n--listen-address\n127.0.0.1\n");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace

// The README as a new user follows it: the host runs the .reg of "Adding a
// port" (its server moved to a local one), and every comstrand-tool command
// the README shows runs as written against it and succeeds.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "tests/host/tool_host.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"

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

// The indented block of the section that begins with `first`.
std::string Block(const std::vector<std::string>& lines, const std::string& section, const std::string& first) {
  size_t i = 0;
  while (i < lines.size() && lines[i] != section) ++i;
  while (i < lines.size() && lines[i] != kIndent + first) ++i;
  std::string text;
  for (; i < lines.size() && (lines[i].empty() || lines[i].rfind(kIndent, 0) == 0); ++i)
    text += (lines[i].empty() ? "" : lines[i].substr(4)) + "\n";
  return text;
}

// A server that takes every connection and echoes what it receives.
class EchoServer {
 public:
  EchoServer() {
    thread_ = std::thread([this] {
      while (!stop_) {
        int fd = listener_.Accept(100);
        if (fd < 0) continue;
        peers_.emplace_back([fd, this] {
          char buf[4096];
          while (!stop_) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            testsupport::WriteAll(fd, std::string(buf, static_cast<size_t>(n)));
          }
          close(fd);
        });
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    listener_.Close();
    for (auto& p : peers_) p.detach();
  }
  unsigned short Port() const { return listener_.port; }

 private:
  testsupport::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> peers_;
};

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

  int commands = 0;
  for (const std::string& line : lines) {
    if (line.rfind(kToolPrompt, 0) != 0) continue;
    const std::string args = line.substr(sizeof kToolPrompt - 1);
    const std::string command = args.substr(0, args.find(' '));
    ++commands;
    SCOPED_TRACE(args);
    if (command == "trace" || command == "prompter" || Contains(args, "--watch")) {
      // Runs until Ctrl-C: it must start, then end cleanly.
      auto p = host.ToolProcess(args);
      EXPECT_TRUE(testsupport::WaitFor([&] {
        p->ReadLine(50);
        for (const std::string& l : p->lines)
          if (Contains(l, "Ctrl-C ends") || Contains(l, "COM3: ")) return true;
        return false;
      }));
      EXPECT_EQ(p->Stop(), 0);
      continue;
    }
    std::string input;
    if (command == "password" || command == "credentials") input = "s3cret\n";
    if (command == "terminal") input = "hello\n";
    auto r = host.Tool(args, input);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_FALSE(r.output.empty());
  }
  EXPECT_GE(commands, 9) << "every command appears in the README";
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace

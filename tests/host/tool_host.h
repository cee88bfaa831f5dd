// A host run as its own process for the tool's tests: a registry file made
// from a list of ports, the host's output read line by line (stdout and
// stderr together), and the built tool run against it as a person would.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace tooltest {

// A port of the registry file: its number and the values of its key, each a
// .reg value text ("dword:00000001", "\"127.0.0.1[7000]\"").
struct PortConfig {
  unsigned number;
  std::map<std::string, std::string> values;
};

// The .reg file text: the global key (with `globals`) and, for each port,
// its unit key and its port key.
std::string RegistryText(const std::vector<PortConfig>& ports,
                         const std::map<std::string, std::string>& globals = {});

struct ToolResult {
  int code;
  std::string output;  // stdout and stderr
};

class ToolHost {
 public:
  ToolHost();
  ~ToolHost();
  ToolHost(const ToolHost&) = delete;
  ToolHost& operator=(const ToolHost&) = delete;

  // Starts the host on this registry text; false when its socket did not come.
  bool Start(const std::string& registry);
  // Stops it; its exit code.
  int Stop();

  // Reads the host's output until a line holds `text`; false after ms.
  bool WaitOutput(const std::string& text, int ms = testsupport::kGenerousWaitMs);
  // Reads the host's output until `count` lines hold `text`; false after ms.
  bool WaitOutputCount(const std::string& text, int count, int ms = testsupport::kGenerousWaitMs);
  // Every line the host wrote so far.
  const std::vector<std::string>& Output() const { return host_->lines; }

  // Runs comstrand-tool with `args` (words joined by blanks, no quoting) and
  // `input` on its standard input, to its end.
  ToolResult Tool(const std::string& args, const std::string& input = "") const;
  // comstrand-tool as a peer the test talks to line by line; SIGTERM ends it.
  std::unique_ptr<testsupport::PeerProcess> ToolProcess(const std::string& args) const;
  // The command line that runs the tool with the host's socket.
  std::string ToolCommand() const;
  // The same with a copy of the tool that every user can run.
  std::string ReachableToolCommand() const;

  const std::string& Dir() const { return dir_; }
  std::string Socket() const { return dir_ + "/host.sock"; }
  std::string Registry() const { return dir_ + "/host.reg"; }
  std::string Link(const std::string& port) const { return dir_ + "/ports/" + port; }
  std::string RegistryFile() const;

 private:
  std::string dir_;
  std::unique_ptr<testsupport::PeerProcess> host_;
};

bool Exists(const std::string& path);
bool Contains(const std::string& text, const std::string& part);
// .reg value texts: a dword ("dword:00000001") and a string (in quotes).
std::string DwordValue(unsigned v);
std::string TextValue(const std::string& v);

}  // namespace tooltest

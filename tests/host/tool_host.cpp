// The tool tests' host process and tool runs.
#include "tests/host/tool_host.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/reachable_programs.h"
#include "tests/support/wait.h"

namespace tooltest {

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Pads to the eight hex digits of a .reg dword: 26 gives dword:0000001a.
std::string DwordValue(unsigned v) {
  char text[20];
  std::snprintf(text, sizeof text, "dword:%08x", v);
  return text;
}
// Adds only the quotes: a backslash or quote inside v goes out as it is, so the caller passes it
// already escaped.
std::string TextValue(const std::string& v) { return "\"" + v + "\""; }

std::string RegistryText(const std::vector<PortConfig>& ports, const std::map<std::string, std::string>& globals) {
  std::ostringstream r;
  // Only the driver's keys: the host adds the machine's own.
  r << "Windows Registry Editor Version 5.00\n\n"
    << "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n";
  for (auto& [name, value] : globals) r << "\"" << name << "\"=" << value << "\n";
  r << "\n";
  for (const PortConfig& p : ports) {
    // Units count from 0 and ports from 1, so number 3 writes the key CSSerial\2 with LinkName
    // COM3. A number of 0 would wrap around.
    const unsigned unit = p.number - 1;
    r << "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial\\Devices\\CSSerial\\" << unit << "]\n"
      << "\"NTName\"=\"\\\\Device\\\\CSSerial" << unit << "\"\n\"LinkName\"=\"COM" << p.number << "\"\n\n"
      << "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports\\COM" << p.number << "]\n";
    for (auto& [name, value] : p.values) r << "\"" << name << "\"=" << value << "\n";
    r << "\n";
  }
  return r.str();
}

ToolHost::ToolHost() {
  char dir[] = "/tmp/tool_host_XXXXXX";
  // mkdtemp fills in the X's in place, hence the writable array. On failure dir_ stays empty, and
  // the destructor then removes nothing.
  if (mkdtemp(dir)) dir_ = dir;
}

ToolHost::~ToolHost() {
  // The process object goes first, because the host's registry, socket and port links live in the
  // folder removed next.
  host_.reset();
  if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
}

bool ToolHost::Start(const std::string& registry) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // host starts.
  std::ofstream(Registry()) << registry;
  // The test's own group counts as the host's administrators, so the tool
  // run by the test may change the configuration whoever runs the tests.
  const std::string command = std::string("exec ") + COMSTRAND_HOST + " --registry " + Registry() + " --socket " +
                              Socket() + " --pty-dir " + dir_ + "/ports --admin-group " +
                              std::to_string(getgid()) + " 2>&1";
  // With exec the host takes the shell's place, so signals and the exit code are the host's own.
  host_ = std::make_unique<testsupport::PeerProcess>(std::vector<std::string>{"/bin/sh", "-c", command});
  return WaitOutput("serving " + Socket());
}

int ToolHost::Stop() {
  // -1 means that no host was started. host_ is kept, so Output() still works after a stop.
  int code = host_ ? host_->Stop() : -1;
  return code;
}

bool ToolHost::WaitOutput(const std::string& text, int ms) {
  // An earlier wait may already have read the line, and ReadLine would not return it again, so the
  // kept lines are searched first.
  for (const std::string& line : host_->lines)
    if (Contains(line, text)) return true;
  return testsupport::WaitFor(
      [&] {
        std::string line = host_->ReadLine(50);
        return Contains(line, text);
      },
      ms);
}

bool ToolHost::WaitOutputCount(const std::string& text, int count, int ms) {
  auto seen = [&] {
    int n = 0;
    // A line counts once, however often it holds the text; lines from before this call count too.
    for (const std::string& line : host_->lines) n += Contains(line, text);
    return n;
  };
  return testsupport::WaitFor(
      [&] {
        host_->ReadLine(50);
        return seen() >= count;
      },
      ms);
}

std::string ToolHost::ToolCommand() const { return std::string(COMSTRAND_TOOL) + " --socket " + Socket(); }

std::string ToolHost::ReachableToolCommand() const {
  return testsupport::ReachableCopy(COMSTRAND_TOOL) + " --socket " + Socket();
}

ToolResult ToolHost::Tool(const std::string& args, const std::string& input) const {
  const std::string in = dir_ + "/tool-input";
  // Truncating drops the input of the run before. Empty input gives the tool an immediate end of
  // file. Runs share this one file, so they must not overlap.
  std::ofstream(in, std::ios::trunc) << input;
  FILE* p = popen((ToolCommand() + " " + args + " <" + in + " 2>&1").c_str(), "r");
  ToolResult r{-1, {}};
  if (!p) return r;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  int status = pclose(p);
  // -1 covers both a failed popen and a shell that did not exit normally.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::unique_ptr<testsupport::PeerProcess> ToolHost::ToolProcess(const std::string& args) const {
  // exec lets a signal sent to this process reach the tool itself. The shell splits args at blanks
  // and interprets its special characters.
  return std::make_unique<testsupport::PeerProcess>(
      std::vector<std::string>{"/bin/sh", "-c", "exec " + ToolCommand() + " " + args + " 2>&1"});
}

std::string ToolHost::RegistryFile() const {
  // Read anew on each call, so it shows the file as it is now; one that cannot be opened gives an
  // empty string.
  std::ifstream f(Registry());
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace tooltest

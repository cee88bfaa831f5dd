// A program the test starts as a peer or as the host: its own process,
// ended by its own pid (SIGTERM, SIGKILL if it outlasts a generous wait,
// then reaped) when the object goes. With
// piped output the test talks to it line by line over its stdin and stdout.
// Also: whether a peer program is installed, and where the sources are.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/wait.h"

namespace testsupport {

class ChildProcess {
 public:
  enum class Output {
    kInherit,  // stdin, stdout and stderr are the test's
    kPipe,     // stdin and stdout are pipes to the test
    kDiscard,  // stdout and stderr go to /dev/null
  };

  // argv[0] is looked up on PATH unless it holds a '/'.
  explicit ChildProcess(const std::vector<std::string>& argv, Output output = Output::kInherit);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Ends it with SIGTERM (SIGKILL if it is still running after
  // kGenerousWaitMs) and reaps it: its exit code, or 128 + the signal
  // that ended it; -1 when it was not running.
  int Stop();
  // Waits for it to end by itself; the same result as Stop.
  int WaitForExit();

  // With Output::kPipe: writes line and a newline to its stdin.
  void Say(const std::string& line);
  // The next line of its stdout, or "" after ms without one.
  std::string ReadLine(int ms = kGenerousWaitMs);
  // Reads lines until one equals wanted (or one read earlier did); false
  // after ms.
  bool WaitLine(const std::string& wanted, int ms = kGenerousWaitMs);

  std::vector<std::string> lines;  // every line read so far

 private:
  int Reap(int options);

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffer_;
};

// A peer the test talks to line by line over its stdin and stdout.
class PeerProcess : public ChildProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Output::kPipe) {}
};

// Whether a program is on PATH.
bool HaveProgram(const std::string& name);

// Whether python3 with pyserial's RFC 2217 module is installed.
bool HavePyserial();

// The source tree (COMSTRAND_SOURCE_DIR as ctest sets it, else ".").
std::string SourceDir();

}  // namespace testsupport

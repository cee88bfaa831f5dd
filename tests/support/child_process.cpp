// Child processes of the tests: fork and exec, pipes, and reaping by pid.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Output output) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // Close-on-exec, so that a child another thread starts meanwhile does not
  // keep these ends open; dup2 below clears the flag on the child's copies.
  if (output == Output::kPipe && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) return;
  // Everything the child needs is made before fork: the test's other threads
  // may hold the allocator's lock at that moment, and the child has only this
  // thread to release it.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    if (output == Output::kPipe) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
    } else if (output == Output::kDiscard) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  if (output == Output::kPipe) {
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
}

ChildProcess::~ChildProcess() {
  if (toChild_ >= 0) close(toChild_);
  Stop();
  if (fromChild_ >= 0) close(fromChild_);
}

int ChildProcess::Reap(int options) {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (waitpid(pid_, &status, options) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  // A peer that does not end at SIGTERM is killed, so the test does not hang.
  int status = -1;
  if (WaitFor([&] { return (status = Reap(WNOHANG)) >= 0; })) return status;
  kill(pid_, SIGKILL);
  return Reap(0);
}

int ChildProcess::WaitForExit() { return Reap(0); }

void ChildProcess::Say(const std::string& line) {
  std::string l = line + "\n";
  ssize_t n = write(toChild_, l.data(), l.size());
  (void)n;
}

std::string ChildProcess::ReadLine(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      lines.push_back(line);
      return line;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return "";
    pollfd p{fromChild_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return "";
    char chunk[4096];
    ssize_t n = read(fromChild_, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool ChildProcess::WaitLine(const std::string& wanted, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (const std::string& l : lines) {
    if (l == wanted) return true;
  }
  while (std::chrono::steady_clock::now() < end) {
    if (ReadLine(50) == wanted) return true;
  }
  return false;
}

bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool HavePyserial() {
  return access("/usr/bin/python3", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import serial.rfc2217' >/dev/null 2>&1") == 0;
}

std::string SourceDir() {
  const char* s = std::getenv("COMSTRAND_SOURCE_DIR");
  return s ? s : ".";
}

}  // namespace testsupport

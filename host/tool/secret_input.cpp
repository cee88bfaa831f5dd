// Terminal questions, with the echo off for secrets.
#include "host/tool/secret_input.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace tool {
namespace {

// Turns the terminal's echo off for its lifetime (nothing on a pipe).
class NoEcho {
 public:
  explicit NoEcho(bool on) {
    if (!on || !isatty(0) || tcgetattr(0, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(0, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) tcsetattr(0, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

InputResult AskLine(const std::string& prompt, bool secret, std::string* line, const std::function<bool()>& stop) {
  line->clear();
  // A question is asked only of a person at a terminal.
  if (isatty(0)) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
  }
  NoEcho quiet(secret);
  for (;;) {
    pollfd p{0, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r == 0 || (r < 0 && errno == EINTR)) {
      if (stop && stop()) {
        Wipe(line);
        if (isatty(0)) {
          tcflush(0, TCIFLUSH);
          std::fprintf(stderr, "\n");
        }
        return InputResult::kStopped;
      }
      continue;
    }
    char c;
    ssize_t n = read(0, &c, 1);
    if (n <= 0) return line->empty() ? InputResult::kEnd : InputResult::kLine;
    if (c == '\n') return InputResult::kLine;
    if (c != '\r') line->push_back(c);
  }
}

void Wipe(std::string* secret) {
  volatile char* p = secret->data();
  for (size_t i = 0; i < secret->size(); ++i) p[i] = 0;
  secret->clear();
}

}  // namespace tool

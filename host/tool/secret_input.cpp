// Terminal questions, with the echo off for secrets.
#include "host/tool/secret_input.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tool {
namespace {

// What was read from standard input ahead of the line that takes it, and
// whether its end was seen. Only the thread that asks reads it.
std::string gAhead;
bool gAtEnd = false;

// Reads what standard input has, waiting at most `ms`; false when nothing
// came (time-out or interrupted).
bool ReadAhead(int ms) {
  if (gAtEnd) return false;
  pollfd p{0, POLLIN, 0};
  int r = poll(&p, 1, ms);
  if (r <= 0) return false;
  char buffer[256];
  ssize_t n = read(0, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  if (n <= 0) {
    gAtEnd = true;
  } else {
    gAhead.append(buffer, static_cast<size_t>(n));
    volatile char* v = buffer;
    for (size_t i = 0; i < sizeof buffer; ++i) v[i] = 0;
  }
  return true;
}

// Moves the first line of gAhead (without its end) to `line`; false when
// no whole line is there.
bool TakeLine(std::string* line) {
  size_t end = gAhead.find('\n');
  if (end == std::string::npos) return false;
  for (size_t i = 0; i < end; ++i)
    if (gAhead[i] != '\r') line->push_back(gAhead[i]);
  volatile char* v = gAhead.data();
  for (size_t i = 0; i <= end; ++i) v[i] = 0;
  gAhead.erase(0, end + 1);
  return true;
}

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
    if (TakeLine(line)) return InputResult::kLine;
    if (gAtEnd) {
      // The last line may lack its end.
      for (char c : gAhead)
        if (c != '\r') line->push_back(c);
      Wipe(&gAhead);
      return line->empty() ? InputResult::kEnd : InputResult::kLine;
    }
    if (!ReadAhead(100)) {
      if (stop && stop()) {
        Wipe(line);
        if (isatty(0)) {
          tcflush(0, TCIFLUSH);
          std::fprintf(stderr, "\n");
        }
        return InputResult::kStopped;
      }
    }
  }
}

bool InputEnded() {
  while (ReadAhead(0)) {
  }
  return gAtEnd && gAhead.empty();
}

void Wipe(std::string* secret) {
  volatile char* p = secret->data();
  for (size_t i = 0; i < secret->size(); ++i) p[i] = 0;
  secret->clear();
}

}  // namespace tool

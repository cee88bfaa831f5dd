// The host's log lines: escaping, the windows of repeated lines, and the
// program's standard error and event-log file.
#include "host/host_log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hostlog {
namespace {

constexpr char kProgram[] = "comstrand-host";
// Lines followed at once: a flood of distinct lines is written as it comes
// rather than held.
constexpr size_t kMaxWindows = 1024;

void Hex(std::string* out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  *out += "\\x";
  *out += kDigits[byte >> 4];
  *out += kDigits[byte & 0xF];
}

// The length of the valid UTF-8 sequence at s[i] (a character from U+00A0
// on, or printable ASCII), or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c >= 0x20 && c < 0x7F) return 1;
  size_t n = 0;
  char32_t code = 0, least = 0;
  if (c >= 0xC2 && c <= 0xDF) n = 2, code = c & 0x1F, least = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, code = c & 0x0F, least = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, code = c & 0x07, least = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (at(i + k) & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code < 0xA0) return 0;  // C1 control characters
  return n;
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (size_t n = Utf8Length(text, i)) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
      // A C1 control character, written as its two bytes.
      Hex(&out, c);
      Hex(&out, static_cast<unsigned char>(text[++i]));
    } else {
      Hex(&out, c);
    }
    ++i;
  }
  return out;
}

// The thread starts at once: the first repeated line may come when the
// process has nothing left to start one with (no descriptors, no memory).
Writer::Writer(Put put, ULONG windowMs) : put_(std::move(put)), windowMs_(windowMs) {
  KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
  thread_ = std::thread([this] { Run(); });
}

Writer::~Writer() { Stop(); }

void Writer::Write(Stream stream, std::string_view text) {
  std::string line = Escape(text);
  std::lock_guard<std::mutex> hold(lock_);
  put_(stream, line);
}

void Writer::WriteCollapsed(Stream stream, std::string_view text) {
  std::string line = Escape(text);
  std::lock_guard<std::mutex> hold(lock_);
  if (stopped_) {
    put_(stream, line);
    return;
  }
  const ULONGLONG now = KeQueryInterruptTime();
  EndWindows(now, false);
  std::string key = (stream == Stream::kHost ? "h" : "e") + line;
  if (auto it = windows_.find(key); it != windows_.end()) {
    ++it->second.repeats;
    return;
  }
  put_(stream, line);
  if (windows_.size() >= kMaxWindows) return;
  windows_.emplace(key, Window{stream, std::move(line), now + static_cast<ULONGLONG>(windowMs_) * 10000, 0});
  order_.push_back(std::move(key));
  KeSetEvent(&wake_, 0, FALSE);
}

void Writer::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_) return;
    stopped_ = true;
    EndWindows(0, true);
  }
  KeSetEvent(&wake_, 0, FALSE);
  if (thread_.joinable()) thread_.join();
}

void Writer::EndWindows(ULONGLONG now, bool all) {
  while (!order_.empty()) {
    auto it = windows_.find(order_.front());
    if (!all && it->second.end > now) return;
    const Window& w = it->second;
    if (w.repeats > 0)
      put_(w.stream, w.line + " ... and " + std::to_string(w.repeats) + " more like it in " +
                         std::to_string(windowMs_ / 1000) + " s");
    windows_.erase(it);
    order_.pop_front();
  }
}

// Sleeps until the oldest window ends (an absolute time, so that a clock
// moved meanwhile ends the wait at once), or until a new window begins.
void Writer::Run() {
  for (;;) {
    LARGE_INTEGER due{};
    bool timed = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopped_) return;
      EndWindows(KeQueryInterruptTime(), false);
      if (!order_.empty()) {
        const ULONGLONG now = KeQueryInterruptTime();
        const ULONGLONG end = windows_.find(order_.front())->second.end;
        KeQuerySystemTime(&due);
        due.QuadPart += static_cast<LONGLONG>(end > now ? end - now : 0);
        timed = true;
      }
    }
    KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, timed ? &due : nullptr);
  }
}

namespace {

std::atomic<std::FILE*> gEventLogFile{nullptr};

void PutProgramLine(Stream stream, const std::string& line) {
  std::FILE* file = stream == Stream::kEventLog ? gEventLogFile.load() : nullptr;
  if (file != nullptr) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fflush(file);
  } else {
    std::fprintf(stderr, "%s: %s%s\n", kProgram, stream == Stream::kEventLog ? "event log: " : "", line.c_str());
  }
}

// Made once and kept: lines may still come while the program ends.
Writer& ProgramLog() {
  static Writer* writer = new Writer(&PutProgramLine);
  return *writer;
}

}  // namespace

void Line(const std::string& text) { ProgramLog().Write(Stream::kHost, text); }
void Repeatable(const std::string& text) { ProgramLog().WriteCollapsed(Stream::kHost, text); }
void EventLogEntry(const std::string& text) { ProgramLog().WriteCollapsed(Stream::kEventLog, text); }
void Stop() { ProgramLog().Stop(); }

bool UseEventLogFile(const std::string& path, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (f == nullptr) {
    *error = "cannot open event log " + path + ": " + std::strerror(errno);
    return false;
  }
  gEventLogFile.store(f);
  return true;
}

}  // namespace hostlog

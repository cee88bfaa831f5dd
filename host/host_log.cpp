// The host's log lines: escaping, the windows of repeated lines, and the
// program's standard error and event-log file.
#include "host/host_log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/io/process.h"

namespace hostlog {
namespace {

constexpr char kProgram[] = "comstrand-host";
// The host's own lines are kept as those of a user that cannot exist.
constexpr ULONG64 kHostUser = 1ull << 32;
// Lines of the users beyond those followed are counted as this one's.
constexpr ULONG64 kOtherUsers = kHostUser + 1;

void Hex(std::string* out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  *out += "\\x";
  *out += kDigits[byte >> 4];
  *out += kDigits[byte & 0xF];
}

// Characters that change how the rest of a line shows without showing
// themselves: Unicode's format characters (invisible joiners and spaces,
// marks and overrides of direction, the byte order mark, tags), and the line
// and paragraph separators that some viewers break lines at.
bool Invisible(char32_t c) {
  static constexpr struct {
    char32_t first, last;
  } kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (const auto& r : kRanges)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

// The length of the valid UTF-8 sequence at s[i] (printable ASCII or a
// character from U+00A0 on) and its character, or 0.
size_t Utf8Length(std::string_view s, size_t i, char32_t* character) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c >= 0x20 && c < 0x7F) {
    *character = c;
    return 1;
  }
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
  *character = code;
  return n;
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t character = 0;
    if (size_t n = Utf8Length(text, i, &character)) {
      if (Invisible(character)) {
        char code[16];
        std::snprintf(code, sizeof code, "\\u{%04X}", static_cast<unsigned>(character));
        out += code;
      } else {
        out.append(text.substr(i, n));
      }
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

void Writer::WriteFor(Stream stream, ULONG user, bool administrator, std::string_view kind, std::string_view text) {
  std::string line = Escape(text);
  std::lock_guard<std::mutex> hold(lock_);
  Collapse(stream, user, administrator || user == 0, std::string(kind), std::move(line));
}

void Writer::WriteCollapsed(Stream stream, std::string_view text) {
  std::string line = Escape(text);
  std::lock_guard<std::mutex> hold(lock_);
  std::string kind = line;
  Collapse(stream, kHostUser, true, std::move(kind), std::move(line));
}

void Writer::Collapse(Stream stream, ULONG64 user, bool reserved, std::string kind, std::string line) {
  if (stopped_) {
    put_(stream, line);
    return;
  }
  const ULONGLONG now = KeQueryInterruptTime();
  EndWindows(now, false);
  Key key{stream, user, Slot::kKind, std::move(kind)};
  if (auto it = windows_.find(key); it != windows_.end()) {
    ++it->second.repeats;
    return;
  }
  const UserKey who{stream, user};
  auto followed = users_.find(who);
  if (followed == users_.end()) {
    size_t& count = usersFollowed_[stream == Stream::kHost ? 0 : 1];
    if (!reserved && count >= kUsersFollowed) {
      Count(Key{stream, kOtherUsers, Slot::kOverflow, {}}, now);
      return;
    }
    if (!reserved) ++count;
    followed = users_.emplace(who, Followed{0, false, reserved}).first;
  }
  if (followed->second.kinds >= (user == kHostUser ? kHostWindows : kKindsPerUser)) {
    Count(Key{stream, user, Slot::kOverflow, {}}, now);
    return;
  }
  put_(stream, line);
  ++followed->second.kinds;
  Open(std::move(key), std::move(line), now, 0);
}

void Writer::Count(Key key, ULONGLONG now) {
  if (auto it = windows_.find(key); it != windows_.end()) {
    ++it->second.repeats;
    return;
  }
  if (std::get<ULONG64>(key) != kOtherUsers) users_[{std::get<Stream>(key), std::get<ULONG64>(key)}].overflow = true;
  Open(std::move(key), {}, now, 1);
}

void Writer::Open(Key key, std::string line, ULONGLONG now, unsigned long repeats) {
  windows_.emplace(key, Window{std::move(line), now + static_cast<ULONGLONG>(windowMs_) * 10000, repeats});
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

std::string Writer::Summary(const Key& key, const Window& w) const {
  const ULONG64 user = std::get<ULONG64>(key);
  const std::string n = std::to_string(w.repeats);
  const std::string in = " in " + std::to_string(windowMs_ / 1000) + " s";
  const std::string from = user == kHostUser ? "" : " from user " + platform::io::UserNameOf(static_cast<ULONG>(user));
  if (std::get<Slot>(key) == Slot::kKind) return w.line + " ... and " + n + " more like it" + from + in;
  if (user == kOtherUsers) return "... and " + n + " more lines from other users" + in;
  return "... and " + n + " more lines of other kinds" + from + in;
}

void Writer::EndWindows(ULONGLONG now, bool all) {
  while (!order_.empty()) {
    auto it = windows_.find(order_.front());
    if (!all && it->second.end > now) return;
    const Key& key = it->first;
    if (it->second.repeats > 0) put_(std::get<Stream>(key), Summary(key, it->second));
    if (auto followed = users_.find({std::get<Stream>(key), std::get<ULONG64>(key)}); followed != users_.end()) {
      Followed& f = followed->second;
      if (std::get<Slot>(key) == Slot::kKind)
        --f.kinds;
      else
        f.overflow = false;
      if (f.kinds == 0 && !f.overflow) {
        if (!f.reserved) --usersFollowed_[std::get<Stream>(key) == Stream::kHost ? 0 : 1];
        users_.erase(followed);
      }
    }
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
void ClientLine(ULONG user, std::string_view kind, const std::string& text, bool administrator) {
  ProgramLog().WriteFor(Stream::kHost, user, administrator, kind, text);
}
void ClientEventLogEntry(ULONG user, std::string_view kind, const std::string& text) {
  ProgramLog().WriteFor(Stream::kEventLog, user, false, kind, text);
}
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

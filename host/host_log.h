// The host's log: every line the host writes (its own start-up and stop
// lines, its failures, the connection lines, the pseudo-terminals' lines,
// the device socket's lines, the event log's entries) passes through here.
//
// Text is escaped, so that one event stays one line whatever a client or a
// peer put in it (a program path with a newline, a server's answer with a
// terminal's control sequence). A line that a client can make the host
// write again and again (a refusal) is written once in a window of 10 s;
// the same line again within the window is counted, and when the window
// ends one line says how many came:
//
//   COM3: open by client 4242 (prog) refused: ... ... and 998 more like it in 10 s
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/ke/ke.h"

namespace hostlog {

// The text as one log line: newline, carriage return and tab as \n, \r and
// \t, every other control character (C0, DEL, C1) and every byte that is
// not part of valid UTF-8 as \xNN; everything else as it is (a backslash
// too, so that ordinary lines and NT paths read as they are).
std::string Escape(std::string_view text);

enum class Stream { kHost, kEventLog };

// Lines with their windows, on the platform clock (a test moves it by hand).
class Writer {
 public:
  // `put` receives each escaped line, one at a time, in order.
  using Put = std::function<void(Stream stream, const std::string& line)>;
  explicit Writer(Put put, ULONG windowMs = 10000);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes the line.
  void Write(Stream stream, std::string_view text);
  // Writes the line unless it was written within the window; then counts
  // it. When the window ends (on the writer's own thread, whether or not
  // anything else comes) a counted line gets its summary line.
  void WriteCollapsed(Stream stream, std::string_view text);
  // Writes the summaries of what is counted and ends the thread; lines
  // written afterwards are written as they come.
  void Stop();

 private:
  struct Window {
    Stream stream;
    std::string line;
    ULONGLONG end;  // interrupt time
    unsigned long repeats = 0;
  };
  void Run();
  // Ends the windows that ended by `now` (all of them when `all`); lock_ held.
  void EndWindows(ULONGLONG now, bool all);

  Put put_;
  const ULONG windowMs_;
  std::mutex lock_;  // guards everything below and serialises put_
  std::map<std::string, Window> windows_;  // by stream and line
  std::deque<std::string> order_;          // keys, oldest window first
  bool stopped_ = false;
  KEVENT wake_;
  std::thread thread_;
};

// The program's log. Lines go to standard error as "comstrand-host: TEXT";
// event-log entries to the event-log file when one is open, else to
// standard error as "comstrand-host: event log: TEXT".
void Line(const std::string& text);
// A line a client can make come again and again, collapsed as above.
void Repeatable(const std::string& text);
// An event-log entry's text, collapsed as above.
void EventLogEntry(const std::string& text);
// Appends the event log's entries to `path` from now on.
bool UseEventLogFile(const std::string& path, std::string* error);
// Writes what is counted; called once the host is done with its clients.
void Stop();

}  // namespace hostlog

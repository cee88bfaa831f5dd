// The host's log: every line the host writes (its own start-up and stop
// lines, its failures, the connection lines, the pseudo-terminals' lines,
// the device socket's lines, the event log's entries) passes through here.
//
// Text is escaped, so that one event stays one line whatever a client or a
// peer put in it (a program path with a newline, a server's answer with a
// terminal's control sequence, a name that turns the rest of the line
// around).
//
// A line that a client can make the host write (a refused open, a refused
// connection, a refused session) is collapsed by the client's user and the
// kind of event, never by its text: the text holds what the client chose
// (process ids, program names, paths). The first line of a user and kind is
// written in full and opens a window of 10 s; the others of that user and
// kind within the window are counted, and when the window ends one line
// says how many came:
//
//   COM3: open by client 4242 (prog) refused: ... ... and 998 more like it from user nobody in 10 s
//
// A user has windows for a few kinds at once; lines of further kinds are
// counted for the user and summed up the same way, as are lines of users
// beyond those the log follows at once. Root, the host's administrators
// and the host itself keep their room however many users flood the log.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "platform/ke/ke.h"

namespace hostlog {

// The text as one log line: newline, carriage return and tab as \n, \r and
// \t, every other control character (C0, DEL, C1) and every byte that is
// not part of valid UTF-8 as \xNN, Unicode format characters (those that
// are invisible or turn the text's direction, U+200B to U+200F, U+202A to
// U+202E, U+2060 to U+206F, U+FEFF and the rest of their kind) and the line
// and paragraph separators as \u{NNNN}; everything else as it is (a
// backslash too, so that ordinary lines and NT paths read as they are).
std::string Escape(std::string_view text);

enum class Stream { kHost, kEventLog };

// What a user's lines may hold of the log at once: windows of this many
// kinds (beyond them the user's lines are counted together), and the users
// followed each on their own (beyond them lines are counted together as
// other users'). Root, administrators and the host are always followed.
constexpr size_t kKindsPerUser = 4;
constexpr size_t kUsersFollowed = 256;
// The host's own repeated lines are collapsed by their text, in up to this
// many windows.
constexpr size_t kHostWindows = 1024;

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
  // A line that a client of user `user` made come: collapsed by user and
  // `kind` (words of the host's, never the client's: "refused open of
  // COM3"). When the window ends (on the writer's own thread, whether or
  // not anything else comes) a counted line gets its summary line.
  void WriteFor(Stream stream, ULONG user, bool administrator, std::string_view kind, std::string_view text);
  // A line of the host's own that may come again and again: collapsed by its
  // text.
  void WriteCollapsed(Stream stream, std::string_view text);
  // Writes the summaries of what is counted and ends the thread; lines
  // written afterwards are written as they come.
  void Stop();

 private:
  enum class Slot { kKind, kOverflow };
  // Windows by stream, user, slot and kind; a user's overflow window has
  // no kind. Users are kept wider than a uid, so that the host and the
  // other users have numbers no user has.
  using Key = std::tuple<Stream, ULONG64, Slot, std::string>;
  using UserKey = std::pair<Stream, ULONG64>;
  struct Window {
    std::string line;  // the first line, escaped (none for an overflow)
    ULONGLONG end;     // interrupt time
    unsigned long repeats = 0;
  };
  struct Followed {
    size_t kinds = 0;  // its kind windows open
    bool overflow = false;
    bool reserved = false;  // root, an administrator or the host
  };
  // Collapses a line of the user's; lock_ held.
  void Collapse(Stream stream, ULONG64 user, bool reserved, std::string kind, std::string line);
  // Counts a line in the overflow window `key`, opened when missing;
  // lock_ held.
  void Count(Key key, ULONGLONG now);
  // Opens the window `key`, ending window length from now; lock_ held.
  void Open(Key key, std::string line, ULONGLONG now, unsigned long repeats);
  // Ends the windows that ended by `now` (all of them when `all`); lock_ held.
  void EndWindows(ULONGLONG now, bool all);
  std::string Summary(const Key& key, const Window& w) const;
  void Run();

  Put put_;
  const ULONG windowMs_;
  std::mutex lock_;  // guards everything below and serialises put_
  std::map<Key, Window> windows_;
  std::deque<Key> order_;  // oldest window first: all windows are as long
  std::map<UserKey, Followed> users_;
  size_t usersFollowed_[2] = {0, 0};  // by stream, those not reserved
  bool stopped_ = false;
  KEVENT wake_;
  std::thread thread_;
};

// The program's log. Lines go to standard error as "comstrand-host: TEXT";
// event-log entries to the event-log file when one is open, else to
// standard error as "comstrand-host: event log: TEXT".
void Line(const std::string& text);
// Every line that a client can make the host write comes through here:
// `user` is the client's user (its uid), `administrator` whether the
// client is one of the host's administrators (root always is), `kind` what
// happened in the host's words, with nothing the client chose in it (no
// process id, program name or path: "refused open of COM3", "refused
// socket client", "malformed message"). Collapsed as above.
void ClientLine(ULONG user, std::string_view kind, const std::string& text, bool administrator = false);
// An event-log entry that a client's request made come, the same way.
void ClientEventLogEntry(ULONG user, std::string_view kind, const std::string& text);
// A line of the host's own (not a client's) that may come again and again,
// collapsed by its text.
void Repeatable(const std::string& text);
// An event-log entry of the driver's own, collapsed by its text.
void EventLogEntry(const std::string& text);
// Appends the event log's entries to `path` from now on.
bool UseEventLogFile(const std::string& path, std::string* error);
// Writes what is counted; called once the host is done with its clients.
void Stop();

}  // namespace hostlog

// `terminal`: standard input to a port and the port to standard output. The
// port's connection changes (connected, refused, closed) are written to
// standard error as they happen, and a connection that fails or ends ends
// the command with exit status 1, so a port that cannot reach its server
// says why at once. Input that is not a terminal (a pipe, a file) is
// followed by a wait for the answer: the command ends once the port has
// been quiet for a while after the input ended. A request the port fails
// (the port was removed, the host was lost) ends it too, in words; Ctrl-C
// ends it with 130.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "host/tool/command.h"
#include "host/tool/control.h"
#include "host/tool/device.h"
#include "host/tool/interrupt.h"
#include "host/tool/options.h"
#include "host/tool/output.h"
#include "host/tool/status_view.h"
#include "serial/serial_ioctl.h"

namespace {

constexpr DWORD kWatchStepMs = 100;
// After the end of the input: how long the port must stay quiet, and how
// long a connection still being made may take before the quiet is counted
// without it.
constexpr unsigned long kQuietMs = 500;
constexpr auto kConnectionGrace = std::chrono::seconds(10);
// How long a connection that failed may still be read from the port.
constexpr auto kDrainLimit = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

// The ConnectionInfo event codes that tell a failure: the attempt's or the
// connection's close, and a failed connect; and the one of a new attempt.
constexpr ULONG kFailureEvents = 1u << 1 | 1u << 6;
constexpr ULONG kAttemptEvent = 1u << 3;
// How long after the open an attempt must begin before the port's status is
// taken as it stands.
constexpr auto kNoAttemptAfter = std::chrono::seconds(2);

// Follows one port's ConnectionInfo record and tells its changes.
class ConnectionWatch {
 public:
  explicit ConnectionWatch(ULONG port) : port_(port) {}
  ~ConnectionWatch() { Stop(); }

  // Quietly does nothing when the host gives no status.
  void Start() {
    event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event_ == nullptr) return;
    view_ = OpenView();
    if (!view_) return;
    watching_ = true;
    tool::PortStatus s;
    if (view_->view.Read(port_, &s)) Remember(s);
    const Clock::time_point started = Clock::now();
    thread_ = std::thread([this, started] {
      while (!stop_) {
        if (WaitForSingleObject(event_, kWatchStepMs) != WAIT_OBJECT_0) {
          // No attempt came after the open: the port's session was there
          // already (taken over from its close delay) and what its status
          // says of its last failure holds for this open.
          tool::PortStatus s;
          if (!begun_ && Clock::now() - started >= kNoAttemptAfter && view_->view.Read(port_, &s)) {
            begun_ = true;
            if (s.state == 0) Tell(s, kFailureEvents);
          }
          continue;
        }
        // The events first: a record read after them shows at least what
        // they announced.
        const ULONG events = view_->view.TakeConnectionEvents(port_);
        view_->view.TakeChanges();
        tool::PortStatus s;
        if (!view_->view.Read(port_, &s)) {
          // The port's record came after the view was opened (a host
          // still starting its ports): a new view shows it.
          auto again = OpenView();
          if (!again || !again->view.Read(port_, &s)) continue;
          view_ = std::move(again);
        }
        Tell(s, events);
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (event_ != nullptr) CloseHandle(event_);
    event_ = nullptr;
  }
  // A failure was told and no connection is up.
  bool Failed() const { return failed_ && !connected_; }
  // The port's connection is up, or failed, or its status is not known:
  // nothing more to wait for before the answer.
  bool Settled() const { return !watching_ || connected_ || Failed(); }

 private:
  void Remember(const tool::PortStatus& s) {
    connected_ = s.connected;
    if (s.connected) begun_ = true;
    lastStatus_ = s.lastStatus;
    closeMessage_ = s.closeMessage;
  }
  // A failure is told when the record announced one (the same words as the
  // last failure's are a new failure too) or shows another than before;
  // only once this open's session began (an attempt, or a connection up),
  // so that the end of a session before it, told late, is not taken for
  // this one's.
  void Tell(const tool::PortStatus& s, ULONG events) {
    const std::string port = tool::ComName(port_);
    if ((events & kAttemptEvent) != 0) begun_ = true;
    if (s.connected && !connected_) {
      std::fprintf(stderr, "%s: %s: connected\n", tool::kProgram, port.c_str());
      failed_ = false;
    } else if (begun_ && !s.connected &&
               ((events & kFailureEvents) != 0 || s.lastStatus != lastStatus_ || s.closeMessage != closeMessage_ ||
                connected_)) {
      std::string why = !s.closeMessage.empty() ? s.closeMessage : tool::ConnectResultText(s.lastStatus);
      if (why.empty() && connected_) why = "the connection ended";
      if (!why.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", tool::kProgram, port.c_str(), why.c_str());
        failed_ = true;
      }
    }
    Remember(s);
  }

  // A view of the status blocks on a control handle of its own.
  struct View {
    tool::Device control;
    tool::StatusView view;
  };
  std::unique_ptr<View> OpenView() {
    auto v = std::make_unique<View>();
    if (!v->control.Open(tool::kControlDevice) || !v->view.Open(&v->control, event_)) return nullptr;
    return v;
  }

  ULONG port_;
  std::unique_ptr<View> view_;
  HANDLE event_ = nullptr;
  std::atomic<bool> stop_{false}, failed_{false}, connected_{false};
  bool watching_ = false;
  std::atomic<bool> begun_{false};  // this open's session began: an attempt started or a connection was up
  ULONG lastStatus_ = 0;
  std::string closeMessage_;
  std::thread thread_;
};

// Waits for an overlapped request in steps; one that `abandon` gives up on
// is cancelled (ERROR_OPERATION_ABORTED). True when it succeeded.
template <typename Abandon>
bool Finish(HANDLE h, OVERLAPPED* ov, DWORD* n, Abandon abandon) {
  for (;;) {
    if (GetOverlappedResultEx(h, ov, n, kWatchStepMs, 0)) return true;
    if (GetLastError() != WAIT_TIMEOUT) return false;
    if (abandon()) {
      CancelIo(h);
      return GetOverlappedResultEx(h, ov, n, INFINITE, 0);
    }
  }
}

int Run(const tool::Arguments& args) {
  const tool::Command& self = *tool::FindCommand("terminal");
  tool::Options options;
  std::string error;
  if (!options.Parse(args, {{"--quiet-ms", true}}, &error)) return tool::UsageError(self, error);
  if (options.operands().size() != 1) return tool::UsageError(self, "needs one DEVICE");
  unsigned long quietMs = kQuietMs;
  if (auto v = options.Value("--quiet-ms"); v && (!tool::ParseNumber(*v, &quietMs) || quietMs > 3600000))
    return tool::UsageError(self, "--quiet-ms takes milliseconds from 0 to 3600000");
  const std::string& name = options.operands()[0];
  if (!tool::ConnectToHost()) return tool::kExitFailed;
  const ULONG number = tool::ComNumber(name);
  ConnectionWatch watch(number);
  if (number != 0) watch.Start();
  tool::Device device;
  if (!device.Open(name)) return tool::OpenFailure(name, GetLastError(), platform::io::user::LastOpenRefusal());
  HANDLE h = device.handle();
  if (number != 0) {
    // Reads end as soon as a byte is there, or empty after a while.
    SERIAL_TIMEOUTS timeouts{MAXDWORD, MAXDWORD, kWatchStepMs, 0, 0};
    std::vector<UCHAR> in(sizeof timeouts), none;
    std::memcpy(in.data(), &timeouts, sizeof timeouts);
    device.Control(IOCTL_SERIAL_SET_TIMEOUTS, in, &none);
  }
  tool::CatchInterrupt();
  std::atomic<bool> stopping{false};
  std::atomic<bool> drain{false};                 // stopping takes what the port still holds first
  std::atomic<DWORD> readFailure{ERROR_SUCCESS};  // why the port's reads ended early
  std::atomic<Clock::rep> lastByte{0};            // when the port last gave bytes
  // Whatever ends the command before its input and the answer are done.
  auto cutShort = [&] { return tool::Interrupted() || watch.Failed() || readFailure != ERROR_SUCCESS; };
  // The port to standard output. A read waits in steps, so that the end of
  // the input stops it even when it was between two reads; when draining,
  // the reads go on until one finds the port empty.
  std::thread reader([h, &stopping, &drain, &lastByte, &readFailure] {
    auto abandon = [&] { return stopping && !drain; };
    // When the draining began (the port's reads are bounded by it).
    Clock::time_point drainFrom{};
    auto stoppedAt = [&] {
      if (drainFrom == Clock::time_point{}) drainFrom = Clock::now();
      return drainFrom;
    };
    while (!abandon()) {
      char buf[4096];
      OVERLAPPED ov{};
      DWORD n = 0;
      BOOL ok = ReadFile(h, buf, sizeof buf, &n, &ov);
      if (!ok && GetLastError() == ERROR_IO_PENDING) ok = Finish(h, &ov, &n, abandon);
      if (!ok) {
        if (!stopping) readFailure = GetLastError();
        return;
      }
      if (stopping && (n == 0 || Clock::now() - stoppedAt() > kDrainLimit)) return;
      if (n) {
        fwrite(buf, 1, n, stdout);
        fflush(stdout);
        lastByte = Clock::now().time_since_epoch().count();
      }
    }
  });
  DWORD failure = ERROR_SUCCESS;  // a write the port failed
  char buf[4096];
  while (!cutShort()) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kWatchStepMs)) <= 0) continue;
    ssize_t got = read(0, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    OVERLAPPED ov{};
    DWORD n;
    if (!WriteFile(h, buf, static_cast<DWORD>(got), &n, &ov) &&
        (GetLastError() != ERROR_IO_PENDING || !Finish(h, &ov, &n, cutShort))) {
      // A write given up on for what cut the command short is no failure of its own.
      if (!cutShort()) failure = GetLastError();
      break;
    }
  }
  if (failure == ERROR_SUCCESS && !cutShort() && !isatty(0)) {
    // The answer to the input: once the connection is up (or failed, or
    // has had its time), the port must stay quiet for quietMs.
    const Clock::time_point ended = Clock::now();
    Clock::time_point quietFrom = ended;
    bool settled = false;
    while (!cutShort()) {
      const Clock::time_point now = Clock::now();
      if (!settled && (watch.Settled() || now - ended >= kConnectionGrace)) {
        settled = true;
        quietFrom = now;
      }
      quietFrom = std::max(quietFrom, Clock::time_point(Clock::duration(lastByte.load())));
      if (settled && now - quietFrom >= std::chrono::milliseconds(quietMs)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // A connection that failed or ended may have left its last bytes in the
  // port: they are written out before the command ends.
  drain = watch.Failed() && !tool::Interrupted() && readFailure == ERROR_SUCCESS;
  stopping = true;
  reader.join();
  watch.Stop();
  // What ended it, in words (a failed connection has said why already).
  if (failure == ERROR_SUCCESS) failure = readFailure;
  if (failure != ERROR_SUCCESS) return tool::Fail(name, failure);
  if (tool::Interrupted()) return tool::InterruptedExit();
  if (watch.Failed()) return tool::kExitFailed;
  return tool::kExitOk;
}

const tool::Registration kTerminal{{
    .name = "terminal",
    .synopsis = "terminal DEVICE [--quiet-ms N]",
    .summary = "a terminal on a port: standard input to it, what it receives to standard output",
    .help = "DEVICE is a port such as COM3. Ends at the end of standard input; input from a pipe or a\n"
            "file is followed by the answer: the command ends once the port's connection is up and the\n"
            "port has then been quiet for N ms (--quiet-ms, default 500). The port's connection\n"
            "changes go to standard error as they happen (\"comstrand-tool: COM3: WINSOCK: connection\n"
            "refused\"); a connection that fails or ends ends the command at once, with exit status 1\n"
            "(a port that retries is tried again by running the command again). Exit status 1 as well\n"
            "when the port could not be opened, or fails a read or a write (\"comstrand-tool: COM3: the\n"
            "port was removed\"); 130 after Ctrl-C.\n",
    .run = Run,
}};

}  // namespace

// `terminal`: standard input to a port and the port to standard output. The
// port's connection changes (connected, refused, closed) are written to
// standard error as they happen, so a port that cannot reach its server
// says why. Input that is not a terminal (a pipe, a file) is followed by a
// wait for the answer: the command ends once the port has been quiet for a
// while after the input ended.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/tool/command.h"
#include "host/tool/control.h"
#include "host/tool/device.h"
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

using Clock = std::chrono::steady_clock;

// Follows one port's ConnectionInfo record and tells its changes.
class ConnectionWatch {
 public:
  explicit ConnectionWatch(ULONG port) : port_(port) {}
  ~ConnectionWatch() { Stop(); }

  // Quietly does nothing when the host gives no status.
  void Start() {
    event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event_ == nullptr || !control_.Open(tool::kControlDevice) || !view_.Open(&control_, event_)) return;
    watching_ = true;
    tool::PortStatus s;
    if (view_.Read(port_, &s)) Remember(s);
    thread_ = std::thread([this] {
      while (!stop_) {
        if (WaitForSingleObject(event_, kWatchStepMs) != WAIT_OBJECT_0) continue;
        view_.TakeChanges();
        tool::PortStatus s;
        if (view_.Read(port_, &s)) Tell(s);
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
    lastStatus_ = s.lastStatus;
    closeMessage_ = s.closeMessage;
  }
  void Tell(const tool::PortStatus& s) {
    const std::string port = tool::ComName(port_);
    if (s.connected && !connected_) {
      std::fprintf(stderr, "%s: %s: connected\n", tool::kProgram, port.c_str());
      failed_ = false;
    } else if (!s.connected && (s.lastStatus != lastStatus_ || s.closeMessage != closeMessage_ || connected_)) {
      std::string why = !s.closeMessage.empty() ? s.closeMessage : tool::ConnectResultText(s.lastStatus);
      if (!why.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", tool::kProgram, port.c_str(), why.c_str());
        failed_ = true;
      }
    }
    Remember(s);
  }

  ULONG port_;
  tool::Device control_;
  tool::StatusView view_;
  HANDLE event_ = nullptr;
  std::atomic<bool> stop_{false}, failed_{false}, connected_{false};
  bool watching_ = false;
  ULONG lastStatus_ = 0;
  std::string closeMessage_;
  std::thread thread_;
};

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
  std::atomic<bool> stopping{false};
  std::atomic<Clock::rep> lastByte{0};  // when the port last gave bytes
  // The port to standard output. A read waits in steps, so that the end of
  // the input stops it even when it was between two reads.
  std::thread reader([h, &stopping, &lastByte] {
    while (!stopping) {
      char buf[4096];
      OVERLAPPED ov{};
      DWORD n = 0;
      BOOL ok = ReadFile(h, buf, sizeof buf, &n, &ov);
      while (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResultEx(h, &ov, &n, kWatchStepMs, 0);
        if (ok || GetLastError() != WAIT_TIMEOUT) break;
        if (stopping) {
          CancelIo(h);
          GetOverlappedResultEx(h, &ov, &n, INFINITE, 0);
          return;
        }
        SetLastError(ERROR_IO_PENDING);
      }
      if (!ok) return;
      if (n) {
        fwrite(buf, 1, n, stdout);
        fflush(stdout);
        lastByte = Clock::now().time_since_epoch().count();
      }
    }
  });
  int code = tool::kExitOk;
  char buf[4096];
  for (;;) {
    ssize_t got = read(0, buf, sizeof buf);
    if (got <= 0) break;
    OVERLAPPED ov{};
    DWORD n;
    if (!WriteFile(h, buf, static_cast<DWORD>(got), &n, &ov) &&
        (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResultEx(h, &ov, &n, INFINITE, 0))) {
      code = tool::Fail("write to " + name, GetLastError());
      break;
    }
  }
  if (code == tool::kExitOk && !isatty(0)) {
    // The answer to the input: once the connection is up (or failed, or
    // has had its time), the port must stay quiet for quietMs.
    const Clock::time_point ended = Clock::now();
    Clock::time_point quietFrom = ended;
    bool settled = false;
    for (;;) {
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
  stopping = true;
  reader.join();
  watch.Stop();
  if (code == tool::kExitOk && watch.Failed()) code = tool::kExitFailed;
  return code;
}

const tool::Registration kTerminal{{
    .name = "terminal",
    .synopsis = "terminal DEVICE [--quiet-ms N]",
    .summary = "a terminal on a port: standard input to it, what it receives to standard output",
    .help = "DEVICE is a port such as COM3. Ends at the end of standard input; input from a pipe or a\n"
            "file is followed by the answer: the command ends once the port's connection is up and the\n"
            "port has then been quiet for N ms (--quiet-ms, default 500). The port's connection\n"
            "changes go to standard error as they happen (\"comstrand-tool: COM3: WINSOCK: connection\n"
            "refused\"). Exit status 1 when the port could not be opened or written, or its connection\n"
            "failed and was not up at the end.\n",
    .run = Run,
}};

}  // namespace

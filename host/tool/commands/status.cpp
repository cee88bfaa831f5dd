// `status`: one line per port from the status blocks the host maps into
// this process; with --watch the lines are written again at every change.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "control/control_requests.h"
#include "host/tool/command.h"
#include "host/tool/control.h"
#include "host/tool/interrupt.h"
#include "host/tool/options.h"
#include "host/tool/output.h"
#include "host/tool/status_view.h"

namespace {

constexpr DWORD kQuietCheckMs = 2000;
constexpr DWORD kWaitStepMs = 100;

const tool::Command& Self() { return *tool::FindCommand("status"); }

// The ports' counts; a change means the port list changed and the blocks
// mapped so far no longer show every port.
bool PortTotals(tool::Device* control, ULONG* total) {
  std::vector<UCHAR> counts(16, 0), answer(16);
  if (!control->Control(CTLIOCTL_PORTCOUNTS, counts, &answer) || answer.size() < 16) return false;
  *total = tool::Get32(answer.data() + 8) + (tool::Get32(answer.data() + 12) << 16);
  return true;
}

// The lines for the asked ports (every port with a record when none was
// asked), and the error lines of asked ports that have none.
struct Block {
  std::string lines, missing;
  bool operator==(const Block&) const = default;
};

Block Lines(const tool::StatusView& view, const std::vector<ULONG>& asked) {
  Block block;
  std::vector<ULONG> ports = asked.empty() ? view.Ports() : asked;
  if (ports.empty()) block.lines += "no ports\n";
  for (ULONG n : ports) {
    tool::PortStatus status;
    if (view.Read(n, &status)) block.lines += tool::FormatStatus(status) + "\n";
    else block.missing += std::string(tool::kProgram) + ": " + tool::ComName(n) + ": no such port\n";
  }
  return block;
}

void Print(const Block& block) {
  std::fputs(block.lines.c_str(), stdout);
  std::fflush(stdout);
  std::fputs(block.missing.c_str(), stderr);
  std::fflush(stderr);
}

struct Session {
  tool::Device control;
  tool::StatusView view;
  ULONG totals = 0;
};

bool OpenSession(Session* s, HANDLE event) {
  if (!tool::OpenControl(&s->control)) return false;
  if (!s->view.Open(&s->control, event)) {
    tool::ControlFailure("reading the port status", GetLastError());
    return false;
  }
  PortTotals(&s->control, &s->totals);
  return true;
}

int Run(const tool::Arguments& args) {
  tool::Options options;
  std::string error;
  if (!options.Parse(args, {{"--watch", false}}, &error)) return tool::UsageError(Self(), error);
  std::vector<ULONG> asked;
  for (const std::string& name : options.operands()) {
    ULONG n = tool::ComNumber(name);
    if (n == 0) return tool::UsageError(Self(), "not a port name: " + name);
    asked.push_back(n);
  }
  const bool watch = options.Has("--watch");
  if (!tool::ConnectToHost()) return tool::kExitFailed;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return tool::Fail("cannot make an event", GetLastError());
  auto session = std::make_unique<Session>();
  if (!OpenSession(session.get(), event)) {
    CloseHandle(event);
    return tool::kExitFailed;
  }
  Block shown = Lines(session->view, asked);
  bool ok = shown.missing.empty();
  Print(shown);
  if (watch) {
    tool::CatchInterrupt();
    const bool screen = isatty(1);
    DWORD quietMs = 0;
    bool failed = false;
    while (!tool::Interrupted()) {
      // In steps, so that Ctrl-C is seen at once.
      DWORD waited = WaitForSingleObject(event, kWaitStepMs);
      if (waited == WAIT_FAILED) {
        failed = true;
        tool::Fail("watching the ports", GetLastError());
        break;
      }
      if (waited == WAIT_TIMEOUT) {
        quietMs += kWaitStepMs;
        if (quietMs < kQuietCheckMs) continue;
        quietMs = 0;
        // A port list change gives no event of its own: look again.
        ULONG totals = 0;
        if (!PortTotals(&session->control, &totals)) {
          failed = true;
          tool::Fail("watching the ports", GetLastError());
          break;
        }
        if (totals == session->totals) continue;
        session = std::make_unique<Session>();
        if (!OpenSession(session.get(), event)) {
          failed = true;
          break;
        }
      }
      // A change event may touch a field the lines do not show (the data
      // counters) or come twice for one change: only new lines are written.
      session->view.TakeChanges();
      Block block = Lines(session->view, asked);
      if (block == shown) continue;
      shown = block;
      if (screen) std::printf("\033[H\033[2J");
      else std::printf("\n");
      Print(shown);
    }
    session.reset();
    CloseHandle(event);
    return failed ? tool::kExitFailed : tool::InterruptedExit();
  }
  session.reset();
  CloseHandle(event);
  return ok ? tool::kExitOk : tool::kExitFailed;
}

const tool::Registration kStatus{{
    .name = "status",
    .synopsis = "status [COMn...] [--watch]",
    .summary = "one line per port: open, data, modem lines, connection state and last result",
    .help = "Without port names every port is shown. Each line gives whether the port is open and data\n"
            "is flowing, its modem lines, the connection's state, the remote address and port, COM Port\n"
            "Control, the cipher, the last connect result and the message of the last close, e.g.\n"
            "\n"
            "  COM1: open, lines DTR RTS CTS DSR; connected, remote 127.0.0.1:7102, COM Port Control\n"
            "  COM3: closed, lines none; idle, last connect: WINSOCK: connection refused,\n"
            "        closed: WINSOCK: connection refused\n"
            "\n"
            "--watch  write the lines again whenever one of them changes, until Ctrl-C.\n"
            "\n"
            "A port that does not exist is said on standard error (\"comstrand-tool: COM9: no such\n"
            "port\"). Exit status 0 when every asked port was shown, 1 when a port does not exist or\n"
            "the host could not be asked or was lost while watching; --watch ends with 130 after Ctrl-C.\n",
    .run = Run,
}};

}  // namespace

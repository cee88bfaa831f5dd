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
// asked); *ok false when an asked port has none.
std::string Block(const tool::StatusView& view, const std::vector<ULONG>& asked, bool* ok) {
  std::string block;
  std::vector<ULONG> ports = asked.empty() ? view.Ports() : asked;
  if (ports.empty()) block += "no ports\n";
  for (ULONG n : ports) {
    tool::PortStatus status;
    if (view.Read(n, &status)) {
      block += tool::FormatStatus(status) + "\n";
    } else {
      block += tool::ComName(n) + ": no such port\n";
      *ok = false;
    }
  }
  return block;
}

void Print(const std::string& block) {
  std::fputs(block.c_str(), stdout);
  std::fflush(stdout);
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
  bool ok = true;
  std::string shown = Block(session->view, asked, &ok);
  Print(shown);
  if (watch) {
    tool::CatchInterrupt();
    const bool screen = isatty(1);
    while (!tool::Interrupted()) {
      DWORD waited = WaitForSingleObject(event, kQuietCheckMs);
      if (waited == WAIT_FAILED) {
        tool::Fail("lost the host", GetLastError());
        ok = false;
        break;
      }
      if (waited == WAIT_TIMEOUT) {
        // A port list change gives no event of its own: look again.
        ULONG totals = 0;
        if (!PortTotals(&session->control, &totals)) {
          tool::Fail("lost the host", GetLastError());
          ok = false;
          break;
        }
        if (totals == session->totals) continue;
        session = std::make_unique<Session>();
        if (!OpenSession(session.get(), event)) {
          ok = false;
          break;
        }
      }
      // A change event may touch a field the lines do not show (the data
      // counters) or come twice for one change: only new lines are written.
      session->view.TakeChanges();
      bool present = true;
      std::string block = Block(session->view, asked, &present);
      if (block == shown) continue;
      shown = block;
      if (screen) std::printf("\033[H\033[2J");
      else std::printf("\n");
      Print(shown);
    }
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
            "Exit status 0 when every asked port was shown, 1 when a port does not exist or the host\n"
            "could not be asked.\n",
    .run = Run,
}};

}  // namespace

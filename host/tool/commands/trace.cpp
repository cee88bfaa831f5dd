// `trace`: follows the host's trace of the ports, as `tail -f` follows a
// file: the ports' messages as text, their data (with --data) as hex and
// text, until Ctrl-C.
#include <chrono>
#include <cstdio>
#include <thread>

#include "control/control_requests.h"
#include "core/trace_buffer.h"
#include "host/tool/command.h"
#include "host/tool/control.h"
#include "host/tool/interrupt.h"
#include "host/tool/options.h"
#include "host/tool/output.h"
#include "host/tool/trace_follow.h"

namespace {

// Follows the host's trace in three steps: the operands become a list of port names, the control
// device hands over the trace buffer and takes the port filter, and a loop polls that buffer and
// prints its entries. The host and the follower are given the same capacity, so the two must not
// drift apart. A signal only sets a flag, which the loop checks once a round; leaving Run then
// closes the device handle.
constexpr ULONG kCapacity = 4u << 20;
constexpr auto kPollInterval = std::chrono::milliseconds(10);

const tool::Command& Self() { return *tool::FindCommand("trace"); }

int Run(const tool::Arguments& args) {
  tool::Options options;
  std::string error;
  if (!options.Parse(args, {{"--filter", true}, {"--data", false}}, &error)) return tool::UsageError(Self(), error);
  std::string ports;
  // Each name goes to its number and back, so the host gets one spelling: "com3 Com12" becomes
  // "COM3,COM12". A repeated name stays repeated.
  for (const std::string& name : options.operands()) {
    ULONG n = tool::ComNumber(name);
    if (n == 0) return tool::UsageError(Self(), "not a port name: " + name);
    ports += (ports.empty() ? "" : ",") + tool::ComName(n);
  }
  const std::string filter = options.Value("--filter").value_or("");
  const bool data = options.Has("--data");

  tool::Device control;
  if (!tool::OpenControl(&control)) return tool::kExitFailed;
  std::vector<UCHAR> open(12, 0), answer(12);
  tool::Put32(open.data(), kCapacity);
  // Control shrinks the answer to the bytes that came back, so the size test must pass before
  // Get64 reads bytes 4 to 11.
  if (!control.Control(CTLIOCTL_TRACEOPEN, open, &answer) || answer.size() < 12)
    return tool::ControlFailure("reading the trace", GetLastError());
  auto* buffer = reinterpret_cast<const UCHAR*>(static_cast<ULONG_PTR>(tool::Get64(answer.data() + 4)));
  if (buffer == nullptr) return tool::FailWith("the host gave no trace buffer");
  if (!ports.empty()) {
    // The first four bytes stay zero and the names fill the rest of the record. Without operands
    // no filter is sent.
    std::vector<UCHAR> request(kTraceFilterLength, 0), none;
    tool::PutText(request.data() + 4, kTraceFilterLength - 4, ports);
    if (!control.Control(CTLIOCTL_TRACEFILTER, request, &none))
      return tool::ControlFailure("choosing the traced ports", GetLastError());
  }

  tool::CatchInterrupt();
  std::fprintf(stderr, "%s: following the trace of %s; Ctrl-C ends\n", tool::kProgram,
               ports.empty() ? "every port" : ports.c_str());
  tool::TraceFollower follower(buffer, kCapacity);
  while (!tool::Interrupted()) {
    bool lost = false;
    follower.Poll(
        [&](const tool::TraceEntry& entry) {
          if (entry.kind != TRACE_TEXT && !data) return;
          // The text is sought in the entry's own data, case and all, before formatting, so a
          // match has to lie within one entry.
          if (!filter.empty() && entry.data.find(filter) == std::string::npos) return;
          std::printf("%s\n", tool::FormatTraceEntry(entry).c_str());
        },
        &lost);
    if (lost) std::printf("(the trace started again from its beginning: older records were lost)\n");
    // Into a pipe or a file stdout is buffered in blocks; the flush lets a reader see each round's
    // lines at once.
    std::fflush(stdout);
    std::this_thread::sleep_for(kPollInterval);
  }
  return tool::InterruptedExit();
}

const tool::Registration kTrace{{
    .name = "trace",
    .synopsis = "trace [COMn...] [--filter TEXT] [--data]",
    .summary = "follows the ports' messages (and data) as they happen, until Ctrl-C",
    .help = "Follows the host's trace as `tail -f` follows a file: each port's messages as text, e.g.\n"
            "\n"
            "  19:02:11.508 COM1 Connecting to server 127.0.0.1[7102]\n"
            "  19:02:11.509 COM1 WINSOCK: connection refused\n"
            "\n"
            "COMn...        only these ports (default: every port)\n"
            "--data         the data too, in hex and as text, \"to port\" (from the server) or \"from\n"
            "               port\" (written by the application)\n"
            "--filter TEXT  only the messages (and data) that contain TEXT\n"
            "\n"
            "Reading the trace is for the host's administrators. Exit status 130 after Ctrl-C, 1 when\n"
            "the host refused.\n",
    .run = Run,
}};

}  // namespace

// The session loop of autoconfig, detect-proxy and test-proxy.
#include "host/tool/sessions.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "control/control_requests.h"
#include "control/session_requests.h"
#include "host/host_list.h"
#include "host/tool/command.h"
#include "host/tool/control.h"
#include "host/tool/interrupt.h"
#include "host/tool/output.h"
#include "host/tool/record_words.h"

namespace tool {
namespace {

// Runs a probe session from its start request to the tool's exit status, and checks the host and
// port text given for one. A caller gets a zeroed request with its header from SessionStartRecord,
// fills in the rest and passes it to RunSession, which adds the event handle and starts the
// session. RunSession then drains the session's records, prints them and feeds them to
// SessionProgress, whose verdict decides the result. SplitHostPort parses the text, while the two
// Problem functions put into words why a text was turned down.
constexpr LONG kSessionEnded = 0x7fff;
// Byte offsets in the requests and answers. A record holds its code at 24, its value at 28 and 192
// bytes of text from 32, so the fetched flag follows at 24 + 8 + 192 = 224.
constexpr size_t kEventAt = 16, kNotificationAt = 24, kFetchedAt = 224;
constexpr DWORD kWaitMs = 250;
// A wait is told once the session has been silent this long in it, so that
// the waits that end at once stay quiet.
constexpr auto kQuietBeforeTelling = std::chrono::seconds(1);

// Sends a request that carries nothing but its operation. On false the callers read the reason
// with GetLastError, so nothing may come between.
bool Simple(Device& device, ULONG op, ULONG length, std::vector<UCHAR>* answer) {
  std::vector<UCHAR> request(length, 0);
  Put32(request.data() + 4, op);
  answer->assign(length, 0);
  return device.Control(CTLIOCTL_AUTOCONFIG, request, answer);
}

// The login name of the user the host counts this tool's sessions for.
std::string UserName() {
  const uid_t uid = geteuid();
  passwd entry{}, *found = nullptr;
  char buffer[4096];
  // A user without a passwd entry gives 0 with a null `found`, so both are checked; the number
  // then stands in for the name.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

// A refused start; the caps on sessions say which one refused it.
int StartFailure(const std::string& what, DWORD error) {
  const std::string starting = "starting the " + what + ": ";
  if (error == ERROR_NOT_ENOUGH_QUOTA)
    return FailWith(starting + "user " + UserName() + " already runs " + std::to_string(kSessionsPerUser) +
                    " sessions, the most one user may");
  if (error == ERROR_NO_SYSTEM_RESOURCES)
    return FailWith(starting + "the host already runs as many sessions as it allows (" +
                    std::to_string(kSessionsInAll) + " in all, of which the last " +
                    std::to_string(kSessionsKeptForAdministrators) +
                    " are kept for its administrators), or has no memory for another");
  // Cuts the trailing ": ", which only the two messages above need.
  return ControlFailure(starting.substr(0, starting.size() - 2), error);
}

}  // namespace

std::vector<UCHAR> SessionStartRecord(ULONG type, ULONG size) {
  std::vector<UCHAR> record(size, 0);
  Put32(record.data(), size);
  Put32(record.data() + 4, AUTOCONFIG_START);
  Put32(record.data() + 8, type);
  return record;
}

void Put16(UCHAR* p, USHORT value) { std::memcpy(p, &value, 2); }

// Takes "name[7007]" or "name(7007)". The outputs may be written even when the result is false, so
// use them only on true. A bare host leaves the port 0.
bool SplitHostPort(const std::string& text, std::string* host, unsigned long* port, bool allowBare) {
  size_t open = text.find_first_of("[(");
  if (open == std::string::npos) {
    *host = text;
    *port = 0;
    return allowBare && !text.empty();
  }
  char close = text[open] == '[' ? ']' : ')';
  // At least one digit must stand between the brackets: "h[7]" has open = 1 and size 4, just
  // enough. This keeps an empty string from std::stoul.
  if (text.back() != close || text.size() < open + 3) return false;
  std::string digits = text.substr(open + 1, text.size() - open - 2);
  // Five digits at most keep std::stoul from overflowing; 65536 to 99999 still get through to the
  // range check below.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = std::stoul(digits);
  *host = text.substr(0, open);
  return *port >= 1 && *port <= 65535 && !host->empty();
}

std::string HostListProblem(const std::string& hosts) {
  const std::vector<std::string> names = hostlist::Names(hosts);
  if (names.empty()) return "the host is missing";
  if (auto undiallable = hostlist::UndiallableNames(hosts); !undiallable.empty()) {
    const std::string& words = undiallable.front();
    return words.rfind("IPv6", 0) == 0 ? words + "; give a host name or an IPv4 address" : words;
  }
  for (const std::string& name : names)
    for (unsigned char c : name)
      if (!std::isalnum(c) && c != '.' && c != '-' && c != '_')
        return "\"" + name + "\" is not a host name or an IPv4 address";
  return "";
}

// Doesn't examine the port itself: whatever isn't a missing or undiallable host is reported as a
// port problem.
std::string HostPortProblem(const std::string& text) {
  if (text.empty()) return "HOST[PORT] is empty: the host and the port are missing";
  const std::string hosts = text.substr(0, text.find_first_of("[("));
  // A host missing or written as the driver does not dial it says so,
  // whatever its port.
  if (hostlist::Names(hosts).empty() || !hostlist::UndiallableNames(hosts).empty())
    return "cannot dial " + text + ": " + HostListProblem(hosts);
  return "HOST[PORT] needs a port from 1 to 65535: " + text;
}

int RunSession(const std::string& what, std::vector<UCHAR>& start, SessionProgress& progress) {
  Device device;
  if (!OpenControl(&device)) return kExitFailed;
  // Auto-reset and unsignalled at first, so each successful wait consumes the signal.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return Fail("cannot make an event", GetLastError());
  // `start` must reach at least 24 bytes, as the handle fills bytes 16 to 23.
  Put64(start.data() + kEventAt, reinterpret_cast<ULONG64>(event));
  std::vector<UCHAR> answer(start.size());
  if (!device.Control(CTLIOCTL_AUTOCONFIG, start, &answer)) {
    DWORD error = GetLastError();
    CloseHandle(event);
    return StartFailure(what, error);
  }
  // Until here Ctrl-C ends the tool at once (the host stops the session of
  // a tool that went); from here on it stops the session itself.
  CatchInterrupt();
  int status = kExitOk;
  bool ended = false;
  auto lastRecord = std::chrono::steady_clock::now();
  std::string told;  // the wait last told
  while (!ended && !Interrupted()) {
    // The result isn't needed: the records are polled after a time-out too, which also lets the
    // loop notice Ctrl-C and a silent wait.
    WaitForSingleObject(event, kWaitMs);
    const SessionWait& wait = progress.Wait();
    // Silence counts from the last record, and a wait worded like the last one told isn't
    // repeated.
    if (wait.seconds != 0 && wait.what != told && std::chrono::steady_clock::now() - lastRecord >= kQuietBeforeTelling) {
      std::fprintf(stderr, "%s: waiting for %s (at most %u s)\n", kProgram, wait.what.c_str(), wait.seconds);
      told = wait.what;
    }
    // Several records may stand behind one signal, so fetch until none is left.
    for (;;) {
      std::vector<UCHAR> out;
      if (!Simple(device, AUTOCONFIG_GETNOTIFICATION, kAutoConfigGetNotification, &out)) {
        status = ControlFailure("reading the " + what, GetLastError());
        ended = true;
        break;
      }
      if (out[kFetchedAt] != 1) break;
      LONG code = static_cast<LONG>(Get32(out.data() + kNotificationAt));
      LONG value = static_cast<LONG>(Get32(out.data() + kNotificationAt + 4));
      std::string text = GetText(out.data() + kNotificationAt + 8, 192);
      // Printed before progress takes the record, because the words depend on the context ahead of
      // it: 0x57fff still belongs to the attempt that it closes.
      std::printf("%s\n", RecordLine(code, value, text, progress.Context()).c_str());
      std::fflush(stdout);
      progress.Record(code, value, text);
      lastRecord = std::chrono::steady_clock::now();
      if (code == kSessionEnded) {
        ended = true;
        break;
      }
    }
  }
  // Stops a session still running (Ctrl-C) and lets go of an ended one.
  std::vector<UCHAR> out;
  Simple(device, AUTOCONFIG_STOP, kAutoConfigStop, &out);
  CloseHandle(event);
  // Only an interrupt leaves the loop with `ended` false; a failed read sets it and returns its
  // own status below.
  if (!ended) {
    std::fprintf(stderr, "%s: the %s was stopped\n", kProgram, what.c_str());
    return kExitInterrupted + InterruptSignal();
  }
  if (status != kExitOk) return status;
  if (progress.Reached()) return kExitOk;
  const std::string& why = progress.DecidingFailure();
  return FailWith("the " + what + " " + progress.Missed() + (why.empty() ? "" : ": " + why));
}

}  // namespace tool

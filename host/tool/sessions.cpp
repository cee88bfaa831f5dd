// The session loop of autoconfig, detect-proxy and test-proxy.
#include "host/tool/sessions.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "control/control_requests.h"
#include "host/tool/command.h"
#include "host/tool/control.h"
#include "host/tool/interrupt.h"
#include "host/tool/output.h"

namespace tool {
namespace {

constexpr LONG kSessionEnded = 0x7fff;
constexpr size_t kEventAt = 16, kNotificationAt = 24, kFetchedAt = 224;
constexpr DWORD kWaitMs = 250;
// A wait is told once the session has been silent this long in it, so that
// the waits that end at once stay quiet.
constexpr auto kQuietBeforeTelling = std::chrono::seconds(1);

bool Simple(Device& device, ULONG op, ULONG length, std::vector<UCHAR>* answer) {
  std::vector<UCHAR> request(length, 0);
  Put32(request.data() + 4, op);
  answer->assign(length, 0);
  return device.Control(CTLIOCTL_AUTOCONFIG, request, answer);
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

bool SplitHostPort(const std::string& text, std::string* host, unsigned long* port, bool allowBare) {
  size_t open = text.find_first_of("[(");
  if (open == std::string::npos) {
    *host = text;
    *port = 0;
    return allowBare && !text.empty();
  }
  char close = text[open] == '[' ? ']' : ')';
  if (text.back() != close || text.size() < open + 3) return false;
  std::string digits = text.substr(open + 1, text.size() - open - 2);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = std::stoul(digits);
  *host = text.substr(0, open);
  return *port >= 1 && *port <= 65535 && !host->empty();
}

std::string FormatRecord(LONG code, LONG value, const char* text) {
  char head[48];
  std::snprintf(head, sizeof head, "0x%05x %ld", static_cast<unsigned>(code), static_cast<long>(value));
  std::string line = head;
  if (text[0] != '\0') line += ' ';
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c == '\\') {
      line += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      line += hex;
    } else {
      line += static_cast<char>(c);
    }
  }
  return line;
}

int RunSession(const std::string& what, std::vector<UCHAR>& start, SessionProgress& progress) {
  Device device;
  if (!OpenControl(&device)) return kExitFailed;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return Fail("cannot make an event", GetLastError());
  Put64(start.data() + kEventAt, reinterpret_cast<ULONG64>(event));
  std::vector<UCHAR> answer(start.size());
  if (!device.Control(CTLIOCTL_AUTOCONFIG, start, &answer)) {
    DWORD error = GetLastError();
    CloseHandle(event);
    return ControlFailure("starting the " + what, error);
  }
  CatchInterrupt();
  int status = kExitOk;
  bool ended = false;
  auto lastRecord = std::chrono::steady_clock::now();
  std::string told;  // the wait last told
  while (!ended && !Interrupted()) {
    WaitForSingleObject(event, kWaitMs);
    const SessionWait& wait = progress.Wait();
    if (wait.seconds != 0 && wait.what != told && std::chrono::steady_clock::now() - lastRecord >= kQuietBeforeTelling) {
      std::fprintf(stderr, "%s: waiting for %s (at most %u s)\n", kProgram, wait.what.c_str(), wait.seconds);
      told = wait.what;
    }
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
      std::printf("%s\n", FormatRecord(code, value, text.c_str()).c_str());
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
  if (!ended) std::fprintf(stderr, "%s: the %s was stopped\n", kProgram, what.c_str());
  CloseHandle(event);
  if (status != kExitOk) return status;
  return progress.Reached() ? kExitOk : kExitFailed;
}

}  // namespace tool

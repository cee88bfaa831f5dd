// A tool's side of CTLIOCTL_AUTOCONFIG for the session tests: start records
// of each type, STOP, and fetching records until the session's end.
#pragma once

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "control/control_requests.h"
#include "platform/io/user.h"
#include "platform/ke/clock.h"
#include "tests/support/wait.h"

namespace sessiontest {

struct Record {
  LONG code;
  LONG value;
  std::string text;
};

inline void Put16(std::vector<UCHAR>& b, size_t at, USHORT v) { std::memcpy(b.data() + at, &v, 2); }
inline void Put32(std::vector<UCHAR>& b, size_t at, ULONG v) { std::memcpy(b.data() + at, &v, 4); }
inline void PutText(std::vector<UCHAR>& b, size_t at, const std::string& text) {
  std::memcpy(b.data() + at, text.data(), text.size());
}

inline std::vector<UCHAR> StartRecord(ULONG type) {
  ULONG size = type == SESSION_SERVER ? kAutoConfigStartServer
               : type == SESSION_PROXYDETECT ? kAutoConfigStartProxyDetect : kAutoConfigStartProxyTest;
  std::vector<UCHAR> b(size, 0);
  Put32(b, 0, size);
  Put32(b, 4, AUTOCONFIG_START);
  Put32(b, 8, type);
  return b;
}

inline DWORD Ioctl(HANDLE h, std::vector<UCHAR>& b) {
  DWORD n = 0;
  BOOL ok = DeviceIoControl(h, CTLIOCTL_AUTOCONFIG, b.data(), static_cast<DWORD>(b.size()), b.data(),
                            static_cast<DWORD>(b.size()), &n, nullptr);
  return ok ? 0 : GetLastError();
}

inline DWORD Stop(HANDLE h) {
  std::vector<UCHAR> b(kAutoConfigStop, 0);
  Put32(b, 4, AUTOCONFIG_STOP);
  return Ioctl(h, b);
}

// The next record; code -1 when none waits, -2 when the request failed.
inline Record Fetch(HANDLE h) {
  std::vector<UCHAR> b(kAutoConfigGetNotification, 0);
  Put32(b, 4, AUTOCONFIG_GETNOTIFICATION);
  if (Ioctl(h, b) != 0) return {-2, 0, ""};
  if (b[224] != 1) return {-1, 0, ""};
  Record r;
  std::memcpy(&r.code, b.data() + 24, 4);
  std::memcpy(&r.value, b.data() + 28, 4);
  r.text = reinterpret_cast<const char*>(b.data() + 32);
  return r;
}

// Every record up to and with the end record (0x7fff), fetched as they come;
// between(progressed) runs after each look (a test moves manual time there).
template <typename Between>
std::vector<Record> FetchUntilEnd(HANDLE h, Between between, int ms = 60000) {
  std::vector<Record> got;
  testsupport::WaitFor(
      [&] {
        bool progressed = false;
        for (Record r = Fetch(h); r.code >= 0; r = Fetch(h)) {
          got.push_back(r);
          progressed = true;
          if (r.code == 0x7fff) return true;
        }
        between(progressed);
        return false;
      },
      ms);
  return got;
}
inline std::vector<Record> FetchUntilEnd(HANDLE h, int ms = 60000) {
  return FetchUntilEnd(h, [](bool) {}, ms);
}

// Moves manual time by stepMs once the session has been quiet (no new
// record) for quietMs of real time and the driver's threads are idle: the
// session's timed rules pass quickly, while a real peer that is slow to answer
// (a busy machine schedules it late) still has real time to do so.
class ManualPacer {
 public:
  explicit ManualPacer(ULONG stepMs, int quietMs = 300) : step_(stepMs), quiet_(quietMs) {}
  void operator()(bool progressed) {
    auto now = std::chrono::steady_clock::now();
    if (progressed) {
      last_ = now;
    } else if (now - last_ >= std::chrono::milliseconds(quiet_) && testsupport::WaitUntilIdle()) {
      platform::clock::Advance(step_);
      last_ = std::chrono::steady_clock::now();
    }
  }

 private:
  ULONG step_;
  int quiet_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

inline bool Has(const std::vector<Record>& records, LONG code) {
  for (const Record& r : records)
    if (r.code == code) return true;
  return false;
}
inline const Record* Find(const std::vector<Record>& records, LONG code) {
  for (const Record& r : records)
    if (r.code == code) return &r;
  return nullptr;
}
// The first record of a family (code >> 16) that follows the family's end
// record (number 0x7fff) before a new report of it opens (number 1, or
// 0x50002: no proxy); null when there is none.
inline const Record* AfterItsFamilyEnded(const std::vector<Record>& records) {
  std::vector<bool> ended(32, false);
  for (const Record& r : records) {
    const ULONG family = ULONG(r.code) >> 16 & 31, number = ULONG(r.code) & 0x7FFF;
    if (number == 1 || r.code == 0x50002) {
      ended[family] = false;
    } else if (ended[family]) {
      return &r;
    }
    if (number == 0x7FFF) ended[family] = true;
  }
  return nullptr;
}
inline std::string Codes(const std::vector<Record>& records) {
  std::string s;
  char buffer[64];
  for (const Record& r : records) {
    std::snprintf(buffer, sizeof buffer, "%x(%d)", unsigned(r.code), int(r.value));
    s += buffer;
    if (!r.text.empty()) s += "'" + r.text + "'";
    s += " ";
  }
  return s;
}

}  // namespace sessiontest

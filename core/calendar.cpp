// Conversions between system time and seconds since 1970, and the calendar
// fields of such a time.
#include "core/kernel_utils.h"
#include "platform/ke/ke.h"

namespace {

constexpr LONGLONG kUnitsPerSecond = 10000000LL;
constexpr LONGLONG kDay = 86400;
constexpr LONGLONG kYear = 365 * kDay;      // 31536000
constexpr LONGLONG kLeapYear = 366 * kDay;  // 31622400
constexpr LONGLONG kFourYears = 1461 * kDay;  // 126230400

// The last day index of each month, preceded by -1.
constexpr int kMonthEnds[2][13] = {
    {-1, 30, 58, 89, 119, 150, 180, 211, 242, 272, 303, 333, 364},
    {-1, 30, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
};

}  // namespace

LONGLONG SystemTimeToUnixTime(LONGLONG systemTime) { return (systemTime - kUnixEpochSystemTime) / kUnitsPerSecond; }

LONGLONG UnixTimeToSystemTime(LONGLONG seconds) { return seconds * kUnitsPerSecond + kUnixEpochSystemTime; }

LONGLONG GetCurrentUnixTime(LONGLONG* seconds, ULONG* milliseconds) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  LONGLONG s = SystemTimeToUnixTime(now.QuadPart);
  if (seconds != nullptr) *seconds = s;
  if (milliseconds != nullptr) *milliseconds = static_cast<ULONG>((now.QuadPart % kUnitsPerSecond) / 10000);
  return s;
}

void UnixTimeToCalendar(CalendarTime* calendar, LONGLONG seconds) {
  if (calendar == nullptr) return;
  if (seconds < 0) seconds = 0;  // the rule below counts from 1970 only
  LONGLONG rest = seconds;
  LONGLONG year = 70 + 4 * (rest / kFourYears);
  rest %= kFourYears;
  // Within a block of four years starting 1970: 365, 365, 366, 365 days.
  bool leap = false;
  if (rest >= kYear) {
    rest -= kYear;
    ++year;
    if (rest >= kYear) {
      rest -= kYear;
      ++year;
      if (rest >= kLeapYear) {
        rest -= kLeapYear;
        ++year;
      } else {
        leap = true;
      }
    }
  }
  int yday = static_cast<int>(rest / kDay);
  int secondOfDay = static_cast<int>(rest % kDay);
  const int* ends = kMonthEnds[leap ? 1 : 0];
  int month = 0;
  while (month < 11 && ends[month + 1] < yday) ++month;

  calendar->tm_sec = secondOfDay % 60;
  calendar->tm_min = secondOfDay / 60 % 60;
  calendar->tm_hour = secondOfDay / 3600;
  calendar->tm_mday = yday - ends[month];
  calendar->tm_mon = month;
  calendar->tm_year = static_cast<int>(year);
  calendar->tm_wday = static_cast<int>((seconds / kDay + 4) % 7);
  calendar->tm_yday = yday;
  calendar->tm_isdst = 0;
}

void UnixTimeToLocalCalendar(CalendarTime* calendar, LONGLONG seconds) {
  LARGE_INTEGER system, local;
  system.QuadPart = UnixTimeToSystemTime(seconds);
  ExSystemTimeToLocalTime(&system, &local);
  UnixTimeToCalendar(calendar, SystemTimeToUnixTime(local.QuadPart));
}

// Small kernel services several components share: whether the caller of a
// request is an administrator, whether Terminal Services are active, the
// operating system's version, random bytes, decimal parsing, and conversions
// between system time (100 ns since 1601 UTC) and seconds since 1970 with
// their calendar fields. Reentrant, no locks; the token and registry
// routines run at PASSIVE_LEVEL.
#pragma once

#include "platform/ke/ntdef.h"
#include "platform/se/se.h"

// The operating system's version record (148 bytes). The caller sets the
// size field to at least 148.
struct OSVERSIONINFOA {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;  // always 2
  CHAR szCSDVersion[128];  // service-pack text, NUL-terminated
};
static_assert(sizeof(OSVERSIONINFOA) == 148);

// Calendar fields of a time, in the layout of the standard calendar record.
struct CalendarTime {
  int tm_sec;    // 0-59
  int tm_min;    // 0-59
  int tm_hour;   // 0-23
  int tm_mday;   // 1-31
  int tm_mon;    // 0-11
  int tm_year;   // years since 1900
  int tm_wday;   // 0 = Sunday
  int tm_yday;   // 0-365
  int tm_isdst;  // always 0
};

constexpr LONGLONG kUnixEpochSystemTime = 116444736000000000LL;

// The calling thread's token (or, without one, the process's) holds the
// Administrators group enabled, not only as a deny-only entry.
bool IsCallerAdministrator();
bool TokenHasGroup(PSID sid);
// PASSIVE_LEVEL: the user SID of the calling thread's token (or, without
// one, the process's) as text ("S-1-5-21-0-0-0-1000") into out; false when
// it cannot be read or does not fit.
bool CallerUserSidText(char* out, SIZE_T size);
// Terminal Services are active: TSAppCompat = 1 (before version 5 also
// TSEnabled = 1) under the Terminal Server control key.
bool IsTerminalServer();
// False for a null record or one whose size field is below 148 (nothing is
// written then).
bool GetOSVersionInfo(OSVERSIONINFOA* record);
// Fills length bytes from the kernel's generator seeded by the performance
// counter; two calls within one counter tick give the same bytes. Returns 1.
int GetRandomBytes(void* buffer, ULONG length);
// The value of the decimal digits at the start of text (no sign, no blanks),
// 0 when there are none; wraps modulo 2^32.
ULONG ParseDecimal(const char* text);

LONGLONG SystemTimeToUnixTime(LONGLONG systemTime);  // truncated towards zero
LONGLONG UnixTimeToSystemTime(LONGLONG seconds);
// The current time as seconds since 1970 and the milliseconds within the
// second; either output may be null. Returns the seconds.
LONGLONG GetCurrentUnixTime(LONGLONG* seconds, ULONG* milliseconds);
// Calendar fields in UTC, or in local time. Every fourth year is taken as a
// leap year, exact from 1970 to 2099; times before 1970 are taken as 1970.
void UnixTimeToCalendar(CalendarTime* calendar, LONGLONG seconds);
void UnixTimeToLocalCalendar(CalendarTime* calendar, LONGLONG seconds);

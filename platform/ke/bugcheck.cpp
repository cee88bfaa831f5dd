// Bug checks and debug output.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/ke/ke.h"

void PlatformBugCheck(const char* fmt, ...) {
  std::fprintf(stderr, "*** BUG CHECK: ");
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();
}

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  PlatformBugCheck("code 0x%X (0x%lX, 0x%lX, 0x%lX, 0x%lX)", code, static_cast<unsigned long>(p1),
                   static_cast<unsigned long>(p2), static_cast<unsigned long>(p3), static_cast<unsigned long>(p4));
}

ULONG DbgPrint(const char* format, ...) {
  static const bool enabled = std::getenv("COMSTRAND_DEBUG") != nullptr;
  if (!enabled) return 0;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  return 0;
}

BOOLEAN PsGetVersion(ULONG* majorVersion, ULONG* minorVersion, ULONG* buildNumber, void* csdVersion) {
  if (majorVersion) *majorVersion = 10;
  if (minorVersion) *minorVersion = 0;
  if (buildNumber) *buildNumber = 19045;
  (void)csdVersion;
  return FALSE;  // a free build
}

// Counting this process's descriptors: the open ones are the entries of
// /proc/self/fd, read with getdents64 so that no allocation is needed.
#include "platform/io/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace platform::io {
namespace {

constexpr long kKeptAtLeast = 128;
constexpr rlim_t kHighestLimit = 1u << 20;

long Limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  // The kernel allows no more than 2^30 (and RLIM_INFINITY is more).
  return static_cast<long>(std::min<rlim_t>(files.rlim_cur, rlim_t{1} << 30));
}

}  // namespace

long FreeDescriptors() {
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  long held = -1;  // the folder's own descriptor is among the entries
  alignas(8) char entries[8192];
  for (;;) {
    const long got = syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto length = *reinterpret_cast<const unsigned short*>(entries + at + 16);
      const char* name = entries + at + 19;
      if (name[0] != '.') ++held;
      at += length;
    }
  }
  close(dir);
  return std::max(0L, Limit() - held);
}

long DescriptorsKept() { return std::max(kKeptAtLeast, Limit() / 8); }

bool DescriptorsToSpare() { return FreeDescriptors() > DescriptorsKept(); }

bool RaiseDescriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  const rlim_t want = std::min(files.rlim_max, kHighestLimit);
  if (files.rlim_cur >= want) return true;
  files.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

}  // namespace platform::io

// Counting this process's descriptors: the open ones are the entries of
// /proc/self/fd, read with getdents64 so that no allocation is needed. And
// the clients' share of them, with one shortage told once.
#include "platform/io/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/io/process.h"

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

namespace {

// Whether clients are being refused for want of descriptors (and the log
// was told so).
std::atomic<bool> gShort{false};

std::mutex gLogLock;
DescriptorLog gLog;

}  // namespace

bool ClientMayTakeDescriptor(const Process& process, const std::string& who, const std::string& what,
                             const DescriptorLog& log) {
  if (process.IsAdministrator()) return true;
  const long free = FreeDescriptors(), kept = DescriptorsKept();
  if (free > kept) {
    if (free > kept + kept / 4 && gShort.load()) gShort = false;
    return true;
  }
  if (!gShort.exchange(true) && log)
    log(&process, "refused for want of descriptors",
        who + ": " + what + " refused: " + std::to_string(free) + " descriptors are free, and " +
            std::to_string(kept) + " are kept for the host and its administrators");
  return false;
}

void SetDescriptorLog(DescriptorLog log) {
  std::lock_guard<std::mutex> hold(gLogLock);
  gLog = std::move(log);
}

bool RequestMayOpenSocket(const std::string& what) {
  ProcessRef process = CurrentProcessRef();
  if (!process) return true;
  const std::string who = "client " + std::to_string(process->ProcessId()) + " (" + process->ImageName() +
                          ", user " + UserNameOf(process->UserId()) + ")";
  DescriptorLog log;
  {
    std::lock_guard<std::mutex> hold(gLogLock);
    log = gLog;
  }
  return ClientMayTakeDescriptor(*process, who, what, log);
}

bool RaiseDescriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  const rlim_t want = std::min(files.rlim_max, kHighestLimit);
  if (files.rlim_cur >= want) return true;
  files.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

}  // namespace platform::io

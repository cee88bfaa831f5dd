// Polling a condition until a deadline.
#include "tests/support/wait.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/ke/clock.h"

namespace testsupport {

bool WaitFor(const std::function<bool()>& condition, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the deadline, so it runs at least once even with ms = 0, and a
  // slow condition that turns true late still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool WaitForPath(const std::string& path, int ms) {
  return WaitFor(
      [&] {
        struct stat st;
        // lstat does not follow links, so a symbolic link counts as present even when its target
        // does not exist.
        return lstat(path.c_str(), &st) == 0;
      },
      ms);
}

bool WaitUntilIdle(int ms) { return platform::clock::Settle(static_cast<ULONG>(ms)); }

}  // namespace testsupport

// Sizing the private futex hash (prctl PR_FUTEX_HASH).
#include "platform/ke/wait_hash.h"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>

namespace {

// From the kernel's prctl interface, for headers older than it.
constexpr int kFutexHash = 78;      // PR_FUTEX_HASH
constexpr int kSetSlots = 1;        // PR_FUTEX_HASH_SET_SLOTS
constexpr unsigned kOwnThreads = 32;  // the process's threads that are not the platform's
constexpr unsigned long kSlotsPerThread = 4;

std::atomic<unsigned long> gSlots{0};
std::atomic<bool> gRefused{false};
std::mutex gResize;

}  // namespace

void platform::ke::FitWaitHash(unsigned threads) {
  const unsigned long want = std::bit_ceil(kSlotsPerThread * (threads + kOwnThreads));
  if (gRefused.load(std::memory_order_relaxed) || gSlots.load(std::memory_order_relaxed) >= want) return;
  std::lock_guard<std::mutex> hold(gResize);
  if (gRefused.load(std::memory_order_relaxed) || gSlots.load(std::memory_order_relaxed) >= want) return;
  // Grow by at least a factor of four, so that thousands of threads made
  // one after another move the table a few times only.
  const unsigned long slots = std::max(want, gSlots.load(std::memory_order_relaxed) * 4);
  if (prctl(kFutexHash, kSetSlots, slots, 0UL, 0UL) != 0) {
    gRefused.store(true, std::memory_order_relaxed);
    return;
  }
  gSlots.store(slots, std::memory_order_relaxed);
}

unsigned long platform::ke::WaitHashSlots() { return gSlots.load(std::memory_order_relaxed); }

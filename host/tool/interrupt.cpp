// The interrupt flag.
#include "host/tool/interrupt.h"

#include <signal.h>

#include <atomic>

namespace tool {
namespace {

// Lock-free, so the handler may set it; read on the tool's threads. It holds
// the signal's number.
std::atomic<int> interrupted{0};

void OnSignal(int signal) { interrupted.store(signal, std::memory_order_relaxed); }

}  // namespace

void CatchInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() { return interrupted.load(std::memory_order_relaxed) != 0; }

int InterruptSignal() { return interrupted.load(std::memory_order_relaxed); }

int InterruptedExit() { return 128 + InterruptSignal(); }

}  // namespace tool

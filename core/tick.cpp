#include "core/tick.h"

#include "platform/ke/ke.h"

namespace {

struct TickBase {
  LONGLONG increment;  // 100 ns per tick
  LONGLONG base;       // the first reading, in 100 ns
};

LONGLONG Now100ns(LONGLONG increment) {
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  return ticks.QuadPart * increment;
}

const TickBase& Base() {
  static const TickBase base = [] {
    LONGLONG increment = KeQueryTimeIncrement();
    return TickBase{increment, Now100ns(increment)};
  }();
  return base;
}

}  // namespace

ULONG GetTickMs() {
  const TickBase& b = Base();
  return static_cast<ULONG>((Now100ns(b.increment) - b.base) / 10000);
}

// A one-shot kernel timer with a DPC: when it expires, the DPC calls the
// owner's callback with the owner as context (at DISPATCH_LEVEL).
#pragma once

#include "platform/ke/ke.h"

class DeviceTimer {
 public:
  using Callback = void (*)(PVOID owner);
  DeviceTimer(Callback callback, PVOID owner);
  ~DeviceTimer();  // cancels a set timer
  DeviceTimer(const DeviceTimer&) = delete;
  DeviceTimer& operator=(const DeviceTimer&) = delete;

  // Relative time-out in milliseconds; re-setting replaces the previous one.
  // TRUE when the timer was still set.
  BOOLEAN Set(ULONG ms);
  BOOLEAN Set100ns(LONGLONG units);
  BOOLEAN Cancel();

 private:
  static void Dpc(PKDPC dpc, PVOID context, PVOID, PVOID);
  KTIMER timer_;
  KDPC dpc_;
  Callback callback_;
  PVOID owner_;
};

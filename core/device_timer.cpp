#include "core/device_timer.h"

DeviceTimer::DeviceTimer(Callback callback, PVOID owner) : callback_(callback), owner_(owner) {
  KeInitializeTimer(&timer_);
  KeInitializeDpc(&dpc_, Dpc, this);
}

DeviceTimer::~DeviceTimer() {
  KeCancelTimer(&timer_);
  // A DPC already queued must not run on a destroyed timer.
  if (!KeRemoveQueueDpc(&dpc_) && KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
}

BOOLEAN DeviceTimer::Set(ULONG ms) { return Set100ns(static_cast<LONGLONG>(ms) * 10000); }

BOOLEAN DeviceTimer::Set100ns(LONGLONG units) {
  LARGE_INTEGER due;
  due.QuadPart = -units;
  return KeSetTimer(&timer_, due, &dpc_);
}

BOOLEAN DeviceTimer::Cancel() { return KeCancelTimer(&timer_); }

void DeviceTimer::Dpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* self = static_cast<DeviceTimer*>(context);
  if (self->callback_) self->callback_(self->owner_);
}

// The wait engine of a COM port: SET_WAIT_MASK and WAIT_ON_MASK through the
// wait queue, one current wait outside the queue, the event word with the
// PreserveEventWord rule, and the pended open, which waits as the current
// wait for the event bit 0x80000000.
#include "serial/serial_device.h"

namespace {
void CompleteWaitIrp(PIRP irp, NTSTATUS status, ULONG word, bool withWord) {
  if (withWord && irp->AssociatedIrp.SystemBuffer != nullptr)
    *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = word;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = withWord ? sizeof(ULONG) : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

bool IsCreate(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE; }
}  // namespace

// The wait queue's start routine, at DISPATCH_LEVEL.
void ZVSerialDevice::WaitStart(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->MajorFunction == IRP_MJ_CREATE) {
    WaitOnMask(irp);
    return;
  }
  ULONG code = s->MajorFunction == IRP_MJ_DEVICE_CONTROL ? s->Parameters.DeviceIoControl.IoControlCode : 0;
  if (code == IOCTL_SERIAL_SET_WAIT_MASK) {
    SetWaitMask(*static_cast<const ULONG*>(irp->AssociatedIrp.SystemBuffer));
    waitQueue_.CompleteCurrent(STATUS_SUCCESS, 0, 0, IO_NO_INCREMENT);
  } else if (code == IOCTL_SERIAL_WAIT_ON_MASK) {
    WaitOnMask(irp);
  } else {
    waitQueue_.CompleteCurrent(STATUS_INVALID_PARAMETER, 0, 0, IO_NO_INCREMENT);
  }
}

// A new wait mask ends the current wait (with the event value 0); the pended
// open is never ended this way.
void ZVSerialDevice::SetWaitMask(ULONG mask) {
  waitLock_.Lock();
  PIRP old = currentWait_;
  bool installed = waitRoutineInstalled_;
  if (old != nullptr && IsCreate(old)) old = nullptr;
  if (old != nullptr) currentWait_ = nullptr;
  waitMask_ = mask;
  eventWord_ = preserveEventWord_ != 0 ? mask & eventWord_ : 0;
  waitLock_.Unlock();
  if (old != nullptr && ReclaimWaitIrp(old, installed)) CompleteWaitIrp(old, STATUS_SUCCESS, 0, true);
}

void ZVSerialDevice::WaitOnMask(PIRP irp) {
  waitLock_.Lock();
  if (currentWait_ != nullptr) {
    waitLock_.Unlock();
    waitQueue_.CompleteCurrent(STATUS_INVALID_PARAMETER, 0, 0, IO_NO_INCREMENT);
    return;
  }
  currentWait_ = irp;
  waitRoutineInstalled_ = false;
  // Without PreserveEventWord the events collected before the wait are discarded.
  ULONG events = preserveEventWord_ != 0 ? waitMask_ & eventWord_ : 0;
  eventWord_ = events;
  bool fire = events != 0;
  bool cancelled = false;
  if (fire) {
    eventWord_ = events;
  } else {
    waitRoutineInstalled_ = true;
    IoSetCancelRoutine(irp, &ZVSerialDevice::WaitCancelRoutine);
    cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
  }
  waitLock_.Unlock();
  waitQueue_.Detach(irp);  // the wait lives outside the queue from now on
  if (fire) KeInsertQueueDpc(&waitDpc_, nullptr, nullptr);
  if (cancelled) CancelCurrentWait(irp);
}

// Takes an IRP back from cancellation: false when its cancel routine is
// running (and completes it).
bool ZVSerialDevice::ReclaimWaitIrp(PIRP irp, bool routineInstalled) {
  PDRIVER_CANCEL old = IoSetCancelRoutine(irp, nullptr);
  return !(routineInstalled && old == nullptr);
}

void ZVSerialDevice::WaitDpc(PKDPC, PVOID context, PVOID, PVOID) { static_cast<ZVSerialDevice*>(context)->CompleteWait(); }

// The wait DPC.
void ZVSerialDevice::CompleteWait() {
  waitLock_.Lock();
  ULONG word = eventWord_;
  PIRP irp = currentWait_;
  if (word == 0 || irp == nullptr) {  // consumed meanwhile: the wait goes on
    waitLock_.Unlock();
    return;
  }
  NTSTATUS openStatus = openStatus_;
  eventWord_ = 0;
  openStatus_ = STATUS_ACCESS_DENIED;
  if ((word & 0x80000000) != 0) waitMask_ = 0;
  currentWait_ = nullptr;
  bool installed = waitRoutineInstalled_;
  waitLock_.Unlock();

  if (!ReclaimWaitIrp(irp, installed)) return;
  if (irp->Cancel) {  // as its cancel routine would
    if (IsCreate(irp)) EndOpenLater();
    CompleteWaitIrp(irp, STATUS_CANCELLED, 0, false);
  } else if (word == 0xFFFFFFFF) {
    // Cancelled by the port's removal, or by a clean-up.
    CompleteWaitIrp(irp, disabled_ ? kRemovedStatus : STATUS_CANCELLED, 0, false);
  } else if ((word & 0x80000000) != 0) {
    CompleteWaitIrp(irp, openStatus, 0, false);
  } else {
    CompleteWaitIrp(irp, STATUS_SUCCESS, word, true);
  }
}

// The cancel routine of the current wait; entered with the cancel spin lock held.
void ZVSerialDevice::WaitCancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* self = dynamic_cast<ZVSerialDevice*>(KitDevice::FromDeviceObject(device));
  if (self == nullptr) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return;
  }
  self->CancelCurrentWait(irp);
}

void ZVSerialDevice::CancelCurrentWait(PIRP irp) {
  waitLock_.Lock();
  if (currentWait_ == irp) {
    currentWait_ = nullptr;
    eventWord_ = preserveEventWord_ != 0 ? waitMask_ & eventWord_ : 0;
  }
  waitLock_.Unlock();
  if (IsCreate(irp)) EndOpenLater();  // the open is abandoned
  CompleteWaitIrp(irp, STATUS_CANCELLED, 0, false);
}

// Clean-up: the current wait ends with STATUS_CANCELLED.
void ZVSerialDevice::CancelWait() {
  waitLock_.Lock();
  waitMask_ = 0xFFFFFFFF;
  bool fire = currentWait_ != nullptr;
  if (fire) eventWord_ = 0xFFFFFFFF;
  waitLock_.Unlock();
  if (fire) KeInsertQueueDpc(&waitDpc_, nullptr, nullptr);
}

// Adds events (masked by the wait mask) to the event word.
void ZVSerialDevice::RaiseEvents(ULONG events) {
  waitLock_.Lock();
  eventWord_ |= events & waitMask_;
  waitLock_.Unlock();
}

// Queues the wait DPC when events are waiting for a current wait.
void ZVSerialDevice::KickWait() {
  waitLock_.Lock();
  bool fire = eventWord_ != 0 && currentWait_ != nullptr;
  waitLock_.Unlock();
  if (fire) KeInsertQueueDpc(&waitDpc_, nullptr, nullptr);
}

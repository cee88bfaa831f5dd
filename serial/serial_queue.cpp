// The request queues of a COM port: numbering, cancellation of a started
// request through its engine, and completion.
#include "serial/serial_device.h"

// DISPATCH_LEVEL (the queues start requests at DISPATCH_LEVEL).
int SerialQueue::StartIo(PIRP irp) {
  Lock();
  ULONG seq = ++nextSeq_;
  if (seq == 0) seq = ++nextSeq_;
  irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(seq));
  started_ = true;
  armed_ = false;
  cancelSeen_ = false;
  Unlock();
  Start(irp, seq);
  return 0;
}

ULONG SerialQueue::CurrentSeq() {
  Lock();
  PIRP irp = CurrentIrp();
  ULONG seq = irp != nullptr && started_ ? SeqOf(irp) : 0;
  Unlock();
  return seq;
}

// Entered with the cancel spin lock held, which is released first.
void SerialQueue::Cancel(PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Lock();
  if (irp == orphan_) {
    // Its engine completed it while this routine was on its way: the status is set.
    orphan_ = nullptr;
    Unlock();
    NextIrp(irp, IO_NO_INCREMENT);
    return;
  }
  if (irp == CurrentIrp()) {
    if (!started_) {  // cancelled before its engine saw it
      SetCurrentIrp(nullptr);
      Unlock();
      irp->IoStatus.Status = STATUS_CANCELLED;
      irp->IoStatus.Information = 0;
      NextIrp(irp, IO_NO_INCREMENT);
      return;
    }
    cancelSeen_ = true;
    ULONG seq = SeqOf(irp);
    Unlock();
    CancelCurrent(irp, seq);
    return;
  }
  if (RemoveWaiting(irp, false)) {
    Unlock();
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return;
  }
  Unlock();
}

// Any IRQL up to DISPATCH_LEVEL.
bool SerialQueue::CompleteCurrent(NTSTATUS status, ULONG remaining, ULONG seq, CCHAR boost) {
  Lock();
  PIRP irp = CurrentIrp();
  if (irp == nullptr || !started_ || (seq != 0 && SeqOf(irp) != seq)) {
    Unlock();
    return false;
  }
  SetCurrentIrp(nullptr);
  started_ = false;
  ULONG length = RequestLength(irp);
  irp->IoStatus.Information = remaining < length ? length - remaining : 0;
  irp->IoStatus.Status = FinalStatus(status, irp->IoStatus.Information);
  PDRIVER_CANCEL old = IoSetCancelRoutine(irp, nullptr);
  if (irp->Cancel && armed_ && old == nullptr && !cancelSeen_) {
    // The system is calling the cancel routine right now: it completes the request.
    orphan_ = irp;
    armed_ = false;
    Unlock();
    return true;
  }
  armed_ = false;
  cancelSeen_ = false;
  Unlock();
  NextIrp(irp, boost);
  return true;
}

void SerialQueue::ArmCancel(PIRP irp, ULONG seq) {
  Lock();
  if (CurrentIrp() != irp || !started_ || SeqOf(irp) != seq) {
    Unlock();
    return;
  }
  armed_ = true;
  SetCancelRoutine(irp);
  bool cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
  if (cancelled) cancelSeen_ = true;
  Unlock();
  if (cancelled) CancelCurrent(irp, seq);
}

void SerialQueue::Detach(PIRP irp) {
  Lock();
  if (CurrentIrp() == irp) {
    SetCurrentIrp(nullptr);
    started_ = false;
    armed_ = false;
    cancelSeen_ = false;
  }
  Unlock();
  NextIrp(nullptr, IO_NO_INCREMENT);
}

// ---- the three queues -----------------------------------------------------------------

void SerialReadQueue::Start(PIRP irp, ULONG seq) { device_->ReadStart(irp, seq); }
void SerialReadQueue::CancelCurrent(PIRP, ULONG seq) { device_->ReadCancel(seq); }
ULONG SerialReadQueue::RequestLength(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length; }

void SerialWriteQueue::Start(PIRP irp, ULONG seq) { device_->WriteStart(irp, seq); }
void SerialWriteQueue::CancelCurrent(PIRP, ULONG seq) { device_->WriteCancel(seq); }
ULONG SerialWriteQueue::RequestLength(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  // A flush and an XOFF counter answer no bytes.
  return s->MajorFunction == IRP_MJ_WRITE ? s->Parameters.Write.Length : 0;
}

void SerialWaitQueue::Start(PIRP irp, ULONG) { device_->WaitStart(irp); }

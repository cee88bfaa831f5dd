#include "core/irp_queue.h"

IrpQueue::IrpQueue(bool startAtDispatch, bool cancelable, PVOID owner)
    : IrpQueue(nullptr, startAtDispatch, cancelable, owner) {}

IrpQueue::IrpQueue(SpinLock* sharedLock, bool startAtDispatch, bool cancelable, PVOID owner)
    : lock_(sharedLock ? sharedLock : &ownLock_),
      startAtDispatch_(startAtDispatch),
      cancelable_(cancelable),
      owner_(owner) {
  InitializeListHead(&waiting_);
  InitializeCallbackWorkItem(&workItem_, StartIoWorkItem, this);
}

void IrpQueue::Lock() { lock_->Lock(); }
void IrpQueue::Unlock() { lock_->Unlock(); }

// Lock held on entry; released before the start routine runs.
void IrpQueue::Start() {
  PIRP irp = current_;
  Unlock();
  if (startAtDispatch_) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    StartIo(irp);
    KeLowerIrql(old);
  } else if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
    StartIo(irp);
  } else {
    ExQueueWorkItem(&workItem_.item, DelayedWorkQueue);
  }
}

// The start work item: the request that became current may have ended
// (cancelled, purged) before the item ran.
void IrpQueue::StartCurrent() {
  Lock();
  PIRP irp = current_;
  Unlock();
  if (irp != nullptr) StartIo(irp);
}

void IrpQueue::StartIoWorkItem(CallbackWorkItem*, PVOID context) { static_cast<IrpQueue*>(context)->StartCurrent(); }

void IrpQueue::SetCancelRoutine(PIRP irp) {
  irp->Tail.Overlay.DriverContext[0] = this;
  IoSetCancelRoutine(irp, CancelRoutine);
}

void IrpQueue::CancelRoutine(PDEVICE_OBJECT, PIRP irp) { QueueOf(irp)->Cancel(irp); }

// Lock held on entry, released on return: a waiting request becomes
// cancelable, and one cancelled before that is cancelled now.
void IrpQueue::ArmCancelAndUnlock(PIRP irp) {
  IoSetCancelRoutine(irp, CancelRoutine);
  if (!irp->Cancel) {
    Unlock();
    return;
  }
  PDRIVER_CANCEL withdrawn = IoSetCancelRoutine(irp, nullptr);
  Unlock();
  if (withdrawn == CancelRoutine) {
    IoAcquireCancelSpinLock(&irp->CancelIrql);
    Cancel(irp);
  }
}

NTSTATUS IrpQueue::QueueIrp(PIRP irp) {
  Lock();
  if (exclusive_ && busy_) {
    Unlock();
    return STATUS_ACCESS_DENIED;
  }
  if (cancelable_) {
    if (busy_) {
      IoMarkIrpPending(irp);
      irp->Tail.Overlay.DriverContext[0] = this;
      InsertTailList(&waiting_, &irp->Tail.Overlay.ListEntry);
      ArmCancelAndUnlock(irp);
    } else {
      current_ = irp;
      busy_ = true;
      irp->Tail.Overlay.DriverContext[0] = this;
      IoSetCancelRoutine(irp, nullptr);
      IoMarkIrpPending(irp);
      if (irp->Cancel) {
        Unlock();
        IoAcquireCancelSpinLock(&irp->CancelIrql);
        Cancel(irp);
      } else {
        Start();
      }
    }
    return STATUS_PENDING;
  }
  IoSetCancelRoutine(irp, nullptr);
  IoMarkIrpPending(irp);
  irp->Tail.Overlay.DriverContext[0] = this;
  if (busy_) {
    InsertTailList(&waiting_, &irp->Tail.Overlay.ListEntry);
    Unlock();
  } else {
    current_ = irp;
    busy_ = true;
    Start();
  }
  return STATUS_PENDING;
}

void IrpQueue::NextIrp(PIRP irp, CCHAR boost) {
  Lock();
  if (IsListEmpty(&waiting_)) {
    current_ = nullptr;
    busy_ = false;
    Unlock();
  } else {
    PIRP next = CONTAINING_RECORD(RemoveHeadList(&waiting_), IRP, Tail.Overlay.ListEntry);
    current_ = next;
    if (next == claimed_) {
      // Part of its data went with the request before it: that one completes
      // first, so that completions keep the order of the requests. Nothing
      // else can end a claimed request meanwhile.
      claimed_ = nullptr;
      Unlock();
      if (irp) IoCompleteRequest(irp, boost);
      Lock();
      Start();
      return;
    }
    if (cancelable_) {
      PDRIVER_CANCEL withdrawn = IoSetCancelRoutine(next, nullptr);
      if (next->Cancel) {
        Unlock();
        if (withdrawn == CancelRoutine) {
          IoAcquireCancelSpinLock(&next->CancelIrql);
          Cancel(next);
        }
        // Otherwise the running cancel routine completes it.
      } else {
        Start();
      }
    } else {
      Start();
    }
  }
  if (irp) IoCompleteRequest(irp, boost);
}

void IrpQueue::Cancel(PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Lock();
  // A waiting request leaves the list first: only a request that is not
  // waiting can be the one being started, so it is never started and
  // completed a second time.
  if (RemoveWaiting(irp, false)) {
    Unlock();
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return;
  }
  if (irp == current_ || (current_ == nullptr && busy_)) {
    current_ = nullptr;
    Unlock();
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    NextIrp(irp, IO_NO_INCREMENT);
    return;
  }
  Unlock();
}

bool IrpQueue::RemoveWaiting(PIRP irp, bool takeLock) {
  if (takeLock) Lock();
  bool found = false;
  for (PLIST_ENTRY e = waiting_.Flink; e != &waiting_; e = e->Flink) {
    if (e == &irp->Tail.Overlay.ListEntry) {
      RemoveEntryList(e);
      InitializeListHead(e);
      found = true;
      break;
    }
  }
  if (takeLock) Unlock();
  return found;
}

bool IrpQueue::ClearCancelRoutine(PIRP irp) {
  if (!irp) {
    Unlock();
    return false;
  }
  PDRIVER_CANCEL withdrawn = IoSetCancelRoutine(irp, nullptr);
  if (!irp->Cancel) return true;
  Unlock();
  if (withdrawn == CancelRoutine) {
    IoAcquireCancelSpinLock(&irp->CancelIrql);
    Cancel(irp);
  }
  return false;
}

void IrpQueue::CleanUp(PFILE_OBJECT fileObject, NTSTATUS status) {
  LIST_ENTRY cancelled;
  InitializeListHead(&cancelled);
  Lock();
  for (PLIST_ENTRY e = waiting_.Flink; e != &waiting_;) {
    PLIST_ENTRY next = e->Flink;
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    if (!fileObject || IoGetCurrentIrpStackLocation(irp)->FileObject == fileObject) {
      PDRIVER_CANCEL withdrawn = IoSetCancelRoutine(irp, nullptr);
      if (!cancelable_ || withdrawn != nullptr) {
        RemoveEntryList(e);
        InsertTailList(&cancelled, e);
      }
    }
    e = next;
  }
  Unlock();
  while (!IsListEmpty(&cancelled)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&cancelled), IRP, Tail.Overlay.ListEntry);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

PIRP IrpQueue::ClaimFirstWaiting(bool (*eligible)(PIRP)) {
  Lock();
  PIRP irp = nullptr;
  if (cancelable_ && claimed_ == nullptr && !IsListEmpty(&waiting_)) {
    PIRP first = CONTAINING_RECORD(waiting_.Flink, IRP, Tail.Overlay.ListEntry);
    // A withdrawn routine means the system is cancelling it right now.
    if (eligible(first) && !first->Cancel && IoSetCancelRoutine(first, nullptr) != nullptr) {
      claimed_ = first;
      irp = first;
    }
  }
  Unlock();
  return irp;
}

void IrpQueue::ReleaseClaim(PIRP irp, bool cancel) {
  Lock();
  if (irp == nullptr || irp != claimed_) {
    Unlock();
    return;
  }
  claimed_ = nullptr;
  if (cancel && RemoveWaiting(irp, false)) {
    Unlock();
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return;
  }
  ArmCancelAndUnlock(irp);
}

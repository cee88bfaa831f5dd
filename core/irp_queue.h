// A device's queue of I/O requests: at most one current request, a waiting
// list behind it (first in, first out), and a start routine that subclasses
// supply. Waiting requests carry the queue's cancel routine, installed and
// withdrawn by atomic exchange, so exactly one of the queue and the system's
// cancel path completes a cancelled request.
//
// QueueIrp, NextIrp, Cancel and CleanUp run at or below DISPATCH_LEVEL. The
// queue lock is never held together with the cancel spin lock.
#pragma once

#include "core/run_work_item.h"
#include "core/sync.h"
#include "platform/io/io.h"

class IrpQueue {
 public:
  IrpQueue(bool startAtDispatch, bool cancelable, PVOID owner);
  // Shares the owner's spin lock.
  IrpQueue(SpinLock* sharedLock, bool startAtDispatch, bool cancelable, PVOID owner);
  virtual ~IrpQueue() = default;
  IrpQueue(const IrpQueue&) = delete;
  IrpQueue& operator=(const IrpQueue&) = delete;

  virtual void Lock();
  virtual void Unlock();
  // Called without the queue lock for the request that became current.
  virtual int StartIo(PIRP irp) { return 0; }
  // Entered with the cancel spin lock held (it is released first).
  virtual void Cancel(PIRP irp);

  // STATUS_PENDING, or STATUS_ACCESS_DENIED when exclusive and busy (the
  // caller then completes the request).
  NTSTATUS QueueIrp(PIRP irp);
  // Starts the next waiting request (or goes idle), then completes irp.
  void NextIrp(PIRP irp, CCHAR boost);
  bool RemoveWaiting(PIRP irp, bool takeLock);
  // Completes with `status` (STATUS_CANCELLED unless given) the waiting
  // requests of the file object (all of them for null); the current request
  // is left to its owner.
  void CleanUp(PFILE_OBJECT fileObject, NTSTATUS status = STATUS_CANCELLED);
  void SetCancelRoutine(PIRP irp);
  // Entered with the queue lock held: true with the lock still held when the
  // caller now owns the IRP; false with the lock released otherwise.
  bool ClearCancelRoutine(PIRP irp);
  // Entered with the queue lock held, which it releases: a waiting irp
  // becomes cancelable, and one cancelled meanwhile is cancelled now.
  void ArmCancelAndUnlock(PIRP irp);
  void StartCurrent();

  // Takes the first waiting request out of cancellation, so that its engine
  // may hand on its first bytes together with the current request's last
  // ones; null when nothing waits, when `eligible` refuses it, or when it is
  // being cancelled. It keeps its place and starts in its turn, after the
  // request before it has completed; a cancel that came meanwhile then
  // reaches its engine as one that came before the start. Cancelable queues
  // only; one claim at a time.
  PIRP ClaimFirstWaiting(bool (*eligible)(PIRP));
  // Gives a claimed request that has not started back to cancellation (a
  // cancel that came meanwhile completes it now), or with `cancel`
  // completes it with STATUS_CANCELLED.
  void ReleaseClaim(PIRP irp, bool cancel);

  static void CancelRoutine(PDEVICE_OBJECT device, PIRP irp);

  PIRP CurrentIrp() const { return current_; }
  void SetCurrentIrp(PIRP irp) { current_ = irp; }
  bool Busy() const { return busy_; }
  void SetExclusive(bool exclusive) { exclusive_ = exclusive; }
  PVOID Owner() const { return owner_; }
  bool HasWaiting() const { return !IsListEmpty(&waiting_); }

 private:
  static void StartIoWorkItem(CallbackWorkItem* item, PVOID context);
  void Start();  // algorithm for a request that became current; lock held on entry, released
  static IrpQueue* QueueOf(PIRP irp) { return static_cast<IrpQueue*>(irp->Tail.Overlay.DriverContext[0]); }

  LIST_ENTRY waiting_;
  PIRP current_ = nullptr;
  PIRP claimed_ = nullptr;  // waiting, out of cancellation (ClaimFirstWaiting)
  SpinLock ownLock_;
  SpinLock* lock_;
  bool exclusive_ = false;
  bool busy_ = false;
  bool startAtDispatch_;
  bool cancelable_;
  CallbackWorkItem workItem_;
  PVOID owner_;
};

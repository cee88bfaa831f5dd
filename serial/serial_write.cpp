// The transmit engine of a COM port: writes, flushes and XOFF counters are
// served in order by the write queue; the transmit pump hands the current
// write to the transmit channel, immediate characters first; a write
// completes when the channel has taken all its bytes, by its total time-out,
// or by cancellation.
//
// When the current write's rest is small, the pump adds the next waiting
// write's first bytes to the same delivery, so that a line that writes in
// small pieces costs one pacing delay and one network send per delivery
// rather than per write. That write is claimed from the queue (out of
// cancellation) for the pass; when the channel took some of its bytes it
// starts, in its turn, from there, and it completes after the write before it.
#include <cstring>

#include "platform/ke/pool.h"
#include "serial/serial_device.h"

namespace {
PVOID Arg(ULONG_PTR v) { return reinterpret_cast<PVOID>(v); }
ULONG_PTR Val(PVOID p) { return reinterpret_cast<ULONG_PTR>(p); }

// Requests whose bytes may join the current write's delivery.
bool IsDataWrite(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  return s->MajorFunction == IRP_MJ_WRITE && s->Parameters.Write.Length != 0;
}
}  // namespace

// PASSIVE_LEVEL.
NTSTATUS ZVSerialDevice::Write(PIRP irp) {
  NTSTATUS refusal = Refusal(irp);
  if (refusal != STATUS_SUCCESS) return Complete(irp, refusal, 0);
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  if (length == 0) return Complete(irp, STATUS_SUCCESS, 0);
  // Data for a port that is not open on this handle, or not attached, has
  // nowhere to go: the write fails instead of pretending to be sent.
  if (!OwnsOpen(irp) || !Attached()) return Complete(irp, STATUS_INVALID_DEVICE_STATE, 0);
  return QueueInWriteQueue(irp);
}

// Queues a write, flush or XOFF counter and runs the pump. PASSIVE_LEVEL.
NTSTATUS ZVSerialDevice::QueueInWriteQueue(PIRP irp) {
  // Not alertable: an alert must not leave the wait without the mutex.
  KeWaitForSingleObject(&writeMutex_, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = writeQueue_.QueueIrp(irp);
  KeReleaseMutex(&writeMutex_, FALSE);
  LONG moved = 0;
  SendPending(&moved);
  return status;
}

// The write queue's start routine, at DISPATCH_LEVEL.
void ZVSerialDevice::WriteStart(PIRP irp, ULONG seq) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->MajorFunction == IRP_MJ_FLUSH_BUFFERS) {
    writeQueue_.CompleteCurrent(STATUS_SUCCESS, 0, seq, IO_NO_INCREMENT);
    return;
  }
  const UCHAR* buffer = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  ULONG length = s->Parameters.Write.Length;
  if (s->MajorFunction == IRP_MJ_DEVICE_CONTROL) {  // XOFF counter: its one XoffChar
    buffer += offsetof(SERIAL_XOFF_COUNTER, XoffChar);
    length = 1;
  }
  ULONG taken = 0;
  bool aborted = false;
  if (s->MajorFunction == IRP_MJ_WRITE) {
    transmitLock_.Lock();
    if (irp == aheadIrp_) {
      taken = aheadTaken_;
      aborted = aheadAborted_;
      aheadIrp_ = nullptr;
      aheadTaken_ = 0;
      aheadAborted_ = false;
    }
    transmitLock_.Unlock();
  }
  if (!StartWrite(buffer, length, seq, taken, aborted)) writeQueue_.ArmCancel(irp, seq);
}

bool ZVSerialDevice::StartWrite(const UCHAR* buffer, ULONG length, ULONG seq, ULONG taken, bool aborted) {
  if (length == 0) {
    writeQueue_.CompleteCurrent(STATUS_SUCCESS, 0, seq, IO_SERIAL_INCREMENT);
    return true;
  }
  if (taken != 0 && (taken >= length || aborted)) {
    // Its bytes went with the write before it (all of them, or some before a
    // purge): it ends as the pump would have ended it.
    RaiseEvents(SERIAL_EV_TXEMPTY);
    KickWait();
    writeQueue_.CompleteCurrent(taken >= length ? STATUS_SUCCESS : STATUS_CANCELLED, length - taken, seq,
                                IO_SERIAL_INCREMENT);
    return true;
  }
  transmitLock_.Lock();
  writePos_ = buffer + taken;
  writeRemaining_ = length - taken;
  writeRemainingAtCompletion_ = length - taken;
  writeSeq_ = seq;
  cancelRequested_ = false;
  writeDone_ = false;
  completionStatus_ = STATUS_SUCCESS;
  const SERIAL_TIMEOUTS t = Timeouts();
  bool timed = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
  transmitLock_.Unlock();
  if (timed) KeInsertQueueDpc(&startWriteTimerDpc_, Arg(length), Arg(seq));
  LONG moved = 0;
  if (!SendPending(&moved)) {
    // Not attached: the write fails with nothing sent.
    ULONG remaining = 0, endSeq = 0;
    if (CancelCurrentWrite(&remaining, &endSeq) && endSeq == seq)
      CompleteWrite(STATUS_INVALID_DEVICE_STATE, remaining, seq);
    return true;
  }
  return false;
}

// The transmit pump: passes until nothing moves. Returns false when the
// port is not attached; *moved is the bytes handed to the channel.
bool ZVSerialDevice::SendPending(LONG* moved) {
  LONG total = 0;
  bool attached = true;
  for (;;) {
    LONG n = 0;
    bool again = false;
    PumpPass pass = PumpOnce(&n, &again);
    total += n;
    if (pass == PumpPass::NotAttached) {
      attached = false;
      break;
    }
    // Above PASSIVE_LEVEL the channel only posts; the worker pumps again.
    // A pass that moved nothing ends the pump, unless the channel said it had
    // room again while the pass ran (that call found the pump busy).
    if (pass == PumpPass::Idle || (n <= 0 && !again) || KeGetCurrentIrql() != PASSIVE_LEVEL) break;
  }
  KickWait();
  *moved = total;
  return attached;
}

// Ends the current write under the transmit lock.
void ZVSerialDevice::EndWriteLocked(NTSTATUS status, NTSTATUS* outStatus, ULONG* remaining, ULONG* seq) {
  *outStatus = cancelRequested_ ? STATUS_CANCELLED : status;
  *remaining = writeRemaining_;
  *seq = writeSeq_;
  writeRemainingAtCompletion_ = writeRemaining_;
  writePos_ = nullptr;
  writeRemaining_ = 0;
}

ZVSerialDevice::PumpPass ZVSerialDevice::PumpOnce(LONG* moved, bool* again) {
  *moved = 0;
  *again = false;
  const bool passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
  transmitLock_.Lock();
  if (writePos_ == nullptr && immediate_.Count() == 0) {
    transmitLock_.Unlock();
    return PumpPass::Idle;
  }
  UARTChannel* channel = TransmitChannel();
  if (channel == nullptr || channel->Source() != this) {  // detached by the UART
    transmitLock_.Unlock();
    return PumpPass::NotAttached;
  }
  if (pumpRunning_ || KeReadStateMutex(&writeMutex_) != 1) {
    if (pumpRunning_) pumpAgain_ = true;
    transmitLock_.Unlock();  // the holder pumps afterwards
    return PumpPass::Idle;
  }
  pumpRunning_ = true;
  pumpAgain_ = false;

  if (immediate_.Count() != 0) {
    UCHAR chars[kImmediatePass];
    ULONG n = immediate_.Peek(chars, kImmediatePass);
    transmitLock_.Unlock();
    LONG taken = channel->Write(chars, static_cast<LONG>(n));
    transmitLock_.Lock();
    if (taken > 0) immediate_.Read(nullptr, static_cast<ULONG>(taken));
    pumpRunning_ = false;
    *again = pumpAgain_;
    pumpAgain_ = false;
    // A time-out or cancel that came during this pass ends the write now.
    bool end = writePos_ != nullptr && (writeDone_ || cancelRequested_);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG remaining = 0, seq = 0;
    if (end) EndWriteLocked(completionStatus_, &status, &remaining, &seq);
    transmitLock_.Unlock();
    if (end) CompleteWrite(status, remaining, seq);
    *moved = taken > 0 ? taken : 0;
    return PumpPass::Moved;
  }

  const UCHAR* position = writePos_;
  ULONG remainingBefore = writeRemaining_;
  // Only at PASSIVE_LEVEL does the channel deliver.
  PIRP ahead = passive ? ClaimNextWrite(channel, remainingBefore) : nullptr;
  transmitLock_.Unlock();
  const UCHAR* bytes = position;
  ULONG offered = remainingBefore;
  if (ahead != nullptr) {
    const UCHAR* gathered = Gather(position, remainingBefore, ahead, &offered);
    if (gathered != nullptr) {
      bytes = gathered;
    } else {
      offered = remainingBefore;
    }
  }
  LONG n = channel->Write(bytes, static_cast<LONG>(offered));
  if (n < 0) n = 0;
  // The claimed write's share: whatever the channel took beyond this write.
  ULONG forCurrent = static_cast<ULONG>(n) < remainingBefore ? static_cast<ULONG>(n) : remainingBefore;
  ULONG forAhead = static_cast<ULONG>(n) - forCurrent;
  transmitLock_.Lock();
  writePos_ += forCurrent;
  writeRemaining_ -= forCurrent;
  stats_.TransmittedCount += static_cast<ULONG>(n);
  bool release = false, releaseAborted = false;
  if (ahead != nullptr) {
    if (forAhead != 0) {
      aheadTaken_ = forAhead;  // it starts from there once this write completes
    } else {
      release = true;
      releaseAborted = aheadAborted_;
      aheadIrp_ = nullptr;
      aheadAborted_ = false;
    }
  }
  pumpRunning_ = false;
  *again = pumpAgain_;
  pumpAgain_ = false;
  if (writeRemaining_ == 0) writeDone_ = true;
  bool end = writeDone_ || cancelRequested_;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG remaining = 0, seq = 0;
  if (end) EndWriteLocked(completionStatus_, &status, &remaining, &seq);
  transmitLock_.Unlock();
  // Before this write completes, which would start the claimed one.
  if (release) writeQueue_.ReleaseClaim(ahead, releaseAborted);
  if (end) {
    RaiseEvents(SERIAL_EV_TXEMPTY);
    CompleteWrite(status, remaining, seq);
  }
  *moved = n;
  return PumpPass::Moved;
}

PIRP ZVSerialDevice::ClaimNextWrite(UARTChannel* channel, ULONG remaining) {
  if (remaining >= kGatherLimit || aheadIrp_ != nullptr) return nullptr;
  // Nothing to gather for a channel that would take nothing now, or no more
  // than this write's rest.
  UARTPacer& pacer = channel->Pacer();
  if (pacer.Delaying() || pacer.ChunkLimit(kGatherLimit) <= remaining) return nullptr;
  PIRP irp = writeQueue_.ClaimFirstWaiting(IsDataWrite);
  if (irp == nullptr) return nullptr;
  aheadIrp_ = irp;
  aheadTaken_ = 0;
  aheadAborted_ = false;
  return irp;
}

// The running pump, without the transmit lock.
const UCHAR* ZVSerialDevice::Gather(const UCHAR* position, ULONG remaining, PIRP ahead, ULONG* length) {
  if (gather_ == nullptr) gather_ = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kGatherLimit, kGatherTag));
  if (gather_ == nullptr) return nullptr;
  ULONG more = IoGetCurrentIrpStackLocation(ahead)->Parameters.Write.Length;
  if (more > kGatherLimit - remaining) more = kGatherLimit - remaining;
  std::memcpy(gather_, position, remaining);
  std::memcpy(gather_ + remaining, ahead->AssociatedIrp.SystemBuffer, more);
  *length = remaining + more;
  return gather_;
}

void ZVSerialDevice::AbortClaimedWrite() {
  transmitLock_.Lock();
  if (aheadIrp_ != nullptr) aheadAborted_ = true;
  transmitLock_.Unlock();
}

// The port end of UARTClient::TransmitReady: one run of the pump.
LONG ZVSerialDevice::TransmitReady(ULONG) {
  LONG moved = 0;
  SendPending(&moved);
  return moved;
}

void ZVSerialDevice::StartWriteTimerDpc(PKDPC, PVOID context, PVOID a1, PVOID a2) {
  static_cast<ZVSerialDevice*>(context)->StartWriteTimer(static_cast<ULONG>(Val(a1)), static_cast<ULONG>(Val(a2)));
}

// DPC.
void ZVSerialDevice::StartWriteTimer(ULONG length, ULONG seq) {
  transmitLock_.Lock();
  if (writePos_ == nullptr || writeSeq_ != seq) {
    transmitLock_.Unlock();
    return;
  }
  const SERIAL_TIMEOUTS t = Timeouts();
  writeTotal_ = static_cast<ULONGLONG>(length) * t.WriteTotalTimeoutMultiplier + t.WriteTotalTimeoutConstant;
  writeTimerSeq_ = seq;
  ULONGLONG total = writeTotal_;
  transmitLock_.Unlock();
  writeTotalTimer_.Set100ns(static_cast<LONGLONG>(total) * 10000);
}

// DPC of the write-total timer.
void ZVSerialDevice::WriteTotalTimeout(PVOID owner) {
  auto* self = static_cast<ZVSerialDevice*>(owner);
  self->transmitLock_.Lock();
  if (self->writePos_ == nullptr || self->writeSeq_ != self->writeTimerSeq_) {
    self->transmitLock_.Unlock();
    return;
  }
  if (self->pumpRunning_) {  // the pump completes it when the channel returns
    self->writeDone_ = true;
    self->completionStatus_ = STATUS_TIMEOUT;
    self->transmitLock_.Unlock();
    return;
  }
  self->transmitLock_.Unlock();
  ULONG remaining = 0, seq = 0;
  if (self->CancelCurrentWrite(&remaining, &seq)) self->QueueWriteComplete(STATUS_TIMEOUT, remaining, seq);
}

// Ends the current write unless the pump is in it (which then ends it with
// STATUS_CANCELLED). True when a write was ended here.
bool ZVSerialDevice::CancelCurrentWrite(ULONG* remaining, ULONG* seq) {
  transmitLock_.Lock();
  *seq = writeSeq_;
  if (pumpRunning_ && writePos_ != nullptr) {
    cancelRequested_ = true;
    transmitLock_.Unlock();
    return false;
  }
  bool current = writePos_ != nullptr;
  writeRemainingAtCompletion_ = writeRemaining_;
  *remaining = writeRemaining_;
  writePos_ = nullptr;
  writeRemaining_ = 0;
  transmitLock_.Unlock();
  return current;
}

// The write queue's cancellation of its started request.
void ZVSerialDevice::WriteCancel(ULONG seq) {
  transmitLock_.Lock();
  bool current = writePos_ != nullptr && writeSeq_ == seq;
  transmitLock_.Unlock();
  ULONG remaining = 0, currentSeq = 0;
  if (current && CancelCurrentWrite(&remaining, &currentSeq) && currentSeq == seq)
    QueueWriteComplete(STATUS_CANCELLED, remaining, seq);
}

void ZVSerialDevice::QueueWriteComplete(NTSTATUS status, ULONG remaining, ULONG seq) {
  ULONG_PTR packed = (static_cast<ULONG_PTR>(seq) << 32) | remaining;
  KeInsertQueueDpc(&writeCompleteDpc_, Arg(static_cast<ULONG_PTR>(static_cast<ULONG>(status))), Arg(packed));
}

void ZVSerialDevice::WriteCompleteDpc(PKDPC, PVOID context, PVOID a1, PVOID a2) {
  ULONG_PTR packed = Val(a2);
  static_cast<ZVSerialDevice*>(context)->CompleteWrite(static_cast<NTSTATUS>(static_cast<ULONG>(Val(a1))),
                                                       static_cast<ULONG>(packed & 0xFFFFFFFF),
                                                       static_cast<ULONG>(packed >> 32));
}

// The write-complete DPC (and the pump, and clean-up).
void ZVSerialDevice::CompleteWrite(NTSTATUS status, ULONG remaining, ULONG seq) {
  transmitLock_.Lock();
  if (status != STATUS_TIMEOUT && writeTimerSeq_ == seq) {
    writeTotalTimer_.Cancel();
    writeTotal_ = 0;
  }
  if (pumpRunning_ && writePos_ != nullptr && writeSeq_ == seq) {
    writeDone_ = true;
    completionStatus_ = status;
    transmitLock_.Unlock();
    return;
  }
  transmitLock_.Unlock();
  writeQueue_.CompleteCurrent(status, remaining, seq, IO_SERIAL_INCREMENT);
}

// IOCTL_SERIAL_IMMEDIATE_CHAR: the character goes out before the current
// write's next bytes. STATUS_DEVICE_BUSY when the ring is full.
NTSTATUS ZVSerialDevice::QueueImmediateChar(UCHAR c) {
  transmitLock_.Lock();
  ULONG accepted = immediate_.Write(&c, 1);
  transmitLock_.Unlock();
  if (accepted == 0) return STATUS_DEVICE_BUSY;
  LONG moved = 0;
  SendPending(&moved);
  return STATUS_SUCCESS;
}

ULONG ZVSerialDevice::BytesLeftToWrite() {
  transmitLock_.Lock();
  ULONG n = writePos_ != nullptr ? writeRemaining_ : 0;
  transmitLock_.Unlock();
  return n;
}

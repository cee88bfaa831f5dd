// The receive and read engine of a COM port: received data goes straight
// into the current read or into the 4096-byte receive buffer; reads are
// answered at once or wait as the current read under the serial time-out
// rules (total and interval time-outs); in-band escapes of received data.
#include <cstring>

#include "serial/serial_device.h"

namespace {

PVOID Arg(ULONG_PTR v) { return reinterpret_cast<PVOID>(v); }
ULONG_PTR Val(PVOID p) { return reinterpret_cast<ULONG_PTR>(p); }
}  // namespace

// PASSIVE_LEVEL.
NTSTATUS ZVSerialDevice::Read(PIRP irp) {
  NTSTATUS refusal = Refusal(irp);
  if (refusal != STATUS_SUCCESS) return Complete(irp, refusal, 0);
  if (!OwnsOpen(irp)) return Complete(irp, STATUS_SUCCESS, 0);

  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  UARTChannel* channel = TransmitChannel();
  if (channel != nullptr) {
    receiveLock_.Lock();
    ULONG count = fifo_.Count();
    bool full = fifo_.Full();
    receiveLock_.Unlock();
    if (!full && count < (length > 16 ? length : 16)) NotifyRoom(channel);
  }
  readDispatchLock_.Lock();
  readDispatchThread_ = std::this_thread::get_id();
  NTSTATUS status = ReadDispatch(irp);
  readDispatchThread_ = std::thread::id();
  readDispatchLock_.Unlock();
  return status;
}

// Under the read-dispatch lock (DISPATCH_LEVEL).
NTSTATUS ZVSerialDevice::ReadDispatch(PIRP irp) {
  if (!readQueue_.Busy()) {
    const SERIAL_TIMEOUTS t = Timeouts();
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0)
      return ReadNow(irp);
    if (!readQueue_.alwaysPendReads) {
      ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
      receiveLock_.Lock();
      bool enough = fifo_.Count() >= length;
      receiveLock_.Unlock();
      if (enough) return ReadNow(irp);
    }
  }
  return readQueue_.QueueIrp(irp);
}

NTSTATUS ZVSerialDevice::ReadNow(PIRP irp) {
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  receiveLock_.Lock();
  ULONG n = fifo_.Take(static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer), length);
  bool drained = n > 0 && fifo_.Empty();
  receiveLock_.Unlock();
  if (drained) NoteDrained();
  return Complete(irp, STATUS_SUCCESS, n);
}

void ZVSerialDevice::NoteDrained() { SetOutputLines(LINE_RX_DRAINED); }

// A redirector whose last write into the port was taken whole holds nothing
// that room could let through, and is not told: above PASSIVE_LEVEL the
// notice would wake the port's worker (a read sent from the completion of
// the one before, in its DPC, is such a case); at PASSIVE_LEVEL it would
// take the redirector's lock, which its connection's thread holds while it
// delivers data, on every read of the application's.
void ZVSerialDevice::NotifyRoom(UARTChannel* channel) {
  if (!channel->Owner()->ReceiveChannel().NeedsRoomReport()) return;
  channel->NotifySink(TRANSMIT_READY_OTHER);
}

// The read queue's start routine, at DISPATCH_LEVEL.
void ZVSerialDevice::ReadStart(PIRP irp, ULONG seq) {
  if (!StartRead(irp, seq)) readQueue_.ArmCancel(irp, seq);
}

bool ZVSerialDevice::StartRead(PIRP irp, ULONG seq) {
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  const SERIAL_TIMEOUTS t = Timeouts();
  UARTChannel* channel = TransmitChannel();

  receiveLock_.Lock();
  ULONG b = fifo_.Take(buffer, length);
  readRemainingAtCancel_ = 0;
  readSeq_ = seq;
  bool drained = b > 0 && fifo_.Empty();
  bool done = channel == nullptr || b == length;
  if (t.ReadIntervalTimeout == MAXDWORD &&
      ((t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) ||
       (t.ReadTotalTimeoutMultiplier == MAXDWORD && t.ReadTotalTimeoutConstant != 0 &&
        t.ReadTotalTimeoutConstant != MAXDWORD && b > 0)))
    done = true;
  if (!done) {
    // Set in the same step as the take, so no byte can slip into the buffer behind it.
    readPos_ = buffer + b;
    readRemaining_ = length - b;
    readRequested_ = length;
  }
  receiveLock_.Unlock();
  if (drained) NoteDrained();

  if (done) {
    QueueReadComplete(STATUS_SUCCESS, length - b, seq);
    return true;
  }
  bool intervalTimed = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD;
  if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0 || intervalTimed)
    KeInsertQueueDpc(&startReadTimersDpc_, Arg(length - b), Arg(seq));
  NotifyRoom(channel);
  return false;
}

void ZVSerialDevice::StartReadTimersDpc(PKDPC, PVOID context, PVOID a1, PVOID a2) {
  static_cast<ZVSerialDevice*>(context)->StartReadTimers(static_cast<ULONG>(Val(a1)), static_cast<ULONG>(Val(a2)));
}

// DPC.
void ZVSerialDevice::StartReadTimers(ULONG remaining, ULONG seq) {
  const SERIAL_TIMEOUTS t = Timeouts();
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  const ULONGLONG tick = KeQueryInterruptTime();
  receiveLock_.Lock();
  if (readSeq_ != seq || readPos_ == nullptr) {  // that read has ended already
    receiveLock_.Unlock();
    return;
  }
  readTimerSeq_ = seq;
  bool total = t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0;
  if (total) {
    readTotal_ = t.ReadTotalTimeoutConstant;
    if (t.ReadTotalTimeoutMultiplier != MAXDWORD)
      readTotal_ += static_cast<ULONGLONG>(remaining) * t.ReadTotalTimeoutMultiplier;
    readDeadline_ = tick + readTotal_ * 10000;
    // A timer set for an earlier read that fires first sets itself again for
    // this one; under the lock, so that the timer's time and totalDue_ agree.
    if (totalDue_ == 0 || totalDue_ > readDeadline_) {
      totalDue_ = readDeadline_;
      readTotalTimer_.Set100ns(static_cast<LONGLONG>(readDeadline_ - tick));
    }
  }
  bool interval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD;
  if (interval) {
    remainingAtLastCheck_ = remaining;
    lastCheckTime_ = now.QuadPart;
    intervalSet_ = true;
  }
  receiveLock_.Unlock();
  if (interval) readIntervalTimer_.Set100ns(pollPeriod100ns_);
}

// DPC of the read-total timer: the current read's time has come, or the
// timer was set for a read that has ended and is set again for this one.
void ZVSerialDevice::ReadTotalTimeout(PVOID owner) {
  auto* self = static_cast<ZVSerialDevice*>(owner);
  const ULONGLONG tick = KeQueryInterruptTime();
  self->receiveLock_.Lock();
  self->totalDue_ = 0;
  bool mine = self->readPos_ != nullptr && self->readSeq_ == self->readTimerSeq_ && self->readDeadline_ != 0;
  if (mine && tick < self->readDeadline_) {
    self->totalDue_ = self->readDeadline_;
    self->readTotalTimer_.Set100ns(static_cast<LONGLONG>(self->readDeadline_ - tick));
    mine = false;
  }
  self->receiveLock_.Unlock();
  ULONG remaining = 0, seq = 0;
  if (mine && self->CancelCurrentRead(&remaining, &seq)) self->QueueReadComplete(STATUS_TIMEOUT, remaining, seq);
}

// DPC of the read-interval timer.
void ZVSerialDevice::ReadIntervalPoll(PVOID owner) {
  auto* self = static_cast<ZVSerialDevice*>(owner);
  if (self->CheckReadInterval()) self->readIntervalTimer_.Set100ns(self->pollPeriod100ns_);
}

bool ZVSerialDevice::CheckReadInterval() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  receiveLock_.Lock();
  // The poll belongs to one read; it ends with it.
  if (readPos_ == nullptr || readRemaining_ == 0 || readSeq_ != readTimerSeq_) {
    receiveLock_.Unlock();
    return false;
  }
  if (readRemaining_ != readRequested_ && readRemaining_ == remainingAtLastCheck_) {
    if (now.QuadPart - lastCheckTime_ > interval100ns_) {
      ULONG remaining = readRemaining_;
      ULONG seq = readSeq_;
      readRemainingAtCancel_ = remaining;
      readPos_ = nullptr;
      readRequested_ = readRemaining_ = 0;
      receiveLock_.Unlock();
      QueueReadComplete(STATUS_TIMEOUT, remaining, seq);
      return false;
    }
    receiveLock_.Unlock();
    return true;
  }
  remainingAtLastCheck_ = readRemaining_;
  lastCheckTime_ = now.QuadPart;
  receiveLock_.Unlock();
  return true;
}

// Ends the current read; *remaining is what it still lacked.
bool ZVSerialDevice::CancelCurrentRead(ULONG* remaining, ULONG* seq) {
  receiveLock_.Lock();
  bool current = readPos_ != nullptr;
  readRemainingAtCancel_ = readRemaining_;
  *remaining = readRemaining_;
  *seq = readSeq_;
  readPos_ = nullptr;
  readRequested_ = readRemaining_ = 0;
  bool drained = fifo_.Empty();
  bool inDispatch = readDispatchThread_ == std::this_thread::get_id();
  receiveLock_.Unlock();
  if (drained) NoteDrained();
  UARTChannel* channel = TransmitChannel();
  if (channel != nullptr && !inDispatch) NotifyRoom(channel);
  return current;
}

// The read queue's cancellation of its started request.
void ZVSerialDevice::ReadCancel(ULONG seq) {
  receiveLock_.Lock();
  bool current = readPos_ != nullptr && readSeq_ == seq;
  receiveLock_.Unlock();
  ULONG remaining = 0, currentSeq = 0;
  if (current && CancelCurrentRead(&remaining, &currentSeq) && currentSeq == seq)
    QueueReadComplete(STATUS_CANCELLED, remaining, seq);
}

void ZVSerialDevice::QueueReadComplete(NTSTATUS status, ULONG remaining, ULONG seq) {
  ULONG_PTR packed = (static_cast<ULONG_PTR>(seq) << 32) | remaining;
  KeInsertQueueDpc(&readCompleteDpc_, Arg(static_cast<ULONG_PTR>(static_cast<ULONG>(status))), Arg(packed));
}

void ZVSerialDevice::ReadCompleteDpc(PKDPC, PVOID context, PVOID a1, PVOID a2) {
  ULONG_PTR packed = Val(a2);
  static_cast<ZVSerialDevice*>(context)->CompleteRead(static_cast<NTSTATUS>(static_cast<ULONG>(Val(a1))),
                                                      static_cast<ULONG>(packed & 0xFFFFFFFF),
                                                      static_cast<ULONG>(packed >> 32));
}

// The read-complete DPC (and clean-up). A cancelled read returns the bytes
// it had already received. Both time-outs end with their read, whatever
// ended it: the interval timer is cancelled, and the total timer, left set
// for the reads that follow, times out only a read whose own time has come.
void ZVSerialDevice::CompleteRead(NTSTATUS status, ULONG remaining, ULONG seq) {
  receiveLock_.Lock();
  readRemainingAtCancel_ = 0;
  readDeadline_ = 0;  // the total timer stays set for the reads that follow
  readTotal_ = 0;
  bool interval = intervalSet_;
  intervalSet_ = false;
  receiveLock_.Unlock();
  if (interval) readIntervalTimer_.Cancel();
  readQueue_.CompleteCurrent(status, remaining, seq, IO_SERIAL_INCREMENT);
  receiveLock_.Lock();
  bool empty = fifo_.Empty();
  receiveLock_.Unlock();
  if (empty) NoteDrained();
}

// The port end of UARTClient::ReceiveData: on the worker thread, under the
// redirector's Lock.
LONG ZVSerialDevice::ReceiveData(const UCHAR* bytes, LONG length) {
  if (bytes == nullptr || length <= 0) return 0;
  receiveLock_.Lock();
  UCHAR escape = escapeChar_;
  receiveLock_.Unlock();
  ULONG taken = 0;
  const ULONG total = static_cast<ULONG>(length);
  if (escape == 0) {
    taken = StoreReceived(bytes, total, 0);
  } else {
    while (taken < total) {
      const void* hit = std::memchr(bytes + taken, escape, total - taken);
      ULONG run = hit != nullptr ? static_cast<ULONG>(static_cast<const UCHAR*>(hit) - (bytes + taken)) : total - taken;
      ULONG stored = run > 0 ? StoreReceived(bytes + taken, run, 0) : 0;
      taken += stored;
      if (stored < run || hit == nullptr) break;
      const UCHAR pair[2] = {escape, SERIAL_LSRMST_ESCAPE};
      if (StoreReceived(pair, 2, 2) != 2) break;
      taken += 1;  // the escape byte
    }
  }
  KickWait();
  return static_cast<LONG>(taken);
}

// Stores received bytes into the current read and the buffer; nothing when
// fewer than minimumRoom bytes fit. Returns the bytes stored.
ULONG ZVSerialDevice::StoreReceived(const UCHAR* bytes, ULONG length, ULONG minimumRoom) {
  const SERIAL_TIMEOUTS t = Timeouts();
  receiveLock_.Lock();
  if (!fifo_.Allocated()) {
    receiveLock_.Unlock();
    return 0;
  }
  ULONG room = fifo_.FreeSpace() + (readPos_ != nullptr ? readRemaining_ : 0);
  if (room < minimumRoom) {
    receiveLock_.Unlock();
    return 0;
  }
  ULONG stored = 0;
  bool ended = false;
  auto fill = [&](const UCHAR* from, ULONG n, bool fromFifo) {
    if (n > readRemaining_) n = readRemaining_;
    if (fromFifo)
      n = fifo_.Take(readPos_, n);
    else
      std::memcpy(readPos_, from, n);
    readPos_ += n;
    readRemaining_ -= n;
    if (readRemaining_ == 0) {
      readPos_ = nullptr;
      readRequested_ = 0;
      ended = true;
    }
    return n;
  };
  if (fifo_.Empty() || length == 0) {
    if (readPos_ != nullptr) stored += fill(bytes, length, false);
  } else {
    stored += fifo_.Append(bytes, length);  // behind what is buffered, so the order holds
  }
  if (stored < length && !fifo_.Full()) stored += fifo_.Append(bytes + stored, length - stored);
  if (readPos_ != nullptr && !fifo_.Empty()) fill(nullptr, fifo_.Count(), true);
  if (stored > 0 && readPos_ != nullptr && t.ReadIntervalTimeout == MAXDWORD &&
      t.ReadTotalTimeoutMultiplier == MAXDWORD && t.ReadTotalTimeoutConstant != 0 &&
      t.ReadTotalTimeoutConstant != MAXDWORD) {
    readPos_ = nullptr;  // the first data ends the read
    readRequested_ = 0;
    ended = true;
  }
  ULONG endRemaining = 0;
  ULONG endSeq = readSeq_;
  if (ended) {
    endRemaining = readRemaining_;
    readRemaining_ = 0;
  }
  const UCHAR eventChar = chars_.EventChar;
  stats_.ReceivedCount += stored;
  bool buffered = !fifo_.Empty();
  receiveLock_.Unlock();

  if (stored > 0) {
    const bool flag = std::memchr(bytes, eventChar, stored) != nullptr;
    RaiseEvents(SERIAL_EV_RXCHAR | (flag ? SERIAL_EV_RXFLAG : 0));
  }
  if (ended) QueueReadComplete(STATUS_SUCCESS, endRemaining, endSeq);
  // Data waits in the buffer again: it is no longer drained. Data that a
  // waiting read took at once leaves the buffer as empty as it was, and so
  // does what the read queued behind an ended one takes as it starts (its
  // completion has run by now unless it waits for this thread's level to
  // drop): the mark then never changes, and nothing is told about it.
  if (stored > 0 && buffered && ended) {
    receiveLock_.Lock();
    buffered = !fifo_.Empty();
    receiveLock_.Unlock();
  }
  if (stored > 0 && buffered) ClearOutputLines(LINE_RX_DRAINED);
  return stored;
}

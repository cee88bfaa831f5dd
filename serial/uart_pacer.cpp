#include "serial/uart_pacer.h"

#include "serial/uart_channel.h"

UARTPacer::UARTPacer(UARTChannel* channel, TimerTable* table) : TimerClient(table), channel_(channel) {}

UARTPacer::~UARTPacer() {
  timerTable->CancelTimer(&delayTimer_);
  timerTable->CancelTimer(&windowTimer_);
}

ULONG UARTPacer::ChunkLimit(ULONG length) const {
  ULONG rate = Rate();
  if (rate == 0) return length;
  ULONG chunk = rate * 25 / 10;
  return length < chunk ? length : chunk;
}

// Under the sink's Lock.
bool UARTPacer::MaySend() {
  if (LoadHandle(delayTimer_) == nullptr) return true;
  // Wrap-safe: the time since the delay began, against its length.
  if (GetTickMs() - delayStart_ < delayLength_) return false;
  delayStart_ = 0;
  timerTable->CancelTimer(&delayTimer_);
  return true;
}

// Any thread at PASSIVE_LEVEL; under the sink's Lock.
void UARTPacer::Account(ULONG bytes) {
  ULONG rate = Rate();
  if (rate == 0) return;
  ULONG now = GetTickMs();
  UARTClientLock lock(channel_->Sink());
  windowBytes_ += bytes;
  if (!windowOpen_) {
    windowStart_ = now;
    windowOpen_ = true;
  }
  ULONGLONG elapsed = now - windowStart_;
  ULONGLONG due = windowBytes_ * 100 / rate;  // ms the window's bytes take at the rate
  if (due > elapsed && due - elapsed > kMinDelayMs) {
    StartDelay(static_cast<ULONG>(due - elapsed - kEarlyReleaseMs));
    timerTable->CancelTimer(&windowTimer_);
  } else if (LoadHandle(windowTimer_) == nullptr) {
    timerTable->SetTimer(this, &windowTimer_, kWindowMs, 0);
    WakeTimerThread(this);
  }
}

void UARTPacer::StartDelay(ULONG ms) {
  timerTable->CancelTimer(&delayTimer_);
  delayLength_ = ms;
  delayStart_ = GetTickMs();
  timerTable->SetTimer(this, &delayTimer_, ms, 0);
  WakeTimerThread(this);
}

void UARTPacer::Reset() {
  SetRate(0);
  windowBytes_ = 0;
  windowStart_ = 0;
  windowOpen_ = false;
  delayStart_ = 0;
  timerTable->CancelTimer(&delayTimer_);
}

void UARTPacer::ClearWindow() {
  windowBytes_ = 0;
  windowStart_ = 0;
  windowOpen_ = false;
}

// Worker thread; under the sink's Lock.
ULONG UARTPacer::timeoutExpired(TimerSlot* handle, ULONG) {
  UARTClientLock lock(channel_->Sink());
  if (handle == LoadHandle(delayTimer_)) {
    StoreHandle(delayTimer_, nullptr);
    channel_->NotifySource(TRANSMIT_READY_WORKER);
    // Whether or not the source sent again, the window closes once the line
    // has been quiet for a window's length; a window left open with no timer
    // would let the next burst through unpaced.
    if (LoadHandle(windowTimer_) == nullptr || LoadHandle(delayTimer_) != nullptr)
      timerTable->SetTimer(this, &windowTimer_, kWindowMs, 0);
  } else if (handle == LoadHandle(windowTimer_)) {
    StoreHandle(windowTimer_, nullptr);
    ClearWindow();
  }
  return 0;
}

// Paces one direction of a port's data to the line's baud rate: when more
// bytes went out in the current window than the rate allows, the channel's
// source is held back by a delay timer and told to send again when it ends.
// No periodic timer: one delay timer per burst and one 300 ms window timer
// that closes the window once the line has gone quiet.
//
// The pacer's state is guarded by the channel sink's Lock (the redirector's
// mutex); its timers fire on the port's worker thread.
#pragma once

#include <atomic>

#include "core/timer_table.h"

class UARTChannel;

class UARTPacer : public TimerClient {
 public:
  static constexpr ULONG kWindowMs = 300;
  // A shortfall of this many ms or less starts no delay.
  static constexpr ULONG kMinDelayMs = 15;
  // The source is released this many ms before its bytes are due.
  static constexpr ULONG kEarlyReleaseMs = 2;

  UARTPacer(UARTChannel* channel, TimerTable* table);
  // Cancels both timers.
  ~UARTPacer() override;

  // Worker thread, under the sink's Lock taken by the worker loop and again here.
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;

  // The most the source may hand over at once: the bytes of 250 ms at the
  // rate (everything when pacing is off). Any thread: the source sizes what
  // it offers by it without the sink's Lock.
  ULONG ChunkLimit(ULONG length) const;
  // False while a delay runs.
  bool MaySend();
  // Counts bytes handed to the sink and starts a delay when they are ahead
  // of the rate. Takes the sink's Lock.
  void Account(ULONG bytes);
  void StartDelay(ULONG ms);
  // Pacing off: rate, window and delay cleared (the window timer keeps running).
  void Reset();
  // Forgets the bytes of the current window.
  void ClearWindow();

  // Bytes per 100 ms the line may carry; 0 means no pacing.
  ULONG Rate() const { return rate_.load(std::memory_order_relaxed); }
  void SetRate(ULONG rate) { rate_.store(rate, std::memory_order_relaxed); }
  bool Delaying() const { return LoadHandle(delayTimer_) != nullptr; }
  ULONG DelayLength() const { return delayLength_; }

 private:
  UARTChannel* channel_;
  TimerSlot* delayTimer_ = nullptr;
  TimerSlot* windowTimer_ = nullptr;
  ULONG delayStart_ = 0;   // GetTickMs at which the current delay began
  ULONG delayLength_ = 0;  // ms
  ULONG windowStart_ = 0;  // GetTickMs of the first send of the current window
  bool windowOpen_ = false;
  // 64 bits: a window stays open as long as data keeps flowing, so its count
  // and the time it is due (count x 100 / rate) outgrow 32 bits.
  ULONGLONG windowBytes_ = 0;
  std::atomic<ULONG> rate_{0};
};

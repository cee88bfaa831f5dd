// The entropy gatherer: a low-priority system thread with a timer table of
// its own samples the performance counter and the system time every 100 ms,
// estimates the unpredictable bits of each sample from the irregularity of
// the counter's progress, and hands sample and estimate to the entropy sink.
// Once 256 bits are credited it samples once a minute.
#pragma once

#include <atomic>

#include "core/timer_table.h"

// The sink of the samples: accepts them and does nothing with them.
void AddEntropySample(const UCHAR* sample, ULONG length, int bits);

class KEntropy : public TimerClient {
 public:
  static constexpr ULONG kFastIntervalMs = 100;
  static constexpr ULONG kSlowIntervalMs = 60000;
  static constexpr int kEnoughBits = 256;

  KEntropy();
  ~KEntropy() override;

  // Non-paged pool; null when the pool has no memory.
  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // Starts the thread and waits (at most 10 s) until it runs; false when it
  // cannot be created. The caller's thread, PASSIVE_LEVEL.
  bool Start();
  // Stops the thread and waits for it at most 1 s. Always true. A thread
  // still running then is waited for by the next Start and by the
  // destructor, without a bound.
  bool Stop();

  // The gatherer's thread.
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;

  // The estimate for the next counter reading; updates the history.
  int Estimate(LONGLONG counter);
  int BitsCredited() const { return bitsCredited_; }
  bool Running() const { return running_; }
  TimerTable& Table() { return table_; }

 private:
  static void ThreadStart(PVOID context);
  void ThreadProc();
  // Waits until the thread (if any) has ended and lets its object go.
  void JoinThread();

  TimerTable table_;
  PVOID thread_ = nullptr;  // the thread object, referenced
  EventObject started_;
  std::atomic<bool> running_{false};
  TimerSlot* sampleTimer_ = nullptr;
  LONGLONG previousCounter_ = 0;
  LONGLONG previousD1_ = 0;
  LONGLONG previousD2_ = 0;
  LONGLONG previousD3_ = 0;
  int bitsCredited_ = 0;
};

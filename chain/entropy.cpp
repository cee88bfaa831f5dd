// The entropy gatherer's thread and its sampling.
#include "chain/entropy.h"

#include <cstring>

#include "platform/ke/ob.h"
#include "platform/ke/pool.h"

void AddEntropySample(const UCHAR*, ULONG, int) {}

namespace {
constexpr ULONG kTagDdk = PoolTag("Ddk ");
LONGLONG Distance(LONGLONG a, LONGLONG b) { return a > b ? a - b : b - a; }
}  // namespace

void* KEntropy::operator new(SIZE_T bytes) noexcept { return ExAllocatePoolWithTag(NonPagedPool, bytes, kTagDdk); }
void KEntropy::operator delete(void* p) noexcept {
  if (p != nullptr) ExFreePoolWithTag(p, kTagDdk);
}

KEntropy::KEntropy() : TimerClient(&table_) {}

KEntropy::~KEntropy() {
  Stop();
  // Stop's wait is bounded: the object goes only once its thread has ended,
  // since the thread runs on the object's own table until then.
  JoinThread();
  table_.CancelTimer(&sampleTimer_);
}

void KEntropy::JoinThread() {
  if (thread_ == nullptr) return;
  while (KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr) != STATUS_SUCCESS) {
  }
  ObDereferenceObject(thread_);
  thread_ = nullptr;
}

bool KEntropy::Start() {
  if (running_ && thread_ != nullptr) return true;
  // A thread that outlived its stop ends before a new one takes the table.
  JoinThread();
  running_ = true;
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadStart, this);
  if (!NT_SUCCESS(status)) {
    running_ = false;
    return false;
  }
  ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread_, nullptr);
  ZwClose(handle);
  WaitForEvent(started_, 10000);
  return running_;
}

bool KEntropy::Stop() {
  if (!running_) return true;
  StopTimerLoop(table_, running_);
  if (thread_ != nullptr) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000000LL;
    KeWaitForSingleObject(thread_, Executive, KernelMode, TRUE, &timeout);
  }
  return true;
}

void KEntropy::ThreadStart(PVOID context) { static_cast<KEntropy*>(context)->ThreadProc(); }

// The gatherer's own thread, one step below the priority it started with.
void KEntropy::ThreadProc() {
  PKTHREAD self = KeGetCurrentThread();
  KPRIORITY base = KeSetPriorityThread(self, 0);
  KeSetPriorityThread(self, base - 1);
  table_.SetTimer(this, &sampleTimer_, kFastIntervalMs, 0);
  started_.Set();
  RunTimerLoop(table_, running_);
  table_.CancelTimer(&sampleTimer_);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

int KEntropy::Estimate(LONGLONG counter) {
  int estimate = 0;
  if (previousCounter_ != 0) {
    LONGLONG d1 = Distance(counter, previousCounter_);
    if (previousD1_ != 0) {
      LONGLONG d2 = Distance(previousD1_, d1);
      if (previousD2_ != 0) {
        LONGLONG d3 = Distance(previousD2_, d2);
        if (previousD3_ != 0) {
          LONGLONG m = d1 < d2 ? d1 : d2;
          if (d3 < m) m = d3;
          int k = -1;
          for (unsigned long long v = static_cast<unsigned long long>(m); v != 0; v >>= 1) ++k;
          if (k < 0) k = 0;
          int e = (k - 1) / 3;
          estimate = e > 0 ? e : 0;
        }
        previousD3_ = d3;
      }
      previousD2_ = d2;
    }
    previousD1_ = d1;
  }
  previousCounter_ = counter;
  return estimate;
}

// The gatherer's thread.
ULONG KEntropy::timeoutExpired(TimerSlot* handle, ULONG) {
  if (handle != sampleTimer_) return 0;
  LARGE_INTEGER counter = KeQueryPerformanceCounter(nullptr);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  UCHAR sample[16];
  std::memcpy(sample, &counter.QuadPart, 8);
  std::memcpy(sample + 8, &now.QuadPart, 8);
  int e = Estimate(counter.QuadPart);
  AddEntropySample(sample, sizeof sample, e);
  bool before = bitsCredited_ >= kEnoughBits;
  bitsCredited_ += e;
  bool after = bitsCredited_ >= kEnoughBits;
  if (before != after) previousD1_ = previousD2_ = previousD3_ = 0;
  table_.SetTimer(this, &sampleTimer_, before || after ? kSlowIntervalMs : kFastIntervalMs, 0);
  return 0;
}

// A byte ring for one writer and one reader. Only the index and count
// updates and reads happen under the ring's lock (the copies do not), which
// is virtual: the base class does not lock, LockedRingBuffer takes a spin
// lock. No caller may hold that lock while it calls the ring. A ring without storage adopts
// the buffer of each write as its content instead of copying it.
//
// The count is also published on its own, last in each update: Count()
// reads it without the lock, since the data paths ask for it far more often
// than they move bytes.
#pragma once

#include <atomic>

#include "core/sync.h"

class RingBuffer {
 public:
  // Size 0: adopting, no storage. Otherwise SetSize(size, nullptr).
  explicit RingBuffer(ULONG size = 0);
  virtual ~RingBuffer();  // Free
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  virtual void Lock() {}
  virtual void Unlock() {}

  // Empties the ring and gives it size bytes of storage: the given buffer
  // (not owned; it must outlive the ring) or non-paged pool ("Ddk ").
  // Returns the capacity, 0 for size 0 (the ring adopts again), -1 when the
  // pool has no memory (capacity 0).
  LONG SetSize(ULONG size, PVOID buffer = nullptr);
  // Frees owned storage; the ring adopts again.
  void Free();
  // Bytes accepted (fewer than n when the ring is full).
  ULONG Write(const void* source, ULONG n);
  // Bytes taken; a null destination discards them.
  ULONG Read(void* destination, ULONG n);
  // Bytes copied without consuming them; the reader's side only.
  ULONG Peek(void* destination, ULONG n) const;
  // Empties a sized ring, keeping its storage.
  void Clear();

  ULONG Capacity() const { return capacity_; }
  // Without the lock: the count as the last update left it. Bytes it
  // counts are in the ring for the reader (the update that counted them was
  // made after their copy).
  ULONG Count() const { return count_.load(std::memory_order_acquire); }
  ULONG FreeSpace() const;
  bool Adopting() const { return adopt_; }

 private:
  UCHAR* storage_ = nullptr;
  ULONG capacity_ = 0;
  // Changed under the lock only; read there or by Count().
  std::atomic<ULONG> count_{0};
  ULONG readIndex_ = 0;
  ULONG writeIndex_ = 0;
  bool owned_ = false;
  bool adopt_ = true;
};

// A ring guarded by its own spin lock, for rings filled at DISPATCH_LEVEL.
class LockedRingBuffer : public RingBuffer {
 public:
  explicit LockedRingBuffer(ULONG size = 0) : RingBuffer(size) {}
  void Lock() override { lock_.Lock(); }
  void Unlock() override { lock_.Unlock(); }

 private:
  SpinLock lock_;
};

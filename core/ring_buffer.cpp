#include "core/ring_buffer.h"

#include "platform/ke/pool.h"
#include "platform/ke/rtl.h"

namespace {
constexpr ULONG kStorageTag = PoolTag("Ddk ");
}

// The constructor calls SetSize directly: virtual calls from a constructor
// reach only the base class's (empty) lock, as they would for any ring built
// before it is shared.
RingBuffer::RingBuffer(ULONG size) {
  if (size != 0) SetSize(size, nullptr);
}

RingBuffer::~RingBuffer() {
  // The derived lock is gone by now; nobody else uses the ring any more.
  if (owned_ && storage_ != nullptr) ExFreePoolWithTag(storage_, kStorageTag);
}

LONG RingBuffer::SetSize(ULONG size, PVOID buffer) {
  if (size == 0) {
    Free();
    return 0;
  }
  Lock();
  readIndex_ = writeIndex_ = 0;
  count_.store(0, std::memory_order_release);
  UCHAR* oldStorage = owned_ ? storage_ : nullptr;
  storage_ = nullptr;
  capacity_ = 0;
  owned_ = false;
  adopt_ = false;
  Unlock();
  if (oldStorage != nullptr) ExFreePoolWithTag(oldStorage, kStorageTag);

  UCHAR* storage = static_cast<UCHAR*>(buffer);
  bool owned = false;
  if (storage == nullptr) {
    storage = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, kStorageTag));
    if (storage == nullptr) return -1;
    owned = true;
  }
  Lock();
  storage_ = storage;
  capacity_ = size;
  owned_ = owned;
  Unlock();
  return static_cast<LONG>(size);
}

void RingBuffer::Free() {
  Lock();
  UCHAR* oldStorage = owned_ ? storage_ : nullptr;
  storage_ = nullptr;
  capacity_ = 0;
  owned_ = false;
  adopt_ = true;
  readIndex_ = writeIndex_ = 0;
  count_.store(0, std::memory_order_release);
  Unlock();
  if (oldStorage != nullptr) ExFreePoolWithTag(oldStorage, kStorageTag);
}

ULONG RingBuffer::Write(const void* source, ULONG n) {
  if (n == 0) return 0;
  Lock();
  if (adopt_) {
    // The caller's buffer becomes the content; whatever was unread is dropped.
    storage_ = static_cast<UCHAR*>(const_cast<void*>(source));
    capacity_ = n;
    readIndex_ = writeIndex_ = 0;
    count_.store(n, std::memory_order_release);
    Unlock();
    return n;
  }
  const ULONG count = count_.load(std::memory_order_relaxed);
  ULONG accepted = n < capacity_ - count ? n : capacity_ - count;
  ULONG first = accepted < capacity_ - writeIndex_ ? accepted : capacity_ - writeIndex_;
  ULONG at = writeIndex_;
  UCHAR* storage = storage_;
  Unlock();
  if (accepted == 0) return 0;

  const auto* src = static_cast<const UCHAR*>(source);
  RtlCopyMemory(storage + at, src, first);
  if (accepted > first) RtlCopyMemory(storage, src + first, accepted - first);

  Lock();
  writeIndex_ = accepted > first ? accepted - first : at + accepted;
  if (writeIndex_ == capacity_) writeIndex_ = 0;
  count_.store(count_.load(std::memory_order_relaxed) + accepted, std::memory_order_release);
  Unlock();
  return accepted;
}

ULONG RingBuffer::FreeSpace() const {
  auto* self = const_cast<RingBuffer*>(this);
  self->Lock();
  ULONG n = capacity_ - count_.load(std::memory_order_relaxed);
  self->Unlock();
  return n;
}

ULONG RingBuffer::Read(void* destination, ULONG n) {
  if (n == 0) return 0;
  Lock();
  if (storage_ == nullptr) n = 0;
  const ULONG count = count_.load(std::memory_order_relaxed);
  if (n > count) n = count;
  ULONG first = n < capacity_ - readIndex_ ? n : capacity_ - readIndex_;
  ULONG at = readIndex_;
  const UCHAR* storage = storage_;
  Unlock();
  if (n == 0) return 0;

  if (destination != nullptr) {
    auto* dst = static_cast<UCHAR*>(destination);
    RtlCopyMemory(dst, storage + at, first);
    if (n > first) RtlCopyMemory(dst + first, storage, n - first);
  }

  Lock();
  readIndex_ = n > first ? n - first : at + n;
  if (readIndex_ == capacity_) readIndex_ = 0;
  count_.store(count_.load(std::memory_order_relaxed) - n, std::memory_order_release);
  Unlock();
  return n;
}

// The reader's side: what it copies cannot change under it, only the
// writer's end moves meanwhile.
ULONG RingBuffer::Peek(void* destination, ULONG n) const {
  if (destination == nullptr || n == 0) return 0;
  auto* self = const_cast<RingBuffer*>(this);
  self->Lock();
  const UCHAR* storage = storage_;
  if (storage == nullptr) n = 0;
  const ULONG count = count_.load(std::memory_order_relaxed);
  if (n > count) n = count;
  ULONG first = n < capacity_ - readIndex_ ? n : capacity_ - readIndex_;
  ULONG at = readIndex_;
  self->Unlock();
  if (n == 0) return 0;
  auto* dst = static_cast<UCHAR*>(destination);
  RtlCopyMemory(dst, storage + at, first);
  if (n > first) RtlCopyMemory(dst + first, storage, n - first);
  return n;
}

void RingBuffer::Clear() {
  Lock();
  readIndex_ = writeIndex_ = 0;
  count_.store(0, std::memory_order_release);
  Unlock();
}

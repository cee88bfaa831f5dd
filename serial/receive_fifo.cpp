#include "serial/receive_fifo.h"

#include <cstring>

#include "platform/ke/pool.h"

namespace {
constexpr ULONG kTag = 0x206B6444;  // "Ddk "
}

ReceiveFifo::~ReceiveFifo() { Release(); }

bool ReceiveFifo::Allocate() {
  if (storage_ == nullptr) storage_ = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kStorage, kTag));
  Clear();
  return storage_ != nullptr;
}

void ReceiveFifo::Release() {
  if (storage_ != nullptr) ExFreePoolWithTag(storage_, kTag);
  storage_ = nullptr;
  Clear();
}

ULONG ReceiveFifo::Append(const UCHAR* bytes, ULONG n) {
  ULONG room = FreeSpace();
  if (n > room) n = room;
  if (n == 0) return 0;
  ULONG tail = (head_ + count_) % kStorage;
  ULONG first = n < kStorage - tail ? n : kStorage - tail;
  std::memcpy(storage_ + tail, bytes, first);
  std::memcpy(storage_, bytes + first, n - first);
  count_ += n;
  return n;
}

ULONG ReceiveFifo::Take(UCHAR* destination, ULONG n) {
  if (n > count_) n = count_;
  if (n == 0) return 0;
  ULONG first = n < kStorage - head_ ? n : kStorage - head_;
  if (destination != nullptr) {
    std::memcpy(destination, storage_ + head_, first);
    std::memcpy(destination + first, storage_, n - first);
  }
  head_ = (head_ + n) % kStorage;
  count_ -= n;
  if (count_ == 0) head_ = 0;
  return n;
}

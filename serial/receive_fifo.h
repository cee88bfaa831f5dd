// The COM port's receive buffer: a byte FIFO over 4096 bytes of non-paged
// pool that holds at most 4095 bytes. Not locked: the port's receive lock
// guards it.
#pragma once

#include "platform/ke/ntdef.h"

class ReceiveFifo {
 public:
  static constexpr ULONG kStorage = 4096;

  ReceiveFifo() = default;
  ~ReceiveFifo();
  ReceiveFifo(const ReceiveFifo&) = delete;
  ReceiveFifo& operator=(const ReceiveFifo&) = delete;

  // False when the pool has no memory.
  bool Allocate();
  void Release();
  bool Allocated() const { return storage_ != nullptr; }

  ULONG Count() const { return count_; }
  ULONG FreeSpace() const { return storage_ != nullptr ? kStorage - 1 - count_ : 0; }
  bool Empty() const { return count_ == 0; }
  bool Full() const { return FreeSpace() == 0; }
  // Bytes appended (up to n) / taken (up to n; a null destination drops them).
  ULONG Append(const UCHAR* bytes, ULONG n);
  ULONG Take(UCHAR* destination, ULONG n);
  void Clear() { count_ = head_ = 0; }

 private:
  UCHAR* storage_ = nullptr;
  ULONG head_ = 0;  // index of the oldest byte
  ULONG count_ = 0;
};

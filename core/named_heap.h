// Named heaps: each component allocates its objects from a heap of its own,
// so its memory carries its own pool tag and is accounted separately.
//
// A HeapRegion is one block of pool memory carved into blocks with
// boundary-tag headers; a NamedHeap is a list of regions, grown a region at a
// time and giving a region back to the pool as soon as it is empty.
// Heaps of paged pool types (1, 3, 5) lock with a kernel mutex and are used at
// PASSIVE_LEVEL only; the others lock with a spin lock and may be used at up
// to DISPATCH_LEVEL.
#pragma once

#include "core/list_node.h"
#include "core/sync.h"
#include "platform/ke/pool.h"

// The header in front of every block inside a region (40 bytes). The user
// pointer is the header + 40; the next header is at header + 40 + size.
struct HeapBlock {
  static constexpr ULONG kInUse = 0x80000000u;
  static constexpr ULONG kSizeMask = 0x7FFFFFFFu;

  ULONG sizeAndState;  // bits 0-30: bytes up to the next header; bit 31: in use
  ULONG reserved;
  HeapBlock* prevBlock;  // physically previous block, null for the first
  HeapBlock* listPrev;   // free list or used list
  HeapBlock* listNext;
  HeapBlock* self;  // the header's own address: marks a valid header

  ULONG Size() const { return sizeAndState & kSizeMask; }
  bool InUse() const { return (sizeAndState & kInUse) != 0; }
};
static_assert(sizeof(HeapBlock) == 40);

class HeapRegion : public ListNode {
 public:
  static constexpr ULONG kHeaderSize = sizeof(HeapBlock);

  // Memory of size (rounded up to 8) from the pool; IsValid is false when the
  // pool has none.
  HeapRegion(POOL_TYPE poolType, ULONG tag, ULONG size);
  // Over a caller's buffer, which must outlive the region (spin lock, tag
  // "BUSD", not owned).
  HeapRegion(void* buffer, ULONG size);
  ~HeapRegion() override;

  // Region objects themselves live in non-paged pool with the tag "Ddk ".
  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  bool IsValid() const { return first_ != nullptr; }
  PVOID Allocate(ULONG length);
  // The smallest block of at least length bytes, or else the largest block;
  // length is set to what was obtained (0 with a null result).
  PVOID AllocateUpTo(ULONG& length);
  // True for a null pointer; false for a pointer that is not a valid block.
  bool Free(PVOID p);
  bool Contains(const void* p) const;
  bool IsEmpty() const { return first_ == nullptr || used_ == nullptr; }
  // Bytes in use and free, headers included; false on a corrupt block.
  bool GetUsage(ULONGLONG& used, ULONGLONG& free);
  static constexpr ULONG OverheadSize() { return 2 * kHeaderSize + 8; }
  // One free block spanning the whole region.
  void Reset();
  ULONG Size() const { return size_; }

 private:
  void Init(UCHAR* memory, ULONG bytes);
  void Lock();
  void Unlock();
  bool IsPaged() const { return (poolType_ & 1) != 0; }
  bool IsValidHeader(const HeapBlock* h) const;
  HeapBlock* FreeHead() const { return sentinel_; }
  PVOID Carve(ULONG& length, bool allowPartial);
  void ResetLocked();

  UCHAR* raw_ = nullptr;
  HeapBlock* first_ = nullptr;
  HeapBlock* sentinel_ = nullptr;  // size 0, head of the circular free list
  HeapBlock* used_ = nullptr;      // one block of the circular used list
  bool owned_ = false;
  ULONG size_ = 0;
  ULONG tag_ = 0;
  ULONG poolType_ = NonPagedPool;
  SpinLock spin_;
  KMUTEX mutex_;
};

class NamedHeap {
 public:
  // The first 7 characters of name are kept; its first 4 bytes are the pool
  // tag. size 0 -> 8192 (kept, unused); minRegion 0 -> 0x20000.
  NamedHeap(const char* name, POOL_TYPE poolType, ULONGLONG size, ULONGLONG minRegion);
  ~NamedHeap();
  NamedHeap(const NamedHeap&) = delete;
  NamedHeap& operator=(const NamedHeap&) = delete;

  PVOID Allocate(ULONGLONG size);
  // False when no region holds the pointer or its header is not valid. A block
  // freed twice stops a debug build.
  bool Free(PVOID p);
  void FreeAll();
  bool GetUsage(ULONGLONG& used, ULONGLONG& free);

  const char* Name() const { return name_; }
  ULONG Tag() const { return tag_; }
  ULONGLONG MinRegionSize() const { return minRegion_; }
  ULONGLONG SizeParameter() const { return size_; }  // kept from construction, not used
  // Regions currently held.
  ULONG RegionCount();

 private:
  void Lock();
  void Unlock();
  bool IsPaged() const { return (poolType_ & 1) != 0; }

  SpinLock spin_;
  KMUTEX mutex_;
  ListNode regions_;  // newest first
  ULONGLONG size_;
  ULONGLONG minRegion_;
  POOL_TYPE poolType_;
  char name_[8];
  ULONG tag_;
};

#include "core/named_heap.h"

#include <cstdint>
#include <new>

namespace {

constexpr ULONG kHeader = HeapRegion::kHeaderSize;
// A block is split only when at least a header and 16 bytes remain.
constexpr ULONG kMinSplit = kHeader + 16;
constexpr ULONG kMaxBlock = 0x7FFFFFF0u;

inline std::uintptr_t Addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
inline HeapBlock* At(std::uintptr_t a) { return reinterpret_cast<HeapBlock*>(a); }
inline HeapBlock* NextOf(const HeapBlock* h) { return At(Addr(h) + kHeader + h->Size()); }
// Written into the self pointer of a header that a neighbour absorbed, so a
// second free of its block is recognised.
inline HeapBlock* Tombstone(const HeapBlock* h) { return At(~Addr(h)); }

[[maybe_unused]] void ReportDoubleFree(const void* p) {
#ifndef NDEBUG
  PlatformBugCheck("named heap: block %p freed twice", p);
#endif
}

}  // namespace

// ---- HeapRegion ---------------------------------------------------------------

void* HeapRegion::operator new(SIZE_T bytes) noexcept {
  return ExAllocatePoolWithTag(NonPagedPool, bytes, PoolTag("Ddk "));
}

void HeapRegion::operator delete(void* p) noexcept {
  if (p != nullptr) ExFreePoolWithTag(p, PoolTag("Ddk "));
}

HeapRegion::HeapRegion(POOL_TYPE poolType, ULONG tag, ULONG size) : tag_(tag), poolType_(poolType) {
  KeInitializeMutex(&mutex_, 0);
  if (size > kMaxBlock) return;
  ULONG bytes = (size + 7u) & ~7u;
  auto* memory = static_cast<UCHAR*>(ExAllocatePoolWithTag(poolType, bytes, tag));
  if (memory == nullptr) return;
  owned_ = true;
  Init(memory, bytes);
}

HeapRegion::HeapRegion(void* buffer, ULONG size) : tag_(PoolTag("BUSD")), poolType_(NonPagedPool) {
  KeInitializeMutex(&mutex_, 0);
  if (buffer != nullptr) Init(static_cast<UCHAR*>(buffer), size);
}

HeapRegion::~HeapRegion() {
  if (owned_ && raw_ != nullptr) ExFreePoolWithTag(raw_, tag_);
}

void HeapRegion::Init(UCHAR* memory, ULONG bytes) {
  raw_ = memory;
  std::uintptr_t start = (Addr(memory) + 7u) & ~std::uintptr_t{7};
  std::uintptr_t end = Addr(memory) + bytes;
  if (end < start + OverheadSize()) {  // too small for two headers
    if (owned_) ExFreePoolWithTag(raw_, tag_);
    raw_ = nullptr;
    owned_ = false;
    return;
  }
  size_ = static_cast<ULONG>((end - start) & ~std::uintptr_t{7});
  first_ = At(start);
  ResetLocked();
}

void HeapRegion::Lock() {
  if (IsPaged()) {
    KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
  } else {
    spin_.Lock();
  }
}

void HeapRegion::Unlock() {
  if (IsPaged()) {
    KeReleaseMutex(&mutex_, FALSE);
  } else {
    spin_.Unlock();
  }
}

void HeapRegion::Reset() {
  if (first_ == nullptr) return;
  Lock();
  ResetLocked();
  Unlock();
}

void HeapRegion::ResetLocked() {
  used_ = nullptr;
  sentinel_ = At(Addr(first_) + size_ - kHeader);
  sentinel_->sizeAndState = 0;
  sentinel_->reserved = 0;
  sentinel_->prevBlock = first_;
  sentinel_->self = sentinel_;
  sentinel_->listPrev = first_;
  sentinel_->listNext = first_;
  first_->sizeAndState = static_cast<ULONG>(Addr(sentinel_) - Addr(first_) - kHeader);
  first_->reserved = 0;
  first_->prevBlock = nullptr;
  first_->self = first_;
  first_->listPrev = sentinel_;
  first_->listNext = sentinel_;
}

bool HeapRegion::Contains(const void* p) const {
  return first_ != nullptr && Addr(p) >= Addr(first_) && Addr(p) < Addr(sentinel_);
}

bool HeapRegion::IsValidHeader(const HeapBlock* h) const {
  auto inBlocks = [this](const void* p) {  // a header position below the sentinel
    return (Addr(p) & 7u) == 0 && Addr(p) >= Addr(first_) && Addr(p) < Addr(sentinel_);
  };
  auto inRegion = [this](const void* p) {  // the sentinel included
    return (Addr(p) & 7u) == 0 && Addr(p) >= Addr(first_) && Addr(p) <= Addr(sentinel_);
  };
  if (!inBlocks(h) || h->self != h) return false;
  if (h->prevBlock != nullptr && !inBlocks(h->prevBlock)) return false;
  if (!inRegion(h->listPrev) || !inRegion(h->listNext)) return false;
  std::uintptr_t next = Addr(h) + kHeader + h->Size();
  if (next > Addr(sentinel_) || At(next)->prevBlock != h) return false;
  return h->listNext->listPrev == h && h->listPrev->listNext == h;
}

PVOID HeapRegion::Allocate(ULONG length) { return Carve(length, false); }

PVOID HeapRegion::AllocateUpTo(ULONG& length) { return Carve(length, true); }

PVOID HeapRegion::Carve(ULONG& length, bool allowPartial) {
  if (first_ == nullptr || length > kMaxBlock) {
    if (allowPartial) length = 0;
    return nullptr;
  }
  length = (length + 7u) & ~7u;
  Lock();
  HeapBlock* head = FreeHead();
  HeapBlock* fit = nullptr;
  HeapBlock* largest = nullptr;
  for (HeapBlock* b = head->listNext; b != head; b = b->listNext) {
    ULONG s = b->Size();
    if (s == length) {
      fit = b;
      break;
    }
    if (s > length && (fit == nullptr || s < fit->Size())) fit = b;
    if (largest == nullptr || s > largest->Size()) largest = b;
  }
  HeapBlock* chosen = fit;
  if (chosen == nullptr && allowPartial && largest != nullptr) {
    chosen = largest;
    length = largest->Size();
  }
  if (chosen == nullptr || !IsValidHeader(chosen) || chosen->InUse() || chosen->Size() < length) {
    Unlock();
    if (allowPartial) length = 0;
    return nullptr;
  }

  ULONG size = chosen->Size();
  if (size - length < kMinSplit) {
    chosen->listPrev->listNext = chosen->listNext;
    chosen->listNext->listPrev = chosen->listPrev;
  } else {
    HeapBlock* rest = At(Addr(chosen) + kHeader + length);
    rest->sizeAndState = size - length - kHeader;
    rest->reserved = 0;
    rest->prevBlock = chosen;
    rest->self = rest;
    rest->listPrev = chosen->listPrev;
    rest->listNext = chosen->listNext;
    rest->listPrev->listNext = rest;
    rest->listNext->listPrev = rest;
    NextOf(rest)->prevBlock = rest;
    chosen->sizeAndState = length;
  }
  chosen->sizeAndState |= HeapBlock::kInUse;
  if (used_ == nullptr) {
    used_ = chosen;
    chosen->listPrev = chosen;
    chosen->listNext = chosen;
  } else {
    chosen->listPrev = used_;
    chosen->listNext = used_->listNext;
    used_->listNext->listPrev = chosen;
    used_->listNext = chosen;
  }
  Unlock();
  return reinterpret_cast<UCHAR*>(chosen) + kHeader;
}

bool HeapRegion::Free(PVOID p) {
  if (p == nullptr) return true;
  if (first_ == nullptr || Addr(p) < kHeader) return false;
  HeapBlock* h = At(Addr(p) - kHeader);
  Lock();
  if (!IsValidHeader(h)) {
    // A header that a neighbour absorbed when the block was freed before.
    if (Contains(h) && (Addr(h) & 7u) == 0 && h->self == Tombstone(h)) ReportDoubleFree(p);
    Unlock();
    return false;
  }
  if (!h->InUse()) {
    ReportDoubleFree(p);
    Unlock();
    return false;
  }

  if (used_ == h) used_ = h->listNext == h ? nullptr : h->listNext;
  h->listPrev->listNext = h->listNext;
  h->listNext->listPrev = h->listPrev;
  h->sizeAndState &= ~HeapBlock::kInUse;

  HeapBlock* next = NextOf(h);
  HeapBlock* prev = h->prevBlock;
  if (prev != nullptr && !prev->InUse()) {
    prev->sizeAndState = prev->Size() + h->Size() + kHeader;
    next->prevBlock = prev;
    h->self = Tombstone(h);
    Unlock();
    return true;
  }
  if (next != sentinel_ && !next->InUse()) {
    next->listPrev->listNext = next->listNext;
    next->listNext->listPrev = next->listPrev;
    h->sizeAndState = h->Size() + next->Size() + kHeader;
    NextOf(h)->prevBlock = h;
    next->self = Tombstone(next);
  }
  HeapBlock* head = FreeHead();
  h->listPrev = head;
  h->listNext = head->listNext;
  head->listNext->listPrev = h;
  head->listNext = h;
  Unlock();
  return true;
}

bool HeapRegion::GetUsage(ULONGLONG& used, ULONGLONG& free) {
  used = 0;
  free = 0;
  if (first_ == nullptr) return true;
  Lock();
  for (HeapBlock* b = first_; b != sentinel_; b = NextOf(b)) {
    if (!IsValidHeader(b)) {
      Unlock();
      return false;
    }
    (b->InUse() ? used : free) += b->Size() + kHeader;
  }
  Unlock();
  return true;
}

// ---- NamedHeap ----------------------------------------------------------------

NamedHeap::NamedHeap(const char* name, POOL_TYPE poolType, ULONGLONG size, ULONGLONG minRegion)
    : size_(size == 0 ? 8192 : size), minRegion_(minRegion == 0 ? 0x20000 : minRegion), poolType_(poolType),
      name_{}, tag_(0) {
  KeInitializeMutex(&mutex_, 0);
  for (int i = 0; name != nullptr && i < 7 && name[i] != '\0'; ++i) name_[i] = name[i];
  for (int i = 0; i < 4; ++i) tag_ |= static_cast<ULONG>(static_cast<UCHAR>(name_[i])) << (8 * i);
}

NamedHeap::~NamedHeap() { FreeAll(); }

void NamedHeap::Lock() {
  if (IsPaged()) {
    KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
  } else {
    spin_.Lock();
  }
}

void NamedHeap::Unlock() {
  if (IsPaged()) {
    KeReleaseMutex(&mutex_, FALSE);
  } else {
    spin_.Unlock();
  }
}

PVOID NamedHeap::Allocate(ULONGLONG size) {
  if (size > kMaxBlock - HeapRegion::OverheadSize()) return nullptr;
  auto length = static_cast<ULONG>(size);
  Lock();
  for (ListNode* n = regions_.Next(); n != &regions_; n = n->Next()) {
    PVOID p = static_cast<HeapRegion*>(n)->Allocate(length);
    if (p != nullptr) {
      Unlock();
      return p;
    }
  }
  ULONGLONG wanted = ((size + 7u) & ~ULONGLONG{7}) + HeapRegion::OverheadSize();
  if (wanted < minRegion_) wanted = minRegion_;
  PVOID p = nullptr;
  if (wanted <= kMaxBlock) {
    auto* region = new HeapRegion(poolType_, tag_, static_cast<ULONG>(wanted));
    if (region != nullptr) {
      region->InsertAfter(&regions_);
      if (region->IsValid()) p = region->Allocate(length);
      if (p == nullptr) delete region;
    }
  }
  Unlock();
  return p;
}

bool NamedHeap::Free(PVOID p) {
  Lock();
  for (ListNode* n = regions_.Next(); n != &regions_; n = n->Next()) {
    auto* region = static_cast<HeapRegion*>(n);
    if (!region->Contains(p)) continue;
    bool ok = region->Free(p);
    if (ok && region->IsEmpty()) delete region;
    Unlock();
    return ok;
  }
  Unlock();
  return false;
}

void NamedHeap::FreeAll() {
  Lock();
  while (!regions_.IsAlone()) delete static_cast<HeapRegion*>(regions_.Next());
  Unlock();
}

bool NamedHeap::GetUsage(ULONGLONG& used, ULONGLONG& free) {
  used = 0;
  free = 0;
  bool ok = true;
  Lock();
  for (ListNode* n = regions_.Next(); n != &regions_ && ok; n = n->Next()) {
    ULONGLONG u = 0, f = 0;
    ok = static_cast<HeapRegion*>(n)->GetUsage(u, f);
    used += u;
    free += f;
  }
  Unlock();
  return ok;
}

ULONG NamedHeap::RegionCount() {
  ULONG count = 0;
  Lock();
  for (ListNode* n = regions_.Next(); n != &regions_; n = n->Next()) ++count;
  Unlock();
  return count;
}

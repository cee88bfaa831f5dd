// Pool allocation with per-tag accounting and checked frees.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include <sys/mman.h>

#include "platform/ke/ke.h"
#include "platform/ke/pool.h"

namespace {

struct Block {
  ULONG tag;
  POOL_TYPE type;
  SIZE_T bytes;
  void* pages;  // own pages of a large block, else null
  SIZE_T pageBytes;
};

// Blocks of a page or more get pages of their own: such blocks (status
// blocks, trace buffers) may be mapped into other processes, which moves
// their pages into shared memory, and no other allocation may share them.
constexpr SIZE_T kOwnPagesFrom = 4096;
constexpr SIZE_T kPageSize = 4096;
constexpr SIZE_T kOwnPagesOffset = 64;

struct PoolState {
  std::mutex lock;
  std::unordered_map<void*, Block> live;
  std::map<ULONG, platform::pool::TagUsage> tags;
  ULONG failTag = 0;
  ULONG failCount = 0;
};

PoolState& P() {
  static PoolState* p = new PoolState;
  return *p;
}

bool IsPaged(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  if (IsPaged(type) && KeGetCurrentIrql() > APC_LEVEL)
    PlatformBugCheck("paged pool allocation at IRQL %u", KeGetCurrentIrql());
  PoolState& p = P();
  {
    std::lock_guard<std::mutex> lock(p.lock);
    if (p.failCount && (p.failTag == 0 || p.failTag == tag)) {
      --p.failCount;
      return nullptr;
    }
  }
  void* mem;
  void* pages = nullptr;
  SIZE_T pageBytes = 0;
  if (bytes >= kOwnPagesFrom) {
    pageBytes = (bytes + kOwnPagesOffset + kPageSize - 1) / kPageSize * kPageSize;
    pages = mmap(nullptr, pageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return nullptr;
    mem = static_cast<char*>(pages) + kOwnPagesOffset;
  } else {
    mem = std::malloc(bytes ? bytes : 1);
    if (!mem) return nullptr;
  }
  std::lock_guard<std::mutex> lock(p.lock);
  p.live[mem] = Block{tag, type, bytes, pages, pageBytes};
  auto& usage = p.tags[tag];
  usage.tag = tag;
  usage.allocations++;
  usage.bytes += bytes;
  return mem;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) { return ExAllocatePoolWithTag(type, bytes, PoolTag("None")); }

namespace {
void Free(PVOID ptr, const ULONG* tag) {
  if (!ptr) PlatformBugCheck("freeing a null pool pointer");
  PoolState& p = P();
  Block block;
  {
    std::lock_guard<std::mutex> lock(p.lock);
    auto it = p.live.find(ptr);
    if (it == p.live.end()) PlatformBugCheck("freeing %p, which is not allocated pool (double free?)", ptr);
    block = it->second;
    if (tag && *tag != block.tag) {
      char want[5], have[5];
      platform::pool::TagText(*tag, want);
      platform::pool::TagText(block.tag, have);
      PlatformBugCheck("freeing %p with tag '%s'; it was allocated with '%s'", ptr, want, have);
    }
    if (IsPaged(block.type) && KeGetCurrentIrql() > APC_LEVEL)
      PlatformBugCheck("paged pool freed at IRQL %u", KeGetCurrentIrql());
    p.live.erase(it);
    auto& usage = p.tags[block.tag];
    usage.allocations--;
    usage.bytes -= block.bytes;
    if (usage.allocations == 0) p.tags.erase(block.tag);
  }
  if (block.pages)
    munmap(block.pages, block.pageBytes);
  else
    std::free(ptr);
}
}  // namespace

void ExFreePoolWithTag(PVOID p, ULONG tag) { Free(p, &tag); }
void ExFreePool(PVOID p) { Free(p, nullptr); }

namespace platform::pool {

SIZE_T OutstandingAllocations(ULONG tag) {
  std::lock_guard<std::mutex> lock(P().lock);
  auto it = P().tags.find(tag);
  return it == P().tags.end() ? 0 : it->second.allocations;
}

SIZE_T OutstandingBytes(ULONG tag) {
  std::lock_guard<std::mutex> lock(P().lock);
  auto it = P().tags.find(tag);
  return it == P().tags.end() ? 0 : it->second.bytes;
}

SIZE_T TotalOutstandingAllocations() {
  std::lock_guard<std::mutex> lock(P().lock);
  return P().live.size();
}

void ForEachOutstanding(const std::function<void(const TagUsage&)>& visit) {
  std::map<ULONG, TagUsage> copy;
  {
    std::lock_guard<std::mutex> lock(P().lock);
    copy = P().tags;
  }
  for (auto& [tag, usage] : copy) visit(usage);
}

void TagText(ULONG tag, char out[5]) {
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    out[i] = (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  out[4] = 0;
}

void InjectFailures(ULONG tag, ULONG count) {
  std::lock_guard<std::mutex> lock(P().lock);
  P().failTag = tag;
  P().failCount = count;
}

}  // namespace platform::pool

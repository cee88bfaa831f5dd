#include "core/named_heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/global_heaps.h"
#include "platform/ke/pool.h"

namespace {

constexpr ULONG kHeader = 40;

// A region over a buffer of our own, so the block layout can be read back.
struct RegionFixture : ::testing::Test {
  alignas(8) UCHAR buffer[4096];
  HeapRegion region{buffer, sizeof(buffer)};
  static const HeapBlock* Header(void* p) { return reinterpret_cast<const HeapBlock*>(static_cast<UCHAR*>(p) - kHeader); }
  // Leaves exactly one free block of `size` bytes, between two used blocks.
  void* FreeBlockOf(ULONG size, void** before, void** after) {
    *before = region.Allocate(16);
    void* middle = region.Allocate(size);
    *after = region.Allocate(16);
    ULONG rest = 0xFFFF;
    EXPECT_NE(region.AllocateUpTo(rest), nullptr);  // the tail
    EXPECT_TRUE(region.Free(middle));
    return middle;
  }
};

TEST_F(RegionFixture, LayoutAndUsageOfAFreshRegion) {
  ASSERT_TRUE(region.IsValid());
  EXPECT_TRUE(region.IsEmpty());
  ULONGLONG used = 1, free = 1;
  ASSERT_TRUE(region.GetUsage(used, free));
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(free, sizeof(buffer) - kHeader);  // one block, the sentinel not counted
  EXPECT_EQ(HeapRegion::OverheadSize(), 88u);
}

TEST_F(RegionFixture, SmallRemainderIsNotSplitLargeOneIs) {
  void *a, *b;
  void* p = FreeBlockOf(64, &a, &b);
  EXPECT_EQ(region.Allocate(24), p);  // 40 bytes would remain: below 56, whole block taken
  EXPECT_EQ(Header(p)->Size(), 64u);

  region.Reset();
  p = FreeBlockOf(104, &a, &b);
  EXPECT_EQ(region.Allocate(24), p);
  EXPECT_EQ(Header(p)->Size(), 24u);
  const auto* rest = reinterpret_cast<const HeapBlock*>(static_cast<UCHAR*>(p) + 24);
  EXPECT_EQ(rest->Size(), 40u);
  EXPECT_FALSE(rest->InUse());
  EXPECT_EQ(region.Allocate(40), static_cast<UCHAR*>(p) + 24 + kHeader);  // exact fit
}

TEST_F(RegionFixture, AllocateUpToTakesTheLargestBlock) {
  void *a, *b;
  void* p = FreeBlockOf(1000, &a, &b);
  ULONG length = 4096;
  EXPECT_EQ(region.AllocateUpTo(length), p);
  EXPECT_EQ(length, 1000u);
  length = 8;
  EXPECT_EQ(region.AllocateUpTo(length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(region.Allocate(8), nullptr);
}

TEST_F(RegionFixture, FreeMergesOnlyWithThePreviousBlockWhenBothAreFree) {
  void* a = region.Allocate(64);
  void* b = region.Allocate(64);
  void* c = region.Allocate(64);
  void* d = region.Allocate(64);
  ULONG rest = 0xFFFF;
  ASSERT_NE(region.AllocateUpTo(rest), nullptr);
  ASSERT_TRUE(region.Free(a));
  ASSERT_TRUE(region.Free(c));
  ASSERT_TRUE(region.Free(b));  // a and c free on both sides
  EXPECT_EQ(Header(a)->Size(), 64u + kHeader + 64u);
  EXPECT_FALSE(Header(c)->InUse());
  EXPECT_EQ(Header(c)->Size(), 64u);  // still a block of its own
  ULONGLONG used, free;
  ASSERT_TRUE(region.GetUsage(used, free));
  EXPECT_EQ(free, (64u + kHeader + 64u + kHeader) + (64u + kHeader));
  ASSERT_TRUE(region.Free(d));  // d merges into c
  EXPECT_EQ(Header(c)->Size(), 64u + kHeader + 64u);
}

TEST_F(RegionFixture, ForeignAndCorruptPointersAreRefused) {
  void* p = region.Allocate(32);
  UCHAR outside[64];
  EXPECT_FALSE(region.Free(outside + kHeader));
  EXPECT_FALSE(region.Free(static_cast<UCHAR*>(p) + 8));  // not a block start
  EXPECT_TRUE(region.Free(nullptr));
  auto* h = const_cast<HeapBlock*>(Header(p));
  HeapBlock saved = *h;
  h->self = nullptr;
  EXPECT_FALSE(region.Free(p));
  ULONGLONG used, free;
  EXPECT_FALSE(region.GetUsage(used, free));
  *h = saved;
  EXPECT_TRUE(region.GetUsage(used, free));
  EXPECT_TRUE(region.Free(p));
  EXPECT_TRUE(region.IsEmpty());
}

TEST_F(RegionFixture, DoubleFreeIsCaught) {
  void* a = region.Allocate(32);
  void* b = region.Allocate(32);
  region.Allocate(32);
  ASSERT_TRUE(region.Free(b));  // a free block between two used ones
  ASSERT_TRUE(region.Free(a));  // a absorbs b
#ifdef NDEBUG
  EXPECT_FALSE(region.Free(a));
  EXPECT_FALSE(region.Free(b));  // absorbed into a
  ULONGLONG used, free;
  EXPECT_TRUE(region.GetUsage(used, free));
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(region.Free(a), "freed twice");
  EXPECT_DEATH(region.Free(b), "freed twice");
#endif
}

// ---- NamedHeap over the pool ------------------------------------------------

struct HeapFixture : ::testing::Test {
  static constexpr ULONG kTag = PoolTag("Tst1");
  NamedHeap heap{"Tst1heapname", NonPagedPool, 0, 0x4000};
};

TEST_F(HeapFixture, NameAndTag) {
  EXPECT_STREQ(heap.Name(), "Tst1hea");
  EXPECT_EQ(heap.Tag(), kTag);
  NamedHeap shortName("DCE", PagedPool, 0, 0);
  EXPECT_EQ(shortName.Tag(), PoolTag("DCE\0"));
  EXPECT_EQ(shortName.MinRegionSize(), 0x20000u);
}

TEST_F(HeapFixture, RegionsGrowAndGoBackToThePool) {
  EXPECT_EQ(platform::pool::OutstandingAllocations(kTag), 0u);
  SIZE_T regionObjects = platform::pool::OutstandingAllocations(PoolTag("Ddk "));
  void* p = heap.Allocate(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(heap.RegionCount(), 1u);
  EXPECT_EQ(platform::pool::OutstandingBytes(kTag), 0x4000u);

  void* big = heap.Allocate(0x5000 + 3);  // larger than the minimum region
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(heap.RegionCount(), 2u);
  EXPECT_EQ(platform::pool::OutstandingBytes(kTag), 0x4000u + 0x5008u + 88u);

  EXPECT_TRUE(heap.Free(big));
  EXPECT_EQ(heap.RegionCount(), 1u);
  EXPECT_TRUE(heap.Free(p));
  EXPECT_EQ(heap.RegionCount(), 0u);
  EXPECT_EQ(platform::pool::OutstandingAllocations(kTag), 0u);
  EXPECT_EQ(platform::pool::OutstandingAllocations(PoolTag("Ddk ")), regionObjects);
}

TEST_F(HeapFixture, ManyBlocksKeepTheirContentsAndUsageAddsUp) {
  std::vector<UCHAR*> blocks;
  for (int i = 0; i < 500; ++i) {
    auto* p = static_cast<UCHAR*>(heap.Allocate(static_cast<ULONG>(8 + (i * 37) % 300)));
    ASSERT_NE(p, nullptr);
    std::memset(p, i & 0xFF, 8);
    blocks.push_back(p);
  }
  EXPECT_GT(heap.RegionCount(), 1u);
  ULONGLONG used, free;
  ASSERT_TRUE(heap.GetUsage(used, free));
  EXPECT_EQ(used + free + heap.RegionCount() * 40ull, platform::pool::OutstandingBytes(kTag));
  for (size_t i = 0; i < blocks.size(); i += 2) ASSERT_TRUE(heap.Free(blocks[i]));
  for (size_t i = 1; i < blocks.size(); i += 2) {
    EXPECT_EQ(blocks[i][0], i & 0xFF);
    ASSERT_TRUE(heap.Free(blocks[i]));
  }
  EXPECT_EQ(platform::pool::OutstandingAllocations(kTag), 0u);
}

TEST_F(HeapFixture, FailuresReturnNullOrFalse) {
  NamedHeap other("Tst2", PagedPool, 0, 0x4000);
  void* p = other.Allocate(16);
  heap.Allocate(16);
  EXPECT_FALSE(heap.Free(p));  // a pointer of another heap
  EXPECT_TRUE(other.Free(p));
  platform::pool::InjectFailures(kTag, 1);
  EXPECT_EQ(heap.Allocate(0x8000), nullptr);
  platform::pool::InjectFailures(0, 0);
  EXPECT_EQ(heap.RegionCount(), 1u);
  EXPECT_EQ(heap.Allocate(0x7FFFFFFF), nullptr);
  heap.FreeAll();
  EXPECT_EQ(platform::pool::OutstandingAllocations(kTag), 0u);
}

TEST(GlobalHeaps, ExistWithTheirTagsAndKeptRegions) {
  ASSERT_NE(registryHeap, nullptr);
  EXPECT_STREQ(registryHeap->Name(), "Registr");
  EXPECT_STREQ(dceRedirHeap->Name(), "DCERedi");
  EXPECT_STREQ(patMatchHeap->Name(), "PatMatc");
  EXPECT_EQ(registryHeap->RegionCount(), 1u);  // kept
  EXPECT_EQ(sockHeap->RegionCount(), 1u);
  EXPECT_EQ(critHeap->RegionCount(), 0u);  // grows on first use
  EXPECT_EQ(platform::pool::OutstandingBytes(PoolTag("Regi")), 0x8000u);
  EXPECT_EQ(listenHeap->MinRegionSize(), 4096u);
  ASSERT_NE(dnsBufferPool, nullptr);
  EXPECT_EQ(dnsBufferPool->Size(), 65536u);
  void* msg = dnsBufferPool->Allocate(512);
  EXPECT_NE(msg, nullptr);
  EXPECT_TRUE(dnsBufferPool->Free(msg));
}

}  // namespace

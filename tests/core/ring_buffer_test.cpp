#include "core/ring_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/ke/pool.h"

namespace {

std::string Str(const UCHAR* p, ULONG n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The storage of a test ring is a buffer of the test, so the two pieces of
// a wrapped read can be seen.
TEST(RingBuffer, WrappedContentComesBackInOrder) {
  UCHAR storage[8];
  RingBuffer ring;
  ASSERT_EQ(ring.SetSize(8, storage), 8);
  UCHAR skip[5];
  ASSERT_EQ(ring.Write("01234", 5), 5u);
  ASSERT_EQ(ring.Read(skip, 5), 5u);  // read index now 5
  ASSERT_EQ(ring.Write("abcdef", 6), 6u);
  EXPECT_EQ(Str(storage + 5, 3), "abc");  // first piece at the end
  EXPECT_EQ(Str(storage, 3), "def");      // the rest at the start
  UCHAR out[8] = {};
  EXPECT_EQ(ring.Peek(out, 8), 6u);
  EXPECT_EQ(Str(out, 6), "abcdef");
  EXPECT_EQ(ring.Count(), 6u);  // peek leaves them
  EXPECT_EQ(ring.Read(out, 8), 6u);
  EXPECT_EQ(Str(out, 6), "abcdef");
  EXPECT_EQ(ring.Count(), 0u);
}

TEST(RingBuffer, AFullRingAcceptsPartOfAWrite) {
  LockedRingBuffer ring(8);
  EXPECT_EQ(ring.Capacity(), 8u);
  EXPECT_EQ(ring.Write("1234", 4), 4u);
  EXPECT_EQ(ring.Write("abcdefghij", 10), 4u);
  EXPECT_EQ(ring.Write("x", 1), 0u);
  EXPECT_EQ(ring.Read(nullptr, 3), 3u);  // dropped
  UCHAR out[8];
  EXPECT_EQ(ring.Read(out, 8), 5u);
  EXPECT_EQ(Str(out, 5), "4abcd");
  EXPECT_EQ(ring.Write("", 0), 0u);
  ring.Write("zz", 2);
  ring.Clear();
  EXPECT_EQ(ring.Count(), 0u);
  EXPECT_EQ(ring.Capacity(), 8u);
}

TEST(RingBuffer, ARingWithoutStorageAdoptsEachWrite) {
  RingBuffer ring(0);
  EXPECT_TRUE(ring.Adopting());
  UCHAR out[8];
  EXPECT_EQ(ring.Read(out, 8), 0u);
  const char first[] = "hello";
  EXPECT_EQ(ring.Write(first, 5), 5u);
  EXPECT_EQ(ring.Capacity(), 5u);
  EXPECT_EQ(ring.Count(), 5u);
  EXPECT_EQ(ring.Read(out, 2), 2u);
  EXPECT_EQ(Str(out, 2), "he");
  const char second[] = "world!";
  EXPECT_EQ(ring.Write(second, 6), 6u);  // replaces the unread "llo"
  EXPECT_EQ(ring.Read(out, 8), 6u);
  EXPECT_EQ(Str(out, 6), "world!");

  EXPECT_EQ(ring.SetSize(4), 4);
  EXPECT_FALSE(ring.Adopting());
  EXPECT_EQ(ring.SetSize(0), 0);
  EXPECT_TRUE(ring.Adopting());
  EXPECT_EQ(ring.Capacity(), 0u);
}

TEST(RingBuffer, StorageComesFromThePoolAndGoesBack) {
  SIZE_T before = platform::pool::OutstandingAllocations(PoolTag("Ddk "));
  {
    RingBuffer ring(16384);
    EXPECT_EQ(platform::pool::OutstandingAllocations(PoolTag("Ddk ")), before + 1);
    EXPECT_EQ(ring.SetSize(100), 100);  // the old storage goes, new comes
    EXPECT_EQ(platform::pool::OutstandingAllocations(PoolTag("Ddk ")), before + 1);
    platform::pool::InjectFailures(PoolTag("Ddk "), 1);
    EXPECT_EQ(ring.SetSize(200), -1);
    EXPECT_EQ(ring.Capacity(), 0u);
    EXPECT_EQ(ring.Write("abc", 3), 0u);
  }
  EXPECT_EQ(platform::pool::OutstandingAllocations(PoolTag("Ddk ")), before);
}

// One writer and one reader at once, through a small ring that wraps often.
TEST(LockedRingBuffer, OneWriterOneReaderKeepTheStreamIntact) {
  LockedRingBuffer ring(61);
  constexpr ULONG kTotal = 200000;
  std::thread writer([&] {
    UCHAR chunk[37];
    ULONG sent = 0;
    while (sent < kTotal) {
      ULONG n = kTotal - sent < sizeof(chunk) ? kTotal - sent : sizeof(chunk);
      for (ULONG i = 0; i < n; ++i) chunk[i] = static_cast<UCHAR>((sent + i) % 251);
      ULONG done = 0;
      while (done < n) {
        ULONG wrote = ring.Write(chunk + done, n - done);
        if (wrote == 0) std::this_thread::yield();  // full: let the reader run on a busy machine
        done += wrote;
      }
      sent += n;
    }
  });
  ULONG received = 0;
  bool intact = true;
  UCHAR buf[23];
  while (received < kTotal) {
    ULONG n = ring.Read(buf, sizeof(buf));
    if (n == 0) std::this_thread::yield();  // empty: let the writer run
    for (ULONG i = 0; i < n; ++i) intact &= buf[i] == static_cast<UCHAR>((received + i) % 251);
    received += n;
  }
  writer.join();
  EXPECT_TRUE(intact);
}

}  // namespace

// Pool accounting, checked frees and failure injection.
#include <gtest/gtest.h>

#include "platform/ke/ke.h"
#include "platform/ke/pool.h"
#include "platform/ke/rtl.h"

namespace {

TEST(Pool, TagsAreAccountedUntilFreed) {
  const ULONG tag = PoolTag("Tst1");
  void* a = ExAllocatePoolWithTag(NonPagedPool, 100, tag);
  void* b = ExAllocatePoolWithTag(PagedPool, 28, tag);
  EXPECT_EQ(platform::pool::OutstandingAllocations(tag), 2u);
  EXPECT_EQ(platform::pool::OutstandingBytes(tag), 128u);
  ExFreePoolWithTag(a, tag);
  ExFreePool(b);
  EXPECT_EQ(platform::pool::OutstandingAllocations(tag), 0u);
  char text[5];
  platform::pool::TagText(tag, text);
  EXPECT_STREQ(text, "Tst1");
}

TEST(Pool, InjectedFailuresHitOnlyTheirTag) {
  const ULONG tag = PoolTag("Tst2");
  platform::pool::InjectFailures(tag, 1);
  void* other = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Tst3"));
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, tag), nullptr);
  void* ok = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  EXPECT_NE(ok, nullptr);
  ExFreePool(ok);
  ExFreePool(other);
}

using PoolDeathTest = ::testing::Test;
TEST(PoolDeathTest, MisuseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void* p = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Tst4"));
        ExFreePool(p);
        ExFreePool(p);
      },
      "double free");
  EXPECT_DEATH(
      {
        void* p = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Tst5"));
        ExFreePoolWithTag(p, PoolTag("Oth "));
      },
      "allocated with 'Tst5'");
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ExAllocatePoolWithTag(PagedPool, 8, PoolTag("Tst6"));
      },
      "paged pool allocation at IRQL 2");
}

TEST(Rtl, CountedStringsAndConversions) {
  WCHAR buf[16];
  UNICODE_STRING s{0, sizeof(buf), buf};
  EXPECT_EQ(RtlAppendUnicodeToString(&s, u"COM"), STATUS_SUCCESS);
  WCHAR num[8];
  UNICODE_STRING n{0, sizeof(num), num};
  EXPECT_EQ(RtlIntegerToUnicodeString(12, 10, &n), STATUS_SUCCESS);
  EXPECT_EQ(RtlAppendUnicodeStringToString(&s, &n), STATUS_SUCCESS);
  UNICODE_STRING expected;
  RtlInitUnicodeString(&expected, u"com12");
  EXPECT_TRUE(RtlEqualUnicodeString(&s, &expected, TRUE));
  EXPECT_FALSE(RtlEqualUnicodeString(&s, &expected, FALSE));
  ULONG v = 0;
  EXPECT_EQ(RtlUnicodeStringToInteger(&n, 10, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 12u);
  UNICODE_STRING big;
  RtlInitUnicodeString(&big, u"0123456789abcdef");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&s, &big), STATUS_BUFFER_TOO_SMALL);

  char small[6];
  EXPECT_EQ(RtlStringCbPrintfA(small, sizeof(small), "%d", 1234567), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(small, "12345");
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("Zürich \xF0\x9F\x98\x80")), "Zürich \xF0\x9F\x98\x80");
}

}  // namespace

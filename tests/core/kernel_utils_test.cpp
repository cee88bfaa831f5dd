#include "core/kernel_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/ke/ob.h"
#include "platform/ke/pool.h"
#include "platform/reg/host.h"
#include "platform/se/token.h"

namespace {

using platform::se::ThreadTokenScope;
using platform::se::TokenDescription;

TEST(ParseDecimal, LeadingDigitsOnly) {
  const struct {
    const char* text;
    ULONG value;
  } cases[] = {
      {"123abc", 123}, {"abc", 0},        {"", 0},          {"4294967295", 4294967295u},
      {"4294967296", 0}, {"4294967297x", 1}, {" 12", 0}, {"-5", 0}, {"007", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << c.text;
  EXPECT_EQ(ParseDecimal(nullptr), 0u);
}

TEST(TimeConversion, SystemTimeAndUnixTime) {
  EXPECT_EQ(SystemTimeToUnixTime(116444736000000000LL), 0);
  EXPECT_EQ(UnixTimeToSystemTime(1), 116444736010000000LL);
  EXPECT_EQ(SystemTimeToUnixTime(116444736019999999LL), 1);   // truncated
  EXPECT_EQ(SystemTimeToUnixTime(116444735990000001LL), 0);   // towards zero
  EXPECT_EQ(SystemTimeToUnixTime(UnixTimeToSystemTime(1700000000)), 1700000000);
  LONGLONG seconds = 0;
  ULONG ms = 1000;
  EXPECT_EQ(GetCurrentUnixTime(&seconds, &ms), seconds);
  EXPECT_GT(seconds, 1600000000);
  EXPECT_LT(ms, 1000u);
  EXPECT_GT(GetCurrentUnixTime(nullptr, nullptr), 0);
}

TEST(Calendar, FieldsOfKnownDates) {
  const struct {
    LONGLONG seconds;
    int year, mon, mday, hour, min, sec, wday, yday;
  } cases[] = {
      {0, 70, 0, 1, 0, 0, 0, 4, 0},                       // Thursday 1 January 1970
      {68169600, 72, 1, 29, 0, 0, 0, 2, 59},              // 29 February 1972
      {68256000, 72, 2, 1, 0, 0, 0, 3, 60},               // 1 March 1972
      {94694399, 72, 11, 31, 23, 59, 59, 0, 365},         // the last second of 1972
      {951782400, 100, 1, 29, 0, 0, 0, 2, 59},            // 29 February 2000
      {1700000000, 123, 10, 14, 22, 13, 20, 2, 317},      // 14 November 2023
      {4102444799LL, 199, 11, 31, 23, 59, 59, 4, 364},    // 31 December 2099
  };
  for (const auto& c : cases) {
    CalendarTime t{};
    UnixTimeToCalendar(&t, c.seconds);
    EXPECT_EQ(t.tm_year, c.year) << c.seconds;
    EXPECT_EQ(t.tm_mon, c.mon) << c.seconds;
    EXPECT_EQ(t.tm_mday, c.mday) << c.seconds;
    EXPECT_EQ(t.tm_hour, c.hour) << c.seconds;
    EXPECT_EQ(t.tm_min, c.min) << c.seconds;
    EXPECT_EQ(t.tm_sec, c.sec) << c.seconds;
    EXPECT_EQ(t.tm_wday, c.wday) << c.seconds;
    EXPECT_EQ(t.tm_yday, c.yday) << c.seconds;
    EXPECT_EQ(t.tm_isdst, 0);
  }
  CalendarTime before{};
  UnixTimeToCalendar(&before, -1);  // before 1970: taken as 1970
  EXPECT_EQ(before.tm_year, 70);
  EXPECT_EQ(before.tm_mday, 1);
}

TEST(Calendar, LocalTimeFollowsTheSystemZone) {
  LARGE_INTEGER system, local;
  system.QuadPart = UnixTimeToSystemTime(1700000000);
  ExSystemTimeToLocalTime(&system, &local);
  CalendarTime expected{}, actual{};
  UnixTimeToCalendar(&expected, SystemTimeToUnixTime(local.QuadPart));
  UnixTimeToLocalCalendar(&actual, 1700000000);
  EXPECT_EQ(std::memcmp(&expected, &actual, sizeof(expected)), 0);
}

TEST(GetRandomBytes, FillsTheBuffer) {
  UCHAR buffer[64] = {};
  EXPECT_EQ(GetRandomBytes(buffer, sizeof(buffer)), 1);
  int zeros = 0;
  for (UCHAR b : buffer) zeros += b == 0;
  EXPECT_LT(zeros, 16);
  EXPECT_EQ(GetRandomBytes(buffer, 0), 1);
}

// ---- tokens ----------------------------------------------------------------------

constexpr ULONG kEnabled = SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_MANDATORY;

TokenDescription User(std::vector<platform::se::TokenGroupDescription> groups) {
  return TokenDescription{"S-1-5-21-1-2-3-1001", std::move(groups), 1};
}

TEST(CallerToken, AdministratorsGroupDecides) {
  SIZE_T handles = platform::ob::OpenHandleCount();
  SIZE_T queryBuffers = platform::pool::OutstandingAllocations(PoolTag("Ddk "));
  EXPECT_TRUE(IsCallerAdministrator());  // no thread token: the process's (the system)
  {
    ThreadTokenScope caller(User({{"S-1-1-0", kEnabled}, {"S-1-5-32-545", kEnabled}}));
    EXPECT_FALSE(IsCallerAdministrator());
    {
      ThreadTokenScope admin(User({{"S-1-1-0", kEnabled}, {"S-1-5-32-544", kEnabled}}));
      EXPECT_TRUE(IsCallerAdministrator());
    }
    EXPECT_FALSE(IsCallerAdministrator());  // the previous token is back
  }
  {
    // Filtered: Administrators is only there to deny access.
    ThreadTokenScope filtered(User({{"S-1-5-32-544", SE_GROUP_USE_FOR_DENY_ONLY}, {"S-1-1-0", kEnabled}}));
    EXPECT_FALSE(IsCallerAdministrator());
  }
  {
    // A deny-only entry first does not hide an enabled one after it.
    ThreadTokenScope both(User({{"S-1-5-32-544", SE_GROUP_USE_FOR_DENY_ONLY}, {"S-1-5-32-544", kEnabled}}));
    EXPECT_TRUE(IsCallerAdministrator());
  }
  {
    ThreadTokenScope none(User({}));
    EXPECT_FALSE(IsCallerAdministrator());
  }
  EXPECT_EQ(platform::ob::OpenHandleCount(), handles);
  EXPECT_EQ(platform::pool::OutstandingAllocations(PoolTag("Ddk ")), queryBuffers);
}

TEST(CallerToken, AnyGroup) {
  std::vector<UCHAR> users;
  ASSERT_TRUE(platform::se::SidFromText("S-1-5-32-545", &users));
  EXPECT_FALSE(TokenHasGroup(users.data()));
  ThreadTokenScope caller(User({{"S-1-5-32-545", kEnabled}}));
  EXPECT_TRUE(TokenHasGroup(users.data()));
}

TEST(CallerToken, AFailedQueryBufferIsFalse) {
  ThreadTokenScope caller(User({{"S-1-5-32-544", kEnabled}}));
  platform::pool::InjectFailures(PoolTag("Ddk "), 1);
  EXPECT_FALSE(IsCallerAdministrator());
  platform::pool::InjectFailures(0, 0);
  EXPECT_TRUE(IsCallerAdministrator());
}

// ---- registry-backed -----------------------------------------------------------

struct RegistryFixture : ::testing::Test {
  void SetUp() override { platform::reg::Clear(); }
  void TearDown() override { platform::reg::Clear(); }
  static void Load(const std::string& body) {
    std::string error;
    ASSERT_TRUE(platform::reg::LoadText("Windows Registry Editor Version 5.00\n\n" + body, "test.reg", &error)) << error;
  }
};

TEST_F(RegistryFixture, VersionRecord) {
  OSVERSIONINFOA record;
  std::memset(&record, 0xAB, sizeof(record));
  record.dwOSVersionInfoSize = 147;
  EXPECT_FALSE(GetOSVersionInfo(&record));
  EXPECT_EQ(record.dwMajorVersion, 0xABABABABu);  // nothing written
  EXPECT_FALSE(GetOSVersionInfo(nullptr));

  record.dwOSVersionInfoSize = sizeof(record);
  ASSERT_TRUE(GetOSVersionInfo(&record));
  ULONG major, minor, build;
  PsGetVersion(&major, &minor, &build, nullptr);
  EXPECT_EQ(record.dwMajorVersion, major);
  EXPECT_EQ(record.dwMinorVersion, minor);
  EXPECT_EQ(record.dwBuildNumber, build);
  EXPECT_EQ(record.dwPlatformId, 2u);
  EXPECT_STREQ(record.szCSDVersion, "");  // no value

  Load("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion]\n\"CSDVersion\"=\"Service Pack 3\"\n");
  ASSERT_TRUE(GetOSVersionInfo(&record));
  EXPECT_STREQ(record.szCSDVersion, "Service Pack 3");

  Load("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion]\n\"CSDVersion\"=\"" +
       std::string(200, 'x') + "\"\n");
  ASSERT_TRUE(GetOSVersionInfo(&record));
  EXPECT_EQ(std::strlen(record.szCSDVersion), 126u);
}

TEST_F(RegistryFixture, TerminalServer) {
  EXPECT_FALSE(IsTerminalServer());  // no key
  const std::string key = "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Terminal Server]\n";
  Load(key + "\"TSEnabled\"=dword:00000001\n");
  EXPECT_FALSE(IsTerminalServer());  // from version 5 on only TSAppCompat counts
  Load(key + "\"TSAppCompat\"=dword:00000001\n");
  EXPECT_TRUE(IsTerminalServer());
  Load(key + "\"TSAppCompat\"=dword:00000002\n");
  EXPECT_FALSE(IsTerminalServer());
  Load(key + "\"TSAppCompat\"=\"1\"\n");  // not a number
  EXPECT_FALSE(IsTerminalServer());
}

}  // namespace

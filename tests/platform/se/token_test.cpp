#include "platform/se/token.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/ke/ob.h"

namespace {

using namespace platform::se;

TEST(Sid, TextAndBinaryForms) {
  std::vector<UCHAR> sid;
  ASSERT_TRUE(SidFromText("S-1-5-32-544", &sid));
  EXPECT_EQ(sid.size(), 16u);
  EXPECT_EQ(RtlLengthSid(sid.data()), 16u);
  EXPECT_TRUE(RtlValidSid(sid.data()));
  EXPECT_EQ(SidToText(sid.data()), "S-1-5-32-544");

  alignas(8) UCHAR built[16];
  RtlInitializeSid(built, &SECURITY_NT_AUTHORITY, 2);
  *RtlSubAuthoritySid(built, 0) = SECURITY_BUILTIN_DOMAIN_RID;
  *RtlSubAuthoritySid(built, 1) = DOMAIN_ALIAS_RID_ADMINS;
  EXPECT_TRUE(RtlEqualSid(built, sid.data()));
  *RtlSubAuthoritySid(built, 1) = DOMAIN_ALIAS_RID_USERS;
  EXPECT_FALSE(RtlEqualSid(built, sid.data()));

  for (const char* bad : {"", "S-", "S-1", "S-2-5", "S-1-5-", "S-1-5-x", "X-1-5", "S-1-5-4294967296",
                          "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"})
    EXPECT_FALSE(SidFromText(bad, &sid)) << bad;
  EXPECT_FALSE(RtlValidSid(nullptr));
}

TEST(Token, ThreadTokenOnlyWhileActingForAClient) {
  HANDLE token = nullptr;
  EXPECT_EQ(ZwOpenThreadTokenEx(NtCurrentThread(), TOKEN_QUERY, TRUE, OBJ_KERNEL_HANDLE, &token), STATUS_NO_TOKEN);
  {
    ThreadTokenScope scope(TokenDescription{"S-1-5-21-7-1001", {{"S-1-1-0", SE_GROUP_ENABLED}}, 3});
    ASSERT_EQ(ZwOpenThreadTokenEx(NtCurrentThread(), TOKEN_QUERY, TRUE, OBJ_KERNEL_HANDLE, &token), STATUS_SUCCESS);
    ULONG session = 0, length = 0;
    EXPECT_EQ(ZwQueryInformationToken(token, TokenSessionId, &session, sizeof(session), &length), STATUS_SUCCESS);
    EXPECT_EQ(session, 3u);
    EXPECT_EQ(ZwClose(token), STATUS_SUCCESS);
    // Another thread does not act for this client.
    std::thread([] {
      HANDLE other;
      EXPECT_EQ(ZwOpenThreadTokenEx(NtCurrentThread(), TOKEN_QUERY, TRUE, 0, &other), STATUS_NO_TOKEN);
    }).join();
  }
  EXPECT_EQ(CurrentThreadToken(), nullptr);
}

TEST(Token, GroupsFollowTheBufferSizeProtocol) {
  HANDLE token = nullptr;
  ASSERT_EQ(ZwOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, OBJ_KERNEL_HANDLE, &token), STATUS_SUCCESS);
  ULONG needed = 0;
  EXPECT_EQ(ZwQueryInformationToken(token, TokenGroups, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
  ASSERT_GT(needed, sizeof(TOKEN_GROUPS));
  std::vector<ULONGLONG> buffer((needed + 7) / 8);
  ULONG again = 0;
  EXPECT_EQ(ZwQueryInformationToken(token, TokenGroups, buffer.data(), needed - 1, &again), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(again, needed);
  ASSERT_EQ(ZwQueryInformationToken(token, TokenGroups, buffer.data(), needed, &again), STATUS_SUCCESS);
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
  ASSERT_EQ(groups->GroupCount, 3u);
  EXPECT_EQ(SidToText(groups->Groups[0].Sid), "S-1-5-32-544");
  EXPECT_NE(groups->Groups[0].Attributes & SE_GROUP_ENABLED, 0u);
  EXPECT_EQ(SidToText(groups->Groups[2].Sid), "S-1-5-11");

  std::vector<ULONGLONG> user(8);
  ASSERT_EQ(ZwQueryInformationToken(token, TokenUser, user.data(), 64, &again), STATUS_SUCCESS);
  EXPECT_EQ(SidToText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid), "S-1-5-18");
  EXPECT_EQ(ZwQueryInformationToken(token, static_cast<TOKEN_INFORMATION_CLASS>(3), user.data(), 64, &again),
            STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(ZwClose(token), STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryInformationToken(token, TokenUser, user.data(), 64, &again), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwOpenProcessTokenEx(reinterpret_cast<HANDLE>(0x1234), TOKEN_QUERY, 0, &token), STATUS_INVALID_HANDLE);
}

}  // namespace

// The credential store: length limits, buffer rules, the two slots kept
// apart, the stored form, and that no clear password stays in the store.
#include "core/credential_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/global_heaps.h"
#include "core/password_scramble.h"
#include "core/registry_settings.h"
#include "core/scramble_settings.h"
#include "platform/reg/host.h"

namespace {

class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::reg::Clear();
    std::string error;
    ASSERT_TRUE(platform::reg::LoadText(
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n",
        "settings.reg", &error))
        << error;
  }

  struct Pair {
    bool ok;
    std::string user;
    std::string password;
  };
  Pair Get(bool windowsLogon, SIZE_T userSize = 64, SIZE_T passwordSize = 64) {
    std::vector<char> user(userSize, '#');
    std::vector<char> password(passwordSize, '#');
    const bool ok = windowsLogon ? store_.GetWindowsLogon(user.data(), userSize, password.data(), passwordSize)
                                 : store_.GetPrompted(user.data(), userSize, password.data(), passwordSize);
    if (!ok) {
      // Untouched on failure.
      EXPECT_EQ(std::string(user.begin(), user.end()), std::string(userSize, '#'));
      EXPECT_EQ(std::string(password.begin(), password.end()), std::string(passwordSize, '#'));
      return {false, "", ""};
    }
    return {true, user.data(), password.data()};
  }
  std::pair<bool, bool> Presence() {
    bool logon = true, prompted = true;
    store_.QueryPresence(&logon, &prompted);
    return {logon, prompted};
  }
  // Whether text appears anywhere in the store's memory.
  bool StoreHolds(const std::string& text) const {
    const auto* bytes = reinterpret_cast<const char*>(&store_);
    const std::string all(bytes, sizeof(store_));
    return all.find(text) != std::string::npos;
  }

  CredentialStore store_;
};

TEST_F(CredentialStoreTest, NeverSetGivesEmptyTexts) {
  EXPECT_EQ(Presence(), std::make_pair(false, false));
  for (bool logon : {true, false}) {
    const Pair p = Get(logon, 1, 1);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.user, "");
    EXPECT_EQ(p.password, "");
  }
}

TEST_F(CredentialStoreTest, SetAndGetKeepTheSlotsApart) {
  ASSERT_TRUE(store_.SetPrompted("bob", "prompted-pw"));
  EXPECT_EQ(Presence(), std::make_pair(false, true));
  ASSERT_TRUE(store_.SetWindowsLogon("DOMAIN\\alice", "Winter2026!"));
  EXPECT_EQ(Presence(), std::make_pair(true, true));

  Pair p = Get(true);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.user, "DOMAIN\\alice");
  EXPECT_EQ(p.password, "Winter2026!");
  p = Get(false);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.user, "bob");
  EXPECT_EQ(p.password, "prompted-pw");

  // A user name alone, or a password alone, counts as set.
  ASSERT_TRUE(store_.SetPrompted("", "only-pw"));
  ASSERT_TRUE(store_.SetWindowsLogon("only-user", ""));
  EXPECT_EQ(Presence(), std::make_pair(true, true));
  ASSERT_TRUE(store_.SetWindowsLogon(nullptr, nullptr));
  EXPECT_EQ(Presence(), std::make_pair(false, true));
}

TEST_F(CredentialStoreTest, LengthLimitsKeepTheOldPair) {
  ASSERT_TRUE(store_.SetPrompted("old", "old-pw"));
  const std::string s63(63, 'u'), s64(64, 'u');
  EXPECT_FALSE(store_.SetPrompted(s64.c_str(), "pw"));
  EXPECT_FALSE(store_.SetPrompted("user", s64.c_str()));
  Pair p = Get(false);
  EXPECT_EQ(p.user, "old");
  EXPECT_EQ(p.password, "old-pw");

  ASSERT_TRUE(store_.SetPrompted(s63.c_str(), s63.c_str()));
  p = Get(false, 64, 64);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.user, s63);
  EXPECT_EQ(p.password, s63);
}

TEST_F(CredentialStoreTest, BuffersMustHoldTextAndNul) {
  ASSERT_TRUE(store_.SetWindowsLogon("alice", "secret"));
  EXPECT_FALSE(Get(true, 5, 7).ok);  // no room for the user name's NUL
  EXPECT_FALSE(Get(true, 6, 6).ok);  // no room for the password's NUL
  EXPECT_TRUE(Get(true, 6, 7).ok);
  char user[8];
  EXPECT_FALSE(store_.GetWindowsLogon(user, sizeof(user), nullptr, 0));
}

// The slot holds the scramble of the password with the slot's context and
// the user name: lowercase hex, twice as long; the clear text is nowhere in
// the store, not even after a get.
TEST_F(CredentialStoreTest, PasswordsAreHeldScrambled) {
  CredentialSlot slot;
  ASSERT_TRUE(slot.Set("alice", "Zq7-secret-PW", kDefaultWindowsLogonContext));
  char expected[64] = "Zq7-secret-PW";
  ASSERT_TRUE(ScramblePassword(kDefaultWindowsLogonContext, "alice", expected));
  EXPECT_STREQ(slot.ScrambledPassword(), expected);
  EXPECT_EQ(std::strlen(slot.ScrambledPassword()), 26u);
  EXPECT_EQ(std::string(slot.ScrambledPassword()).find_first_not_of("0123456789abcdef"), std::string::npos);

  ASSERT_TRUE(store_.SetWindowsLogon("alice", "Zq7-secret-PW"));
  ASSERT_TRUE(store_.SetPrompted("bob", "Zq7-other-PW"));
  EXPECT_EQ(Get(true).password, "Zq7-secret-PW");
  EXPECT_EQ(Get(false).password, "Zq7-other-PW");
  EXPECT_FALSE(StoreHolds("Zq7-"));
  EXPECT_TRUE(StoreHolds("alice"));  // user names are kept as they are
}

// Each slot scrambles with the context its setting names: a pair set under
// one context does not decode under another.
TEST_F(CredentialStoreTest, SlotContextComesFromItsSetting) {
  ASSERT_TRUE(store_.SetPrompted("bob", "password"));
  ASSERT_TRUE(store_.SetWindowsLogon("bob", "password"));
  ASSERT_TRUE(WriteGlobalString(kPromptedCredentialsContextValue, "another context"));
  EXPECT_NE(Get(false).password, "password");
  EXPECT_EQ(Get(true).password, "password");
  ASSERT_TRUE(store_.SetPrompted("bob", "password"));
  EXPECT_EQ(Get(false).password, "password");
  ASSERT_TRUE(DeleteGlobalValue(kPromptedCredentialsContextValue));
  EXPECT_NE(Get(false).password, "password");
}

TEST_F(CredentialStoreTest, NoMemoryClearsOnSetAndFailsGet) {
  ASSERT_TRUE(store_.SetWindowsLogon("alice", "secret"));
  NamedHeap* const heap = registryHeap;
  registryHeap = nullptr;
  EXPECT_FALSE(Get(true).ok);
  EXPECT_FALSE(store_.SetWindowsLogon("carol", "other"));
  registryHeap = heap;
  EXPECT_EQ(Presence(), std::make_pair(false, false));
  EXPECT_FALSE(StoreHolds("other"));
}

TEST_F(CredentialStoreTest, EntryPointsUseTheDriversStore) {
  ASSERT_TRUE(SetStoredCredentials(true, "alice", "a-pw"));
  ASSERT_TRUE(SetStoredCredentials(false, "bob", "b-pw"));
  EXPECT_FALSE(SetStoredCredentials(false, std::string(64, 'x').c_str(), "pw"));
  bool logon = false, prompted = false;
  QueryStoredCredentials(&logon, &prompted);
  EXPECT_TRUE(logon);
  EXPECT_TRUE(prompted);
  char user[64], password[64];
  ASSERT_TRUE(GetStoredCredentials(true, user, sizeof(user), password, sizeof(password)));
  EXPECT_STREQ(user, "alice");
  EXPECT_STREQ(password, "a-pw");
  ASSERT_TRUE(GetStoredCredentials(false, user, sizeof(user), password, sizeof(password)));
  EXPECT_STREQ(user, "bob");
  EXPECT_STREQ(password, "b-pw");
  ASSERT_TRUE(SetStoredCredentials(true, "", ""));
  ASSERT_TRUE(SetStoredCredentials(false, "", ""));
  QueryStoredCredentials(&logon, &prompted);
  EXPECT_FALSE(logon);
  EXPECT_FALSE(prompted);
}

}  // namespace

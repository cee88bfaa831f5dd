// The password scramble with its settings: the defaults are the built-in
// values, golden texts pin the stored format, settings change the result,
// and no memory for the key stream leaves the buffer alone.
#include "core/password_scramble.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/global_heaps.h"
#include "core/scramble_settings.h"
#include "core/stored_secret_key.h"
#include "platform/reg/host.h"

namespace {

const char kGlobalKey[] =
    "Windows Registry Editor Version 5.00\n"
    "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n";

class PasswordScrambleTest : public ::testing::Test {
 protected:
  void SetUp() override { Load(""); }
  static void Load(const std::string& values) {
    platform::reg::Clear();
    std::string error;
    ASSERT_TRUE(platform::reg::LoadText(std::string(kGlobalKey) + values, "settings.reg", &error)) << error;
  }
};

std::string Scramble(const char* context, const char* user, const std::string& password) {
  std::vector<char> buffer(2 * password.size() + 1);
  std::memcpy(buffer.data(), password.c_str(), password.size() + 1);
  EXPECT_TRUE(ScramblePassword(context, user, buffer.data()));
  return buffer.data();
}

std::string Unscramble(const char* context, const char* user, const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  EXPECT_TRUE(UnscramblePassword(context, user, buffer.data()));
  return buffer.data();
}

std::string Hex(const UCHAR* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

const char kBuiltInStoredSecretKey[] =
    "5f3069c5c4dfcd07a5516386898098cb587a2aeca03211df113f2eae6948763f59a8164c0699aff9e31f458e6f429832";

TEST_F(PasswordScrambleTest, SettingsDefaultToTheBuiltInValues) {
  char context[kScrambleContextSize];
  ReadWindowsLogonContext(context);
  EXPECT_STREQ(context, kDefaultWindowsLogonContext);
  EXPECT_EQ(std::strlen(context), 54u);
  ReadPromptedCredentialsContext(context);
  EXPECT_STREQ(context, kDefaultPromptedCredentialsContext);
  EXPECT_EQ(std::strlen(context), 16u);
  ReadProxyServerPasswordContext(context);
  EXPECT_STREQ(context, kDefaultProxyServerPasswordContext);
  EXPECT_EQ(std::strlen(context), 5u);
  EXPECT_EQ(ReadPasswordScrambleStart(), 0xA7);

  UCHAR builtIn[kStoredSecretKeyBytes];
  UCHAR read[kStoredSecretKeyBytes];
  BuildDefaultStoredSecretKey(builtIn);
  ReadStoredSecretKey(read);
  EXPECT_EQ(Hex(builtIn, sizeof(builtIn)), kBuiltInStoredSecretKey);
  EXPECT_EQ(Hex(read, sizeof(read)), kBuiltInStoredSecretKey);
}

// Texts the tools write with the built-in settings; they must keep decoding.
// (Computed once, and checked against a separate script of the algorithm.)
TEST_F(PasswordScrambleTest, GoldenTextsPinTheStoredFormat) {
  struct Case {
    const char* context;
    const char* user;
    const char* password;
    const char* text;
  };
  const Case cases[] = {
      {"COM3", "admin", "secret", "2e5aaa435ef0"},
      {kDefaultProxyServerPasswordContext, "proxyuser", "pr0xy pass", "4d9bb2c634d3dd805de2"},
      {kDefaultWindowsLogonContext, "DOMAIN\\alice", "Winter2026!", "ed30dd552e40c9d3d9cebb"},
      {kDefaultPromptedCredentialsContext, "", "\x80\xff", "3a71"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Scramble(c.context, c.user, c.password), c.text) << c.context << "/" << c.user;
    EXPECT_EQ(Unscramble(c.context, c.user, c.text), c.password) << c.context << "/" << c.user;
  }
}

TEST_F(PasswordScrambleTest, EmptyStaysEmptyAndOddTextsDropTheLastDigit) {
  EXPECT_EQ(Scramble("COM3", "admin", ""), "");
  EXPECT_EQ(Unscramble("COM3", "admin", ""), "");
  const std::string text = Scramble("COM3", "admin", "secret");
  EXPECT_EQ(Unscramble("COM3", "admin", text + "f"), "secret");
  EXPECT_EQ(Unscramble("COM3", "admin", text.substr(0, 7)), "sec");
}

TEST_F(PasswordScrambleTest, SettingsChangeTheScramble) {
  const std::string before = Scramble("COM3", "admin", "secret");
  Load("\"PasswordScrambleStart\"=dword:0000015a\n"
       "\"TLSCertificatePasswordKey\"=\"000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F"
       "202122232425262728292a2b2c2d2e2f\"\n");
  EXPECT_EQ(ReadPasswordScrambleStart(), 0x5A);  // the low byte
  const std::string after = Scramble("COM3", "admin", "secret");
  EXPECT_NE(after, before);
  EXPECT_EQ(Unscramble("COM3", "admin", after), "secret");
  UCHAR key[kStoredSecretKeyBytes];
  ReadStoredSecretKey(key);
  for (size_t i = 0; i < sizeof(key); ++i) EXPECT_EQ(key[i], i);

  // A key that is not exactly 96 hex digits is not used.
  const std::string good(96, 'a');
  for (const std::string& bad : {good.substr(1), good + "a", good.substr(1) + "g", std::string()}) {
    Load("\"TLSCertificatePasswordKey\"=\"" + bad + "\"\n");
    ReadStoredSecretKey(key);
    EXPECT_EQ(Hex(key, sizeof(key)), kBuiltInStoredSecretKey) << bad;
  }
}

TEST_F(PasswordScrambleTest, NoMemoryForTheKeyStreamLeavesTheBufferAlone) {
  NamedHeap* const heap = registryHeap;
  registryHeap = nullptr;
  char buffer[32] = "secret";
  EXPECT_FALSE(ScramblePassword("COM3", "admin", buffer));
  EXPECT_STREQ(buffer, "secret");
  std::strcpy(buffer, "00112233");
  EXPECT_FALSE(UnscramblePassword("COM3", "admin", buffer));
  EXPECT_STREQ(buffer, "00112233");
  registryHeap = heap;
}

}  // namespace

// The password scramble's transforms: a hand-worked example, round trips and
// the hex reader's stopping rules.
#include "core/scramble_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<UCHAR> KeyFor(const char* context, const char* user) {
  std::vector<UCHAR> key(ScrambleKeyLength(context, user) + 1, 0xEE);
  BuildScrambleKey(context, user, key.data());
  EXPECT_EQ(key.back(), 0xEE) << "wrote past the key length";
  key.pop_back();
  return key;
}

std::string Scramble(const std::vector<UCHAR>& key, UCHAR start, const std::string& password) {
  std::vector<char> buffer(2 * password.size() + 1, '#');
  std::copy(password.begin(), password.end(), buffer.begin());
  buffer[password.size()] = '\0';
  ScrambleText(key.data(), key.size(), start, buffer.data());
  return std::string(buffer.data());
}

std::string Unscramble(const std::vector<UCHAR>& key, UCHAR start, const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  const SIZE_T n = UnscrambleText(key.data(), key.size(), start, buffer.data());
  EXPECT_EQ(n, std::string(buffer.data()).size());
  return std::string(buffer.data());
}

// Context "ab", user "c": the stream takes a, c, b; the mix starts at 0x6B
// and each step is rotate left by 3, XOR the byte, add 0x35:
//   forward  0x6B -> 0x5B ^ 0x61 = 0x3A + 0x35 = 0x6F
//            0x6F -> 0x7B ^ 0x63 = 0x18 + 0x35 = 0x4D
//            0x4D -> 0x6A ^ 0x62 = 0x08 + 0x35 = 0x3D
//   backward 0x3D -> 0xE9 ^ 0x3D = 0xD4 + 0x35 = 0x09 (byte 2)
//            0x09 -> 0x48 ^ 0x4D = 0x05 + 0x35 = 0x3A (byte 1)
//            0x3A -> 0xD1 ^ 0x6F = 0xBE + 0x35 = 0xF3 (byte 0)
// "pw!!" from start 0xA7: A7^70^F3 = 24, 24^77^3A = 69, 69^21^09 = 41,
// 41^21^F3 = 93 (the stream starts over).
TEST(ScrambleCodec, HandWorkedExample) {
  const auto key = KeyFor("ab", "c");
  EXPECT_EQ(key, (std::vector<UCHAR>{0xF3, 0x3A, 0x09}));
  EXPECT_EQ(Scramble(key, 0xA7, "pw!!"), "24694193");
  EXPECT_EQ(Unscramble(key, 0xA7, "24694193"), "pw!!");
}

TEST(ScrambleCodec, RoundTripsAndDependsOnEveryInput) {
  const std::string passwords[] = {"", "x", "secret", std::string(63, 'z'), "\x01\x7f\x80\xff spaces and \"quotes\""};
  const char* users[] = {"", "admin", "a much longer user name than the context"};
  const char* contexts[] = {"", "COM3", "Comstrand prompt"};
  for (const auto& password : passwords) {
    for (const char* user : users) {
      for (const char* context : contexts) {
        const auto key = KeyFor(context, user);
        const std::string text = Scramble(key, 0x5A, password);
        ASSERT_EQ(text.size(), 2 * password.size());
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(Unscramble(key, 0x5A, text), password) << context << "/" << user;
      }
    }
  }
  const std::string base = Scramble(KeyFor("COM3", "admin"), 0x5A, "secret");
  EXPECT_NE(Scramble(KeyFor("COM4", "admin"), 0x5A, "secret"), base);
  EXPECT_NE(Scramble(KeyFor("COM3", "admim"), 0x5A, "secret"), base);
  EXPECT_NE(Scramble(KeyFor("COM3", "admin"), 0x5B, "secret"), base);
  EXPECT_EQ(Scramble(KeyFor("COM3", "admin"), 0x5A, "secret"), base);
}

TEST(ScrambleCodec, HexReaderStops) {
  const auto key = KeyFor("ab", "c");
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"246941937", "pw!!"},  // a final single digit is ignored
      {"b", ""},
      {"2469xx93", "pw"},     // decoding ends at the first bad pair
      {"2469 4193", "pw"},
      {"2469A193", "pw"},     // the scramble writes lowercase only
  };
  for (const auto& c : cases) EXPECT_EQ(Unscramble(key, 0xA7, c.text), c.want) << c.text;
}

}  // namespace

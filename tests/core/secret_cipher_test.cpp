// The stored-secret cipher: round trips, the buffer rules and result codes,
// and the text form.
#include "core/secret_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/stored_secret_key.h"
#include "platform/ke/pool.h"

namespace {

std::vector<UCHAR> Key(size_t n = 16, UCHAR seed = 1) {
  std::vector<UCHAR> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<UCHAR>(seed + i * 37);
  return k;
}

std::vector<UCHAR> Plain(int n) {
  std::vector<UCHAR> p(static_cast<size_t>(n));
  std::mt19937 rng(static_cast<unsigned>(n));
  for (auto& b : p) b = static_cast<UCHAR>(rng());
  return p;
}

// The first n bytes of a equal those of b (n may be 0 over empty vectors).
bool Same(const UCHAR* a, const std::vector<UCHAR>& b, int n) { return std::equal(b.begin(), b.begin() + n, a); }

int Encrypt(const std::vector<UCHAR>& key, std::vector<UCHAR>& data, int length, char* text, int textSize) {
  return ZVEncrypt(static_cast<int>(key.size()), key.data(), length, data.data(), static_cast<int>(data.size()),
                   nullptr, textSize, text);
}

int DecryptText(const std::vector<UCHAR>& key, std::vector<UCHAR>& data, int length) {
  return ZVDecrypt(static_cast<int>(key.size()), key.data(), length, data.data(), static_cast<int>(data.size()),
                   nullptr, length / 4 * 3, nullptr);
}

class SecretCipher : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(platform::pool::OutstandingAllocations(ZVCRYPT_POOL_TAG), 0u); }
};

TEST_F(SecretCipher, RoundTripsInEveryForm) {
  const auto key = Key();
  auto longKey = key;
  longKey.insert(longKey.end(), {9, 9, 9, 9});  // only the first 16 bytes count
  for (int n : {0, 1, 2, 3, 15, 93, 94, 128, 255}) {
    SCOPED_TRACE(n);
    const auto plain = Plain(n);

    // Raw, in place.
    std::vector<UCHAR> data(plain);
    data.resize(static_cast<size_t>(n) + ZVCRYPT_SLACK);
    ASSERT_EQ(Encrypt(key, data, n, nullptr, 0), n);
    if (n > 4) {
      EXPECT_FALSE(Same(data.data(), plain, n));
    }
    ASSERT_EQ(ZVDecrypt(16, longKey.data(), n, data.data(), static_cast<int>(data.size()), nullptr, 0, nullptr), n);
    EXPECT_TRUE(Same(data.data(), plain, n));

    // Raw into a caller's working buffer: data keeps the plaintext.
    std::vector<UCHAR> work(static_cast<size_t>(n) + ZVCRYPT_SLACK);
    ASSERT_EQ(ZVEncrypt(16, key.data(), n, data.data(), static_cast<int>(data.size()), work.data(), 0, nullptr), n);
    EXPECT_TRUE(Same(data.data(), plain, n));
    std::vector<UCHAR> clear(static_cast<size_t>(n) + 1);
    ASSERT_EQ(ZVDecrypt(16, key.data(), n, work.data(), n, clear.data(), 0, nullptr), n);
    EXPECT_TRUE(Same(clear.data(), plain, n));

    // Base64 into a text buffer, then back through caller's buffers.
    const int room = static_cast<int>(ZVEncryptTextRoom(n));
    std::vector<char> text(static_cast<size_t>(room));
    const int chars = ZVEncrypt(20, longKey.data(), n, data.data(), static_cast<int>(data.size()), nullptr, room,
                                text.data());
    ASSERT_EQ(chars, (n + 2) / 3 * 4);
    EXPECT_EQ(text[static_cast<size_t>(chars)], '\0');
    std::vector<UCHAR> in(text.begin(), text.begin() + chars + 1);
    std::vector<UCHAR> decode(static_cast<size_t>(chars / 4 * 3) + 1);
    std::vector<UCHAR> out(decode.size() + 1);
    ASSERT_EQ(ZVDecrypt(16, key.data(), chars, in.data(), chars, out.data(), static_cast<int>(decode.size()),
                        decode.data()),
              n);
    EXPECT_TRUE(Same(out.data(), plain, n));

    // Base64 over the data itself (no text buffer), then back in place.
    std::vector<UCHAR> both(plain);
    both.resize(static_cast<size_t>(std::max(n + ZVCRYPT_SLACK, room)));
    ASSERT_EQ(Encrypt(key, both, n, nullptr, 1), chars);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(both.data())), std::string(text.data()));
    ASSERT_EQ(DecryptText(key, both, chars), n);
    EXPECT_TRUE(Same(both.data(), plain, n));
  }
}

TEST_F(SecretCipher, TextOf128BytesHas172Characters) {
  const auto key = Key();
  std::vector<UCHAR> data = Plain(128);
  const auto plain = data;
  data.resize(160);
  char text[216];
  ASSERT_EQ(Encrypt(key, data, 128, text, sizeof(text)), 172);
  EXPECT_EQ(text[171], '=');
  std::vector<UCHAR> in(text, text + 172);
  ASSERT_EQ(DecryptText(key, in, 172), 128);
  EXPECT_EQ(std::vector<UCHAR>(in.begin(), in.begin() + 128), plain);
}

// A stored certificate password as the TLS settings write it: a 128-byte
// block (the text, its NUL, filler) under the built-in key. The text was
// computed with Python's own RC4 and base64 code, apart from this one.
TEST_F(SecretCipher, GoldenTextUnderTheBuiltInKey) {
  UCHAR key[kStoredSecretKeyBytes];
  BuildDefaultStoredSecretKey(key);
  std::vector<UCHAR> block(160);
  std::memcpy(block.data(), "hunter2", 8);
  for (int i = 8; i < 128; ++i) block[static_cast<size_t>(i)] = static_cast<UCHAR>(i);
  char text[216];
  ASSERT_EQ(ZVEncrypt(sizeof(key), key, 128, block.data(), 160, nullptr, sizeof(text), text), 172);
  const char golden[] =
      "yFaKzLg/ZKn/lv3OqFds4OEN7J7DsFFZArPHyfh3FE41L4JrGJCje818f54hauVBM0qVM2G5yRE2b1bOc0UFRp+XRXoW/P3XS/aAOK+6cqjn"
      "q76E0ozbwB4LFoKgQEHBv6/XEBe0kb9WWwKMB78+rR1TkxJ8anmpexqDVb8Fbqg=";
  EXPECT_STREQ(text, golden);
  std::vector<UCHAR> in(golden, golden + 172);
  ASSERT_EQ(ZVDecrypt(sizeof(key), key, 172, in.data(), 172, nullptr, 129, nullptr), 128);
  EXPECT_STREQ(reinterpret_cast<char*>(in.data()), "hunter2");
}

// The empty secret is the empty text, and comes back as 0 bytes.
TEST_F(SecretCipher, EmptySecretRoundTrips) {
  const auto key = Key();
  std::vector<UCHAR> data(ZVCRYPT_SLACK, 0xAA);
  char text[44];
  std::memset(text, '#', sizeof(text));
  ASSERT_EQ(Encrypt(key, data, 0, text, sizeof(text)), 0);
  EXPECT_EQ(text[0], '\0');
  std::vector<UCHAR> in(1, 0);
  EXPECT_EQ(ZVDecrypt(16, key.data(), 0, in.data(), 1, nullptr, 1, nullptr), 0);
  std::vector<UCHAR> crlf = {'\r', '\n'};
  EXPECT_EQ(ZVDecrypt(16, key.data(), 2, crlf.data(), 2, nullptr, 1, nullptr), ZVCRYPT_BAD_TEXT);
}

// A text that goes over the data (no text buffer) is checked against the
// data buffer, which is the one written. 94 bytes need 168 bytes of text;
// a data buffer of 94 + 32 = 126 bytes passes the data check but not this.
TEST_F(SecretCipher, TextOverDataIsCheckedAgainstTheDataBuffer) {
  const auto key = Key();
  for (int n : {94, 128}) {
    SCOPED_TRACE(n);
    std::vector<UCHAR> data = Plain(n);
    const auto plain = data;
    data.resize(static_cast<size_t>(n) + ZVCRYPT_SLACK);  // exact size: ASan sees any overrun
    EXPECT_EQ(Encrypt(key, data, n, nullptr, 4096), ZVCRYPT_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Same(data.data(), plain, n));
    data.resize(static_cast<size_t>(ZVEncryptTextRoom(n)));
    EXPECT_EQ(Encrypt(key, data, n, nullptr, 1), (n + 2) / 3 * 4);
  }
}

TEST_F(SecretCipher, ResultCodes) {
  const auto key = Key();
  const auto shortKey = Key(15);
  UCHAR data[200] = {};
  UCHAR out[200];
  char text[200];
  struct Case {
    const char* what;
    int got;
    int want;
  };
  const Case cases[] = {
      {"encrypt: no key", ZVEncrypt(16, nullptr, 4, data, 200, nullptr, 0, nullptr), ZVCRYPT_BAD_ARGUMENT},
      {"encrypt: no data", ZVEncrypt(16, key.data(), 4, nullptr, 200, nullptr, 0, nullptr), ZVCRYPT_BAD_ARGUMENT},
      {"encrypt: negative length", ZVEncrypt(16, key.data(), -1, data, 200, nullptr, 0, nullptr),
       ZVCRYPT_BAD_ARGUMENT},
      {"encrypt: 15-byte key", ZVEncrypt(15, shortKey.data(), 4, data, 200, nullptr, 0, nullptr), ZVCRYPT_SHORT_KEY},
      {"encrypt: data buffer below length + 32", ZVEncrypt(16, key.data(), 10, data, 41, nullptr, 0, nullptr),
       ZVCRYPT_DATA_BUFFER_TOO_SMALL},
      {"encrypt: data buffer of length + 32", ZVEncrypt(16, key.data(), 10, data, 42, nullptr, 0, nullptr), 10},
      // ((10 + 34) div 3) x 4 = 56
      {"encrypt: text buffer of 55", ZVEncrypt(16, key.data(), 10, data, 42, nullptr, 55, text),
       ZVCRYPT_BUFFER_TOO_SMALL},
      {"encrypt: text buffer of 56", ZVEncrypt(16, key.data(), 10, data, 42, nullptr, 56, text), 16},
      {"decrypt: no key", ZVDecrypt(16, nullptr, 4, data, 200, out, 0, nullptr), ZVCRYPT_BAD_ARGUMENT},
      {"decrypt: no data", ZVDecrypt(16, key.data(), 4, nullptr, 200, out, 0, nullptr), ZVCRYPT_BAD_ARGUMENT},
      {"decrypt: negative length", ZVDecrypt(16, key.data(), -4, data, 200, out, 0, nullptr), ZVCRYPT_BAD_ARGUMENT},
      {"decrypt: 15-byte key", ZVDecrypt(15, shortKey.data(), 4, data, 200, out, 3, nullptr), ZVCRYPT_SHORT_KEY},
      {"decrypt: decode buffer below (length div 4) x 3", ZVDecrypt(16, key.data(), 16, data, 200, out, 11, nullptr),
       ZVCRYPT_BUFFER_TOO_SMALL},
      {"decrypt: raw data buffer below length", ZVDecrypt(16, key.data(), 16, data, 15, out, 0, nullptr),
       ZVCRYPT_DATA_BUFFER_TOO_SMALL},
      {"decrypt: text data buffer below length", ZVDecrypt(16, key.data(), 16, data, 15, out, 12, nullptr),
       ZVCRYPT_DATA_BUFFER_TOO_SMALL},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(SecretCipher, UndecodableTextIsRefused) {
  const auto key = Key();
  std::vector<UCHAR> data(Plain(30));
  data.resize(100);
  char text[100];
  const int chars = Encrypt(key, data, 30, text, sizeof(text));
  ASSERT_EQ(chars, 40);
  const std::string good(text, 40);
  struct Case {
    std::string text;
    int want;
  };
  const Case cases[] = {
      {good, 30},
      {good + "\r\n", 30},
      {good.substr(0, 39), ZVCRYPT_BAD_TEXT},                          // not a multiple of 4
      {good.substr(0, 20) + " " + good.substr(21), ZVCRYPT_BAD_TEXT},  // blank inside
      {good.substr(0, 38) + "=A", ZVCRYPT_BAD_TEXT},
  };
  for (const auto& c : cases) {
    std::vector<UCHAR> in(c.text.begin(), c.text.end());
    EXPECT_EQ(DecryptText(key, in, static_cast<int>(in.size())), c.want) << c.text;
  }
}

TEST_F(SecretCipher, NoMemoryChangesNothing) {
  const auto key = Key();
  const auto plain = Plain(20);
  std::vector<UCHAR> data(plain);
  data.resize(60);
  platform::pool::InjectFailures(ZVCRYPT_POOL_TAG, 1);
  EXPECT_EQ(Encrypt(key, data, 20, nullptr, 0), ZVCRYPT_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::memcmp(data.data(), plain.data(), 20), 0);
  platform::pool::InjectFailures(ZVCRYPT_POOL_TAG, 1);
  EXPECT_EQ(ZVDecrypt(16, key.data(), 20, data.data(), 60, nullptr, 0, nullptr), ZVCRYPT_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::memcmp(data.data(), plain.data(), 20), 0);
  char text[72];
  ASSERT_EQ(Encrypt(key, data, 20, text, sizeof(text)), 28);
  std::vector<UCHAR> in(text, text + 28);
  platform::pool::InjectFailures(ZVCRYPT_POOL_TAG, 1);
  EXPECT_EQ(DecryptText(key, in, 28), ZVCRYPT_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(in.begin(), in.end()), std::string(text, 28));
  platform::pool::InjectFailures(0, 0);
}

}  // namespace

// RC4 against the published test vectors for 16-byte keys (RFC 6229,
// section 2): the key stream at each listed offset.
#include "core/rc4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/secret_cipher.h"

namespace {

std::vector<UCHAR> Hex(const std::string& text) {
  std::vector<UCHAR> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<UCHAR>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

struct Row {
  int offset;
  const char* stream;
};

struct Vector {
  const char* key;
  std::vector<Row> rows;
};

const std::vector<Vector>& Vectors() {
  static const std::vector<Vector> v = {
      {"0102030405060708090a0b0c0d0e0f10",
       {{0, "9a c7 cc 9a 60 9d 1e f7 b2 93 28 99 cd e4 1b 97"},
        {16, "52 48 c4 95 90 14 12 6a 6e 8a 84 f1 1d 1a 9e 1c"},
        {240, "06 59 02 e4 b6 20 f6 cc 36 c8 58 9f 66 43 2f 2b"},
        {256, "d3 9d 56 6b c6 bc e3 01 07 68 15 15 49 f3 87 3f"},
        {496, "b6 d1 e6 c4 a5 e4 77 1c ad 79 53 8d f2 95 fb 11"},
        {512, "c6 8c 1d 5c 55 9a 97 41 23 df 1d bc 52 a4 3b 89"},
        {752, "c5 ec f8 8d e8 97 fd 57 fe d3 01 70 1b 82 a2 59"},
        {768, "ec cb e1 3d e1 fc c9 1c 11 a0 b2 6c 0b c8 fa 4d"},
        {1008, "e7 a7 25 74 f8 78 2a e2 6a ab cf 9e bc d6 60 65"},
        {1024, "bd f0 32 4e 60 83 dc c6 d3 ce dd 3c a8 c5 3c 16"},
        {1520, "b4 01 10 c4 19 0b 56 22 a9 61 16 b0 01 7e d2 97"},
        {1536, "ff a0 b5 14 64 7e c0 4f 63 06 b8 92 ae 66 11 81"},
        {2032, "d0 3d 1b c0 3c d3 3d 70 df f9 fa 5d 71 96 3e bd"},
        {2048, "8a 44 12 64 11 ea a7 8b d5 1e 8d 87 a8 87 9b f5"},
        {3056, "fa be b7 60 28 ad e2 d0 e4 87 22 e4 6c 46 15 a3"},
        {3072, "c0 5d 88 ab d5 03 57 f9 35 a6 3c 59 ee 53 76 23"},
        {4080, "ff 38 26 5c 16 42 c1 ab e8 d3 c2 fe 5e 57 2b f8"},
        {4096, "a3 6a 4c 30 1a e8 ac 13 61 0c cb c1 22 56 ca cc"}}},
      {"ebb46227c6cc8b37641910833222772a",
       {{0, "72 0c 94 b6 3e df 44 e1 31 d9 50 ca 21 1a 5a 30"},
        {16, "c3 66 fd ea cf 9c a8 04 36 be 7c 35 84 24 d2 0b"},
        {240, "b3 39 4a 40 aa bf 75 cb a4 22 82 ef 25 a0 05 9f"},
        {256, "48 47 d8 1d a4 94 2d bc 24 9d ef c4 8c 92 2b 9f"},
        {496, "08 12 8c 46 9f 27 53 42 ad da 20 2b 2b 58 da 95"},
        {512, "97 0d ac ef 40 ad 98 72 3b ac 5d 69 55 b8 17 61"},
        {752, "3c b8 99 93 b0 7b 0c ed 93 de 13 d2 a1 10 13 ac"},
        {768, "ef 2d 67 6f 15 45 c2 c1 3d c6 80 a0 2f 4a db fe"},
        {1008, "b6 05 95 51 4f 24 bc 9f e5 22 a6 ca d7 39 36 44"},
        {1024, "b5 15 a8 c5 01 17 54 f5 90 03 05 8b db 81 51 4e"},
        {1520, "3c 70 04 7e 8c bc 03 8e 3b 98 20 db 60 1d a4 95"},
        {1536, "11 75 da 6e e7 56 de 46 a5 3e 2b 07 56 60 b7 70"},
        {2032, "00 a5 42 bb a0 21 11 cc 2c 65 b3 8e bd ba 58 7e"}}},
  };
  return v;
}

constexpr int kStreamBytes = 4112;

TEST(Rc4, KeyStreamMatchesPublishedVectors) {
  for (const auto& v : Vectors()) {
    const auto key = Hex(v.key);
    ASSERT_EQ(key.size(), 16u);
    std::vector<UCHAR> stream(kStreamBytes, 0);
    Rc4State state;
    Rc4Init(&state, key.data(), key.size());
    // In two pieces of odd sizes, so the state carries across calls.
    Rc4Crypt(&state, stream.data(), stream.data(), 1001);
    Rc4Crypt(&state, stream.data() + 1001, stream.data() + 1001, stream.size() - 1001);
    for (const auto& row : v.rows) {
      const auto want = Hex(row.stream);
      EXPECT_EQ(std::vector<UCHAR>(stream.begin() + row.offset, stream.begin() + row.offset + 16), want)
          << v.key << " at " << row.offset;
    }
  }
}

// The cipher's raw output over zeros is the same key stream: it runs RC4 as
// published over the first 16 key bytes, from a fresh state every call.
TEST(Rc4, StoredSecretCipherUsesThePublishedStream) {
  for (const auto& v : Vectors()) {
    auto key = Hex(v.key);
    key.insert(key.end(), {0xde, 0xad, 0xbe, 0xef});  // ignored beyond 16 bytes
    for (int call = 0; call < 2; ++call) {
      std::vector<UCHAR> data(kStreamBytes + ZVCRYPT_SLACK, 0);
      ASSERT_EQ(ZVEncrypt(static_cast<int>(key.size()), key.data(), kStreamBytes, data.data(),
                          static_cast<int>(data.size()), nullptr, 0, nullptr),
                kStreamBytes);
      for (const auto& row : v.rows)
        EXPECT_EQ(std::vector<UCHAR>(data.begin() + row.offset, data.begin() + row.offset + 16), Hex(row.stream))
            << v.key << " at " << row.offset;
    }
  }
}

}  // namespace

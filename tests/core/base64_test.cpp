// Base64 text form of the stored-secret cipher: random inputs against
// Python's base64 module, and the decoder's trimming and rejection rules.
#include "core/base64.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

std::string ToHex(const std::vector<UCHAR>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (UCHAR b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string Encode(const std::vector<UCHAR>& bytes) {
  std::vector<char> text(Base64EncodedLength(static_cast<int>(bytes.size())) + 1, '#');
  const int n = Base64Encode(bytes.data(), static_cast<int>(bytes.size()), text.data(), static_cast<int>(text.size()));
  EXPECT_EQ(n, static_cast<int>(text.size()) - 1);
  EXPECT_EQ(text.back(), '\0');
  return n < 0 ? std::string() : std::string(text.data(), static_cast<size_t>(n));
}

// Decoded bytes, or "error" for -1.
std::string Decode(const std::string& text) {
  std::vector<UCHAR> out(text.size() + 3);
  const int n = Base64Decode(text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()));
  if (n < 0) return "error";
  return std::string(out.begin(), out.begin() + n);
}

// Runs Python's encoder and strict decoder over the inputs; one line each.
std::vector<std::string> PythonLines(const std::vector<std::vector<UCHAR>>& inputs, const char* program) {
  char path[] = "/tmp/base64_test_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  {
    std::ofstream f(path);
    for (const auto& in : inputs) f << ToHex(in) << "\n";
  }
  close(fd);
  const std::string command = std::string("python3 -c '") + program + "' " + path;
  FILE* p = popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::vector<std::string> lines;
  std::string line;
  int c;
  while (p != nullptr && (c = fgetc(p)) != EOF) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  if (p != nullptr) {
    EXPECT_EQ(pclose(p), 0);
  }
  unlink(path);
  return lines;
}

TEST(Base64, MatchesPythonOnRandomInputs) {
  std::mt19937 rng(20261216);
  std::vector<std::vector<UCHAR>> inputs;
  for (int len = 0; len <= 64; ++len) inputs.emplace_back(len);
  for (int i = 0; i < 300; ++i) inputs.emplace_back(rng() % 300);
  for (auto& in : inputs)
    for (auto& b : in) b = static_cast<UCHAR>(rng());

  const auto want = PythonLines(inputs,
                                "import base64,sys\n"
                                "for l in open(sys.argv[1]):\n"
                                "  d=bytes.fromhex(l.strip())\n"
                                "  t=base64.b64encode(d)\n"
                                "  assert base64.b64decode(t,validate=True)==d\n"
                                "  print(t.decode())\n");
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string text = Encode(inputs[i]);
    EXPECT_EQ(text, want[i]) << "input " << i;
    EXPECT_EQ(Decode(want[i]), std::string(inputs[i].begin(), inputs[i].end())) << "input " << i;
  }
}

TEST(Base64, DecoderTrimsAndRejects) {
  struct Case {
    std::string text;
    std::string want;  // "error" for -1
  };
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"YWJj", "abc"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {" \tYWJj", "abc"},
      {"YWJj\r\n", "abc"},
      {"YWJjZA==\n", "abcd"},
      {"YWJj \t-\r\n--", "abc"},
      {"\r\nYWJj", "error"},   // only blanks and tabs are skipped at the start
      {"YWJ\n", "error"},      // trimming never goes below four characters
      {"YWJjZA", "error"},     // not a multiple of 4
      {"YW Jj", "error"},      // blank inside
      {"YQ==YWJj", "error"},   // padding before the last group
      {"YW=j", "error"},       // misplaced "="
      {"Y===", "error"},
      {"====", "error"},
      {"YWJ\x80", "error"},    // byte above 0x7F
      {"YWJ.", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.want) << "text \"" << c.text << "\"";
}

TEST(Base64, BoundsAreKept) {
  // Length and an early NUL both end the text.
  UCHAR out[8] = {};
  EXPECT_EQ(Base64Decode("YWJjZGVm", 4, out, sizeof(out)), 3);
  EXPECT_EQ(Base64Decode("YWJj\0ZGVm", 9, out, sizeof(out)), 3);
  // Output room: 6 bytes do not fit in 5.
  EXPECT_EQ(Base64Decode("YWJjZGVm", 8, out, 5), -1);
  EXPECT_EQ(Base64Decode("YWJjZGVm", 8, out, 6), 6);

  // Encoder: the text and its NUL must fit; nothing is written otherwise.
  const UCHAR abc[] = {'a', 'b', 'c'};
  char text[5];
  std::memset(text, '#', sizeof(text));
  EXPECT_EQ(Base64Encode(abc, 3, text, 4), -1);
  EXPECT_EQ(text[0], '#');
  EXPECT_EQ(Base64Encode(abc, 3, text, 5), 4);
  EXPECT_STREQ(text, "YWJj");
  EXPECT_EQ(Base64Encode(abc, -1, text, 5), -1);
}

}  // namespace

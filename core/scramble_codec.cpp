#include "core/scramble_codec.h"

#include <cstring>

namespace {

constexpr UCHAR kMixStart = 0x6B;
constexpr UCHAR kMixStep = 0x35;

UCHAR Rotate3(UCHAR v) { return static_cast<UCHAR>(v << 3 | v >> 5); }

// Value of a lowercase hex digit, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

UCHAR KeyAt(const UCHAR* key, SIZE_T keyLength, SIZE_T i) { return keyLength == 0 ? 0 : key[i % keyLength]; }

}  // namespace

SIZE_T ScrambleKeyLength(const char* context, const char* userName) {
  return (context != nullptr ? std::strlen(context) : 0) + (userName != nullptr ? std::strlen(userName) : 0);
}

void BuildScrambleKey(const char* context, const char* userName, UCHAR* key) {
  const char* a = context != nullptr ? context : "";
  const char* b = userName != nullptr ? userName : "";
  UCHAR mix = kMixStart;
  SIZE_T out = 0;
  auto fold = [&](char ch) {
    mix = static_cast<UCHAR>((Rotate3(mix) ^ static_cast<UCHAR>(ch)) + kMixStep);
    key[out++] = mix;
  };
  while (*a != '\0' || *b != '\0') {
    if (*a != '\0') fold(*a++);
    if (*b != '\0') fold(*b++);
  }
  // A second pass from the end, carrying on from the last mix, makes every
  // byte depend on every character.
  for (SIZE_T i = out; i-- > 0;) {
    mix = static_cast<UCHAR>((Rotate3(mix) ^ key[i]) + kMixStep);
    key[i] = mix;
  }
}

void ScrambleText(const UCHAR* key, SIZE_T keyLength, UCHAR start, char* buffer) {
  static const char digits[] = "0123456789abcdef";
  const SIZE_T n = std::strlen(buffer);
  // First the chaining bytes over the password, in place; then each is
  // spread to two digits from the end backwards, so nothing is overwritten
  // before it is read.
  UCHAR c = start;
  for (SIZE_T i = 0; i < n; ++i) {
    c = static_cast<UCHAR>(c ^ static_cast<UCHAR>(buffer[i]) ^ KeyAt(key, keyLength, i));
    buffer[i] = static_cast<char>(c);
  }
  buffer[2 * n] = '\0';
  for (SIZE_T i = n; i-- > 0;) {
    const UCHAR b = static_cast<UCHAR>(buffer[i]);
    buffer[2 * i + 1] = digits[b & 15];
    buffer[2 * i] = digits[b >> 4];
  }
}

SIZE_T UnscrambleText(const UCHAR* key, SIZE_T keyLength, UCHAR start, char* buffer) {
  UCHAR c = start;
  SIZE_T n = 0;
  // Output byte n lands at n, behind the pair at 2n that it came from.
  for (;;) {
    const char hi = buffer[2 * n];
    if (hi == '\0') break;
    const char lo = buffer[2 * n + 1];
    const int h = HexValue(hi);
    const int l = lo == '\0' ? -1 : HexValue(lo);
    if (h < 0 || l < 0) break;
    const UCHAR b = static_cast<UCHAR>(h << 4 | l);
    buffer[n] = static_cast<char>(b ^ c ^ KeyAt(key, keyLength, n));
    c = b;
    ++n;
  }
  buffer[n] = '\0';
  return n;
}

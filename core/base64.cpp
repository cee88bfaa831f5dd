#include "core/base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of one alphabet character, or -1.
int DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsTrailingFiller(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-'; }

}  // namespace

int Base64Encode(const UCHAR* data, int length, char* text, int textSize) {
  if (length < 0 || text == nullptr || (length > 0 && data == nullptr)) return -1;
  const int chars = Base64EncodedLength(length);
  if (textSize < 1 || chars > textSize - 1) return -1;
  int out = 0;
  int n = 0;
  for (; n + 3 <= length; n += 3) {
    const ULONG v = static_cast<ULONG>(data[n]) << 16 | static_cast<ULONG>(data[n + 1]) << 8 | data[n + 2];
    text[out++] = kAlphabet[v >> 18 & 0x3F];
    text[out++] = kAlphabet[v >> 12 & 0x3F];
    text[out++] = kAlphabet[v >> 6 & 0x3F];
    text[out++] = kAlphabet[v & 0x3F];
  }
  const int rest = length - n;
  if (rest > 0) {
    ULONG v = static_cast<ULONG>(data[n]) << 16;
    if (rest == 2) v |= static_cast<ULONG>(data[n + 1]) << 8;
    text[out++] = kAlphabet[v >> 18 & 0x3F];
    text[out++] = kAlphabet[v >> 12 & 0x3F];
    text[out++] = rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=';
    text[out++] = '=';
  }
  text[out] = '\0';
  return out;
}

int Base64Decode(const char* text, int length, UCHAR* out, int outSize) {
  if (text == nullptr || length < 0) return -1;
  int end = 0;
  while (end < length && text[end] != '\0') ++end;
  int start = 0;
  while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
  while (end - start > 4 && IsTrailingFiller(text[end - 1])) --end;
  const int chars = end - start;
  if (chars % 4 != 0) return -1;

  int written = 0;
  for (int g = start; g < end; g += 4) {
    const bool last = g + 4 == end;
    int pad = 0;
    if (text[g + 3] == '=') pad = text[g + 2] == '=' ? 2 : 1;
    if (pad > 0 && !last) return -1;
    ULONG v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int d = DigitValue(text[g + k]);
      if (d < 0) return -1;  // a misplaced "=" lands here as well
      v = v << 6 | static_cast<ULONG>(d);
    }
    v <<= 6 * pad;
    const int bytes = 3 - pad;
    if (out == nullptr || written + bytes > outSize) return -1;
    out[written++] = static_cast<UCHAR>(v >> 16);
    if (bytes > 1) out[written++] = static_cast<UCHAR>(v >> 8);
    if (bytes > 2) out[written++] = static_cast<UCHAR>(v);
  }
  return written;
}

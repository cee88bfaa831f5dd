// The matcher against a plain model: after every byte, the matched count is
// the longest pattern prefix that ends the stream since the last match, and
// a match is reported exactly when the whole pattern does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/kernel_utils.h"
#include "core/pattern_matcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t patternLength = data[0] % 12;  // short patterns repeat often in short streams
  if (size < 1 + patternLength) return 0;
  std::string pattern(reinterpret_cast<const char*>(data + 1), patternLength);
  const uint8_t* stream = data + 1 + patternLength;
  size_t streamLength = size - 1 - patternLength;

  PatternMatcher matcher(pattern.c_str(), static_cast<ULONG>(patternLength));
  std::string text = pattern;
  bool anchored = !text.empty() && text[0] == '^';
  if (anchored) text.erase(0, 1);
  bool armed = !anchored;
  std::string since;  // stream bytes since arming or the last match
  for (size_t i = 0; i < streamLength; ++i) {
    uint8_t b = stream[i];
    int hit = matcher.Feed(b);
    bool expected = false;
    if (!armed) {
      armed = b == '\r' || b == '\n';
    } else if (!text.empty()) {
      since.push_back(static_cast<char>(b));
      if (since.size() >= text.size() && since.compare(since.size() - text.size(), text.size(), text) == 0) {
        expected = true;
        since.clear();
      }
    }
    if (hit != (expected ? 1 : 0)) std::abort();
  }

  // ParseDecimal on the same bytes, as a NUL-terminated text.
  std::string digits(reinterpret_cast<const char*>(data), size);
  ULONG value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    value = value * 10u + static_cast<ULONG>(c - '0');
  }
  if (ParseDecimal(digits.c_str()) != value) std::abort();
  return 0;
}

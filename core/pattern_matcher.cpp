#include "core/pattern_matcher.h"

#include <cstring>

#include "core/global_heaps.h"

void* PatternMatcher::operator new(SIZE_T bytes) noexcept { return HeapAllocate(patMatchHeap, bytes); }

void PatternMatcher::operator delete(void* p) noexcept { HeapFree(patMatchHeap, p); }

PatternMatcher::PatternMatcher(const char* text, ULONG length) {
  std::memset(pattern_, 0, sizeof(pattern_));
  if (text == nullptr) text = "";
  if (length == 0) length = static_cast<ULONG>(std::strlen(text));
  if (length > 0 && text[0] == '^') {
    anchored_ = 1;
    ++text;
    --length;
  }
  armed_ = anchored_ ? 0 : 1;
  if (length > kMaxLength) return;  // refused: such a pattern never matches
  std::memcpy(pattern_, text, length);
  length_ = length;
}

int PatternMatcher::Feed(UCHAR b) {
  if (!armed_) {
    if (b == '\r' || b == '\n') armed_ = 1;
    return 0;
  }
  if (length_ == 0) return 0;
  const auto* p = reinterpret_cast<const UCHAR*>(pattern_);
  if (b == p[matched_]) {
    if (++matched_ == length_) {
      matched_ = 0;
      ++matchCount_;
      return 1;
    }
    return 0;
  }
  ULONG m = matched_;
  if (m >= 2) {
    // The last m stream bytes equal p[0..m); find the longest restart that
    // this byte continues.
    for (ULONG i = 1; i < m; ++i) {
      if (std::memcmp(p, p + i, m - i) == 0 && p[m - i] == b) {
        matched_ = m - i + 1;
        return 0;
      }
    }
  }
  if (m >= 1) matched_ = b == p[0] ? 1 : 0;
  return 0;
}

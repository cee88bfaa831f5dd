// A streaming matcher of one fixed text, fed one received byte at a time
// without buffering the stream. A leading "^" makes it wait for the first
// line break (CR or LF) before it starts matching; once started it stays
// started. Comparison is byte for byte and case-sensitive; matches do not
// overlap. Login scripting and auto-configuration keep one per prompt.
#pragma once

#include "platform/ke/ntdef.h"

class PatternMatcher {
 public:
  static constexpr ULONG kMaxLength = 128;

  // length 0: the text's NUL-terminated length. A pattern longer than
  // kMaxLength after the "^", or an empty one, never matches.
  PatternMatcher(const char* text, ULONG length = 0);

  // Matchers live on the PatMatch heap; new yields null when it has no memory.
  static void* operator new(SIZE_T bytes) noexcept;
  static void operator delete(void* p) noexcept;

  // 1 when this byte completes the pattern, else 0.
  int Feed(UCHAR b);
  // Forgets a partial match and the match count before a new session; the
  // line-break wait of an anchored pattern is not started again.
  void Restart() {
    matched_ = 0;
    matchCount_ = 0;
  }

  ULONG Length() const { return length_; }
  ULONG MatchCount() const { return matchCount_; }
  bool Anchored() const { return anchored_ != 0; }
  bool Armed() const { return armed_ != 0; }

 private:
  char pattern_[kMaxLength + 1];
  ULONG matched_ = 0;
  ULONG matchCount_ = 0;
  ULONG length_ = 0;
  ULONG anchored_ = 0;
  ULONG armed_ = 0;
};

#include "core/pattern_matcher.h"

#include <gtest/gtest.h>

#include <string>

#include "core/global_heaps.h"

namespace {

// The positions (1-based) of the bytes on which Feed returned 1.
std::string Hits(PatternMatcher& m, const std::string& stream) {
  std::string hits;
  for (size_t i = 0; i < stream.size(); ++i)
    if (m.Feed(static_cast<UCHAR>(stream[i]))) {
      if (!hits.empty()) hits += ',';
      hits += std::to_string(i + 1);
    }
  return hits;
}

struct Case {
  const char* pattern;
  std::string stream;
  const char* hits;
};

TEST(PatternMatcher, MatchesAcrossRestarts) {
  const Case cases[] = {
      {"ogin:", "Login:", "6"},
      {"aab", "aaab", "4"},
      {"ababc", "abababc", "7"},
      {"aa", "aaaa", "2,4"},  // never on the 3rd: matches do not overlap
      {"OK", "Ok", ""},       // case-sensitive
      {"abcabd", "abcabcabd", "9"},
      {"^OK", "OK\r\nOK", "6"},  // waits for the line break
      {"^OK", "xx\nxxOKOK", "7,9"},  // then matches anywhere
      {"^", "\nabc", ""},
      {"", std::string(300, '\0').append("abc"), ""},  // an empty pattern never matches, even on NUL bytes
  };
  for (const Case& c : cases) {
    PatternMatcher m(c.pattern);
    EXPECT_EQ(Hits(m, c.stream), c.hits)
        << c.pattern << " in " << c.stream;
  }
}

TEST(PatternMatcher, APatternSplitAcrossFeedsStillMatches) {
  PatternMatcher m("password:");
  EXPECT_EQ(Hits(m, "Your pass"), "");
  EXPECT_EQ(Hits(m, "wo"), "");
  EXPECT_EQ(Hits(m, "rd: "), "3");
  EXPECT_EQ(m.MatchCount(), 1u);
  m.Restart();
  EXPECT_EQ(m.MatchCount(), 0u);
  EXPECT_EQ(Hits(m, "password"), "");
  m.Restart();  // the partial match is forgotten
  EXPECT_EQ(Hits(m, ":"), "");
}

TEST(PatternMatcher, LengthLimitAndAnchor) {
  std::string longest(128, 'x');
  PatternMatcher fits(std::string("^").append(longest).c_str());
  EXPECT_TRUE(fits.Anchored());
  EXPECT_FALSE(fits.Armed());
  EXPECT_EQ(fits.Length(), 128u);
  EXPECT_EQ(Hits(fits, std::string("\n").append(longest)), "129");

  PatternMatcher tooLong((longest + "y").c_str());  // refused, never matches
  EXPECT_EQ(tooLong.Length(), 0u);
  EXPECT_EQ(Hits(tooLong, longest + "y"), "");

  PatternMatcher counted("abcdef", 3);
  EXPECT_EQ(Hits(counted, "xabcx"), "4");
}

TEST(PatternMatcher, LivesOnItsHeap) {
  ULONG regions = patMatchHeap->RegionCount();
  auto* m = new PatternMatcher("login:");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(patMatchHeap->RegionCount(), regions + 1);
  delete m;
  EXPECT_EQ(patMatchHeap->RegionCount(), regions);
}

}  // namespace

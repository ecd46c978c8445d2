/*
 * Checks counting and cutting of text by grapheme cluster, the unit a reader sees as one
 * character, against clusters built from several code points. Both cuts return a prefix made of
 * whole clusters, one limited by their number and the other by UTF-8 bytes, and broken input is
 * repaired on the way.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kit/base/graphemes.h"
#include "kit/base/utf8.h"

namespace qs {
namespace {

// Clusters made of several code points.
const std::string eAcute = "e\xCC\x81";                                          // e + combining acute
const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 18 bytes
const std::string flagDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";                   // two regional indicators
const std::string flagFR = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
const std::string thumbsMedium = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";              // emoji + skin tone
const std::string hangulLVT = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";            // conjoining jamo

TEST(Graphemes, CountsUserPerceivedCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
  };
  // Regional indicators pair up from the left, so three of them make one flag and one leftover. CR
  // LF is a single cluster only in that order.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"combining mark", eAcute, 1},
      {"ZWJ family", family, 1},
      {"flag", flagDE, 1},
      {"two flags", flagDE + flagFR, 2},
      {"odd regional indicator", flagDE + "\xF0\x9F\x87\xAB", 2},
      {"skin tone", thumbsMedium, 1},
      {"hangul jamo", hangulLVT, 1},
      {"CR LF", "\r\n", 1},
      {"LF CR", "\n\r", 2},
      {"mixed", "a" + family + "b" + eAcute, 4},
      {"each invalid subpart is one", "\xFF\xC0\xAF", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.count) << c.name;
}

TEST(Graphemes, CutByCountNeverSplitsACluster) {
  // Six clusters: a, b, the family, the accented e, c and d. A limit of 3 therefore ends after the
  // family, and limits past 6 return the whole text.
  const std::string text = "ab" + family + eAcute + "cd";
  struct Case {
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {0, ""}, {1, "a"}, {3, "ab" + family}, {4, "ab" + family + eAcute}, {6, text}, {7, text}, {1000, text},
  };
  for (const auto& c : cases) EXPECT_EQ(cutToGraphemes(text, c.limit), c.expected) << c.limit;
  EXPECT_EQ(cutToGraphemes("", 5), "");
}

TEST(Graphemes, CutByByteBudgetKeepsTheLongestWholePrefix) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t budget;
    std::string expected;
  };
  // The family takes 18 bytes, so with its "a" it needs 19; at 18 the cut falls back to "a" and
  // stops there, without trying the shorter "b" behind it.
  const Case cases[] = {
      {"fits whole", "abc", 3, "abc"},
      {"zero budget", "abc", 0, ""},
      {"cluster exactly fits", "a" + family, 19, "a" + family},
      {"cluster one byte over", "a" + family, 18, "a"},
      {"a later short character does not slip in", "a" + family + "b", 18, "a"},
      {"combining mark stays with its letter", "x" + eAcute, 3, "x"},
      {"empty", "", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cutToUtf8Bytes(c.text, c.budget), c.expected) << c.name;
}

TEST(Graphemes, ALongNameOfFourByteCharactersKeeps63) {
  std::string name;
  for (int i = 0; i < 75; ++i) name += "\xF0\x9F\x98\x80";  // 300 bytes
  // 255 / 4 leaves room for 63 whole characters, 252 bytes; the 3 spare bytes stay unused.
  const std::string cut = cutToUtf8Bytes(name, 255);
  EXPECT_EQ(cut.size(), 252u);
  EXPECT_EQ(graphemeCount(cut), 63u);
}

TEST(Graphemes, InvalidInputComesOutValid) {
  // The three stray bytes become one U+FFFD, itself 3 bytes long, so the repaired text needs 5
  // bytes and a budget of 4 keeps only "ab".
  const std::string bad = "ab\xF0\x9F\x98";  // a truncated emoji
  EXPECT_EQ(cutToGraphemes(bad, 10), "ab\xEF\xBF\xBD");
  EXPECT_EQ(cutToUtf8Bytes(bad, 4), "ab");
  EXPECT_EQ(cutToUtf8Bytes(bad, 5), "ab\xEF\xBF\xBD");
  EXPECT_TRUE(isValidUtf8(cutToGraphemes("\xED\xA0\x80x", 2)));
}

TEST(Graphemes, WorksTheSameOnEveryThread) {
  // Each thread writes its own element, and the join comes before the counts are read.
  std::size_t counts[4] = {};
  std::vector<std::thread> threads;
  for (auto& n : counts) threads.emplace_back([&n] { n = graphemeCount("a" + family + flagDE); });
  for (auto& t : threads) t.join();
  for (auto n : counts) EXPECT_EQ(n, 3u);
}

}  // namespace
}  // namespace qs

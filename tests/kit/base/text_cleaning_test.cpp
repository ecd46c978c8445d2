/*
 * Runs tables of text through the cleaning rule at three levels: single scalars against the
 * predicate and the cleaner together, whole strings, and strings cut to a number of user-perceived
 * characters. The scalar test fixes which code points go, and the later tables show what follows
 * for bidi overrides, line breaks, broken bytes and joined emoji. Cleaning comes before counting,
 * so a limit applies to what is left.
 */
#include "kit/base/text_cleaning.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/base/utf8.h"

namespace qs {
namespace {

std::string utf8(char32_t c) {
  std::string s;
  appendUtf8(s, c);
  return s;
}

TEST(TextCleaning, RemovesExactlyTheListedScalars) {
  const char32_t removed[] = {0x0000, 0x0009, 0x000A, 0x000D, 0x001F, 0x007F, 0x0085, 0x009F,
                              0x00AD, 0x061C, 0x200B, 0x200D, 0x200F, 0x2028, 0x2029, 0x202A,
                              0x202E, 0x2060, 0x2066, 0x2069, 0x206F, 0xFEFF, 0xFFF9, 0xFFFC,
                              0xFFFD, 0xFFFE, 0xFFFF};
  for (char32_t c : removed) {
    // The cast lets the failure message print the scalar as a hex number; C++20 deletes stream
    // output of char32_t to a narrow stream.
    EXPECT_TRUE(isRemovedByTextCleaning(c)) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(cleanText("a" + utf8(c) + "b"), "ab") << std::hex << static_cast<unsigned>(c);
  }
  // The neighbours of every removed range, and other invisible-looking scalars the rule leaves.
  const char32_t kept[] = {0x0020, 0x007E, 0x00A0, 0x00AC, 0x00AE, 0x061B, 0x061D, 0x200A,
                           0x2010, 0x2027, 0x202F, 0x205F, 0x2070, 0x3000, 0xFE0F, 0xFEFE,
                           0xFFF8, 0x10000, 0x1F600, 0xE0001, 0x10FFFF};
  for (char32_t c : kept) {
    EXPECT_FALSE(isRemovedByTextCleaning(c)) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(cleanText("a" + utf8(c) + "b"), "a" + utf8(c) + "b")
        << std::hex << static_cast<unsigned>(c);
  }
}

struct CleanCase {
  const char* name;
  std::string input;
  std::string cleaned;
};

TEST(TextCleaning, CleansOutsideTexts) {
  // The literal with \xFF is split before the b, because b is a hex digit and would be read as
  // part of the escape.
  const CleanCase cases[] = {
      {"override and zero-width space", "Eve\u202E's iPh\u200Bone", "Eve's iPhone"},
      {"stays on one line", "one\ntwo\tthree\rfour\u2028five\u2029six", "onetwothreefourfivesix"},
      {"only removed scalars", "\u200B\u202E\n\t\uFEFF", ""},
      {"empty", "", ""},
      {"ill-formed UTF-8 vanishes", std::string("a\xFF" "b\xC3", 4), "ab"},
      {"letters and marks untouched", "Cafe\u0301 \u65E5\u672C", "Cafe\u0301 \u65E5\u672C"},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(cleanText(c.input), c.cleaned) << c.name;
  }
}

struct CutCase {
  const char* name;
  std::string input;
  std::size_t limit;
  std::string result;
};

TEST(TextCleaning, CutsByUserPerceivedCharacters) {
  // The limit counts clusters, not scalars or bytes: three accented letters cut at 2 keep four
  // scalars. In the last case cleaning leaves man, woman and x as three separate characters, so a
  // limit of 1 keeps the man alone.
  const CutCase cases[] = {
      {"emoji with skin tone is one character", "\U0001F44B\U0001F3FDxy", 1, "\U0001F44B\U0001F3FD"},
      {"flag is one character", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 1, "\U0001F1E9\U0001F1EA"},
      {"combining accent stays with its letter", "e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},
      {"shorter text stays whole", "abc", 10, "abc"},
      {"exact length stays whole", "abc", 3, "abc"},
      {"limit zero", "abc", 0, ""},
      {"empty", "", 5, ""},
      {"cleaned before counting", "\u200Ba\u200Bb\u200Bc", 2, "ab"},
      // Cleaning removes the joiners of a joined emoji before the cut sees it.
      {"joined family loses its joiners", "\U0001F468\u200D\U0001F469x", 1, "\U0001F468"},
  };
  for (const CutCase& c : cases) {
    EXPECT_EQ(cleanAndCut(c.input, c.limit), c.result) << c.name;
  }
}

}  // namespace
}  // namespace qs

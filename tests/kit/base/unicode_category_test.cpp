/*
 * Compares the Unicode lookups with fixed tables of code points: the general category, the white
 * space property and the three short category predicates. The tables favour values that are easily
 * confused, such as no-break space beside zero-width space, and include values past U+10FFFF, for
 * which a lookup must still give an answer.
 */
#include <gtest/gtest.h>

#include "kit/base/unicode_category.h"

namespace qs {
namespace {

TEST(UnicodeCategory, GeneralCategoryOfKnownCodePoints) {
  struct Case {
    char32_t c;
    GeneralCategory category;
  };
  using G = GeneralCategory;
  // Surrogates have a category of their own, while the noncharacter 0xFFFF and numbers from
  // 0x110000 up come back as unassigned, so callers need no range check first.
  const Case cases[] = {
      {U' ', G::spaceSeparator},       {0x00A0, G::spaceSeparator},      {0x3000, G::spaceSeparator},
      {0x202F, G::spaceSeparator},     {U'\t', G::control},              {0x007F, G::control},
      {0x0085, G::control},            {0x009F, G::control},             {0x00AD, G::format},
      {0x061C, G::format},             {0x200B, G::format},              {0x200E, G::format},
      {0x202E, G::format},             {0x2060, G::format},              {0xFEFF, G::format},
      {0x180E, G::format},             {0xFFF9, G::format},              {0x2028, G::lineSeparator},
      {0x2029, G::paragraphSeparator}, {U'A', G::uppercaseLetter},       {U'a', G::lowercaseLetter},
      {0x01C5, G::titlecaseLetter},    {0x0301, G::nonspacingMark},      {U'7', G::decimalNumber},
      {U'-', G::dashPunctuation},      {U'$', G::currencySymbol},        {0x1F600, G::otherSymbol},
      {0xD800, G::surrogate},          {0xE000, G::privateUse},          {0xFFFF, G::unassigned},
      {0x10FFFF, G::unassigned},       {0x110000, G::unassigned},        {0xFFFFFFFF, G::unassigned},
  };
  for (const auto& c : cases) EXPECT_EQ(generalCategory(c.c), c.category) << std::hex << static_cast<unsigned>(c.c);
}

TEST(UnicodeCategory, WhiteSpaceIsTheUnicodeProperty) {
  struct Case {
    char32_t c;
    bool whiteSpace;
  };
  // White space is not the same as the space separator category: tab, 0x000B and 0x0085 are
  // controls and still count, while the format characters 0x200B, 0x180E and 0xFEFF do not.
  const Case cases[] = {
      {U' ', true},    {U'\t', true},   {U'\n', true},   {U'\r', true},    {0x000B, true},  {0x0085, true},
      {0x00A0, true},  {0x2028, true},  {0x2029, true},  {0x3000, true},   {0x200B, false}, {0xFEFF, false},
      {0x180E, false}, {U'a', false},   {0x0000, false}, {0x110000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWhiteSpace(c.c), c.whiteSpace) << std::hex << static_cast<unsigned>(c.c);
}

TEST(UnicodeCategory, ShortTests) {
  EXPECT_TRUE(isSpaceSeparator(0x00A0));
  EXPECT_FALSE(isSpaceSeparator(U'\t'));
  EXPECT_TRUE(isControl(0x0085));
  EXPECT_FALSE(isControl(0x00AD));
  EXPECT_TRUE(isFormat(0x00AD));
  EXPECT_FALSE(isFormat(U' '));
}

}  // namespace
}  // namespace qs

/*
 * Filters a text by code point and only then cuts it, so removed characters do not count towards
 * the limit.
 */
#include "kit/base/text_cleaning.h"

#include "kit/base/graphemes.h"
#include "kit/base/utf8.h"

namespace qs {

bool isRemovedByTextCleaning(char32_t c) {
  // Tab and line feed fall in the first range and leave no space behind: "a\nb" becomes "ab".
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFF);
}

std::string cleanText(std::string_view text) {
  return keepCodePoints(text, [](char32_t c) { return !isRemovedByTextCleaning(c); });
}

std::string cleanAndCut(std::string_view text, std::size_t limit) {
  return cutToGraphemes(cleanText(text), limit);
}

}  // namespace qs

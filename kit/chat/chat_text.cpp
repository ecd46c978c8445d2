/*
 * Sorts code points into white space and line breaks, and builds from those two tests the trims
 * that the transcript code relies on. The replace, prefix and suffix helpers work on bytes
 * instead, so they match exactly what they are given.
 */
#include "kit/chat/chat_text.h"

#include "kit/base/unicode_category.h"
#include "kit/base/utf8.h"

namespace qs::chat_text {

bool isWhiteSpace(char32_t c) { return c == U'\t' || isSpaceSeparator(c); }

bool isLineBreak(char32_t c) {
  return (c >= U'\n' && c <= U'\r') || c == U'\x85' || c == U'\u2028' || c == U'\u2029';
}

std::string trimWhiteSpace(std::string_view text) { return trimCodePoints(text, isWhiteSpace); }

std::string trimLineBreaks(std::string_view text) { return trimCodePoints(text, isLineBreak); }

std::string trimWhiteSpaceAndLineBreaks(std::string_view text) {
  return trimCodePoints(text, [](char32_t c) { return isWhiteSpace(c) || isLineBreak(c); });
}

std::string replaceAll(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // An empty `what` would match at every position without moving on, so the loop is skipped and
  // the text comes back unchanged.
  for (std::size_t at = text.find(what); !what.empty() && at != std::string_view::npos;
       at = text.find(what, from)) {
    out.append(text.substr(from, at - from));
    out.append(with);
    // The search resumes after the match, so inserted text is not searched again: "aaa" with "aa"
    // replaced by "b" gives "ba".
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first, as the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace qs::chat_text

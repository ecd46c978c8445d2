#pragma once
// Walking UTF-8 text by Unicode scalar value, safely on any bytes.
//
// Ill-formed input never stops a walk: each maximal ill-formed subpart (the longest start of a
// sequence that could still have become well-formed, at least one byte) reads as one U+FFFD, the
// substitution the Unicode standard recommends and ICU uses. Surrogates (ED A0..BF ..), overlong
// forms (C0 80, E0 80 ..) and values above U+10FFFF (F4 90 .., F5 ..) are ill-formed.

#include <cstddef>
#include <string>
#include <string_view>

namespace qs {

inline constexpr char32_t replacementCharacter = U'\uFFFD';

struct Utf8Step {
  char32_t codePoint = 0;  // U+FFFD when !valid
  std::size_t length = 0;  // bytes taken, at least 1 unless pos was at the end
  bool valid = false;
};

// The code point that starts at byte pos; length 0 at or past the end.
Utf8Step decodeUtf8At(std::string_view text, std::size_t pos);

bool isValidUtf8(std::string_view text);

// The text with every ill-formed subpart replaced by U+FFFD; valid text comes back unchanged.
std::string toValidUtf8(std::string_view text);

// Appends the UTF-8 form of c; a surrogate or a value above U+10FFFF appends U+FFFD.
void appendUtf8(std::string& out, char32_t c);

// Every code point of the text in order, ill-formed subparts as U+FFFD.
std::u32string codePoints(std::string_view text);

template <typename F>
void forEachCodePoint(std::string_view text, F&& f) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decodeUtf8At(text, pos);
    f(step.codePoint);
    pos += step.length;
  }
}

// The text's code points for which keep(c) is true, in order, as valid UTF-8 (ill-formed subparts
// are offered to keep as U+FFFD).
template <typename Keep>
std::string keepCodePoints(std::string_view text, Keep&& keep) {
  std::string out;
  out.reserve(text.size());
  forEachCodePoint(text, [&](char32_t c) {
    if (keep(c)) appendUtf8(out, c);
  });
  return out;
}

// The text without its leading and trailing code points for which strip(c) is true, as valid UTF-8.
template <typename Strip>
std::string trimCodePoints(std::string_view text, Strip&& strip) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decodeUtf8At(text, begin);
    if (!strip(step.codePoint)) break;
    begin += step.length;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const Utf8Step step = decodeUtf8At(text, pos);
    pos += step.length;
    if (!strip(step.codePoint)) end = pos;
  }
  return toValidUtf8(text.substr(begin, end - begin));
}

}  // namespace qs

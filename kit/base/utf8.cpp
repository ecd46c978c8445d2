/*
 * Decodes UTF-8 one step at a time and rests the validity check, the repair and the conversion to
 * UTF-32 on that one decoder, so they agree on what is ill-formed. A step inside the text takes
 * one to four bytes, which is why every loop over it ends.
 */
#include "kit/base/utf8.h"

namespace qs {

Utf8Step decodeUtf8At(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need = 0;
  char32_t value = 0;
  // Bounds of the second byte; every later one is 80..BF (the well-formed table of Unicode 3.9).
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    // These four limits shut out what the lead byte alone cannot: after E0 or F0 a smaller second
    // byte would be an overlong form, after ED a larger one a surrogate, after F4 a larger one a
    // value above U+10FFFF.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {replacementCharacter, 1, false};
  }

  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = pos + taken;
    if (i >= text.size()) return {replacementCharacter, taken, false};
    const unsigned char b = byte(i);
    const unsigned char lo = k == 0 ? low : 0x80;
    const unsigned char hi = k == 0 ? high : 0xBF;
    // The offending byte is not counted, so the next step starts on it: E2 82 41 gives U+FFFD with
    // length 2, then the letter A.
    if (b < lo || b > hi) return {replacementCharacter, taken, false};
    // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
    ++taken;
  }
  return {value, taken, true};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decodeUtf8At(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string toValidUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  // Only a starting size: one bad byte can grow into the three bytes of U+FFFD.
  out.reserve(text.size() + 8);
  forEachCodePoint(text, [&](char32_t c) { appendUtf8(out, c); });
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string codePoints(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so this is enough for the whole walk.
  out.reserve(text.size());
  forEachCodePoint(text, [&](char32_t c) { out.push_back(c); });
  return out;
}

}  // namespace qs

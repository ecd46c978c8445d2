/*
 * Converts bytes to hexadecimal text and back, one character per nibble.
 */
#include "kit/base/hex.h"

namespace qs {
namespace {

constexpr char lowerDigits[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hexDigits(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(lowerDigits[b >> 4]);
    out.push_back(lowerDigits[b & 0x0F]);
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
  // An even length guarantees that text[i + 1] exists in the loop below.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    // Tested before the shift, as -1 marks a character that is no digit.
    if (high < 0 || low < 0) return std::nullopt;
    // 'a' and '7' give 10 and 7, so the byte is 0xA7.
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return out;
}

}  // namespace qs

/*
 * Converts between bytes and Base64 text in groups of three bytes and four characters, passing
 * each full group through a 24-bit number. Both directions rest on the one alphabet, from which
 * the reverse table is built at compile time. Decoding gives up at the first bad character and
 * returns no partial bytes.
 */
#include "kit/base/base64.h"

#include <array>

namespace qs {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  // Zero would read as 'A', so characters outside the alphabet get -1. That includes '=', which
  // makes stray padding fail the sign checks in base64Decode.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr std::array<std::int8_t, 256> decodeTable = makeDecodeTable();

// Without the cast, a character above 127 would be a negative index where char is signed.
int sextet(char c) { return decodeTable[static_cast<unsigned char>(c)]; }

}  // namespace

std::string base64Encode(ByteView bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The bytes 77, 97, 110 split into 19, 22, 5, 46, which is "TWFu".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left == 1) {
    // Eight bits fill one character and a quarter of... the second takes the remaining two bits
    // and four zero bits: 77 gives "TQ==".
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (left == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Padding is accepted in the final group only; earlier, '=' falls through to sextet() and is
    // refused.
    const bool last = i + 4 == text.size();
    const int a = sextet(text[i]);
    const int b = sextet(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    if (last && text[i + 2] == '=') {
      // One byte: the fourth character must pad too, and b's low four bits are unused.
      if (text[i + 3] != '=' || (b & 0x0F) != 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
      break;
    }
    const int c = sextet(text[i + 2]);
    if (c < 0) return std::nullopt;
    if (last && text[i + 3] == '=') {
      // Two bytes: c's low two bits are unused.
      if ((c & 0x03) != 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
      // For "TWE=", b is 22 and c is 4: (6 << 4) | 1 = 97.
      out.push_back(static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2)));
      break;
    }
    const int d = sextet(text[i + 3]);
    if (d < 0) return std::nullopt;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) |
                            std::uint32_t(d);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace qs

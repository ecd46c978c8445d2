/*
 * Decides whether a text is an IPv4 address worth using: dottedPieces() splits it, decimalOctet()
 * reads one piece, dottedQuad() asks for exactly four, and isUsable() rules out some ranges.
 */
#include "kit/wire/known_hosts.h"

namespace qs::KnownHosts {

std::vector<std::string_view> dottedPieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t dot = text.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? text.size() : dot;
    // Empty pieces are dropped, so "1..2." gives "1" and "2".
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces;
}

std::optional<std::uint8_t> decimalOctet(std::string_view piece) {
  bool negative = false;
  // One leading sign is accepted: "+7" is 7 and "-0" is 0, while "-1" is refused below.
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long run of digits cannot overflow.
    if (value > 255) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<std::array<std::uint8_t, 4>> dottedQuad(std::string_view text) {
  const auto pieces = dottedPieces(text);
  if (pieces.size() != 4) return std::nullopt;
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto number = decimalOctet(pieces[i]);
    if (!number) return std::nullopt;
    out[i] = *number;
  }
  return out;
}

bool isUsable(std::string_view text) {
  const auto quad = dottedQuad(text);
  if (!quad) return false;
  const std::uint8_t first = (*quad)[0];
  // Rules out 0.x, loopback (127.x), and multicast and reserved space from 224 up; the next line
  // adds link-local 169.254.x.x.
  if (first == 0 || first == 127 || first >= 224) return false;
  return !(first == 169 && (*quad)[1] == 254);
}

}  // namespace qs::KnownHosts

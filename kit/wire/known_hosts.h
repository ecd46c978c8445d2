#pragma once
// The test of what counts as a usable IPv4 address: the host sends only such addresses to a device,
// and a device remembers only such addresses of a host.
//
// The text is read piece by piece in decimal, never with inet_aton or inet_pton: "010" is ten (not
// octal eight), "+5" and "-0" read, empty pieces are left out ("1..2.3.4" is 1.2.3.4), and exactly
// four pieces must remain. Pure functions; any thread; any bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qs::KnownHosts {

// The text split at "." with the empty pieces left out.
std::vector<std::string_view> dottedPieces(std::string_view text);

// One piece read as an unsigned 8-bit decimal number: ASCII digits with any leading zeros, after an
// optional "+" (or a "-" when every digit is 0). Absent for anything else, also for 256 and above.
std::optional<std::uint8_t> decimalOctet(std::string_view piece);

// The four numbers when the text has exactly four pieces and each reads.
std::optional<std::array<std::uint8_t, 4>> dottedQuad(std::string_view text);

// A dotted quad whose first number is not 0, 127 or 224..255 and that is not in 169.254/16.
// Private ranges are usable.
bool isUsable(std::string_view text);

}  // namespace qs::KnownHosts

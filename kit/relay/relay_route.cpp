/*
 * Builds the accept line, adds and strips the token header of relayed datagrams, and derives the
 * address text and bandwidth budget a session uses.
 */
#include "kit/relay/relay_route.h"

#include <algorithm>
#include <cmath>

#include "kit/base/hex.h"
#include "kit/relay/relay_line.h"

namespace qs::Relay {

Bytes acceptMessage(const Token& token) {
  return line(Json{{"role", "accept"}, {"token", hexDigits(token)}});
}

Bytes wrapDatagram(ByteView sealed, const Route& route, std::uint8_t kind) {
  Bytes out;
  out.reserve(sealed.size() + datagramHeaderLength);
  out.insert(out.end(), route.token.begin(), route.token.end());
  out.push_back(kind);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::optional<Bytes> unwrapDatagram(ByteView received, const Route& route) {
  // The 17 header bytes plus one of payload make 18; this also keeps the token comparison within
  // the input.
  if (received.size() < datagramHeaderLength + 1) return std::nullopt;
  if (!std::equal(route.token.begin(), route.token.end(), received.begin())) return std::nullopt;
  return Bytes(received.begin() + datagramHeaderLength, received.end());
}

std::string remoteAddress(const asio::ip::tcp::endpoint& endpoint) {
  std::string text = endpoint.address().to_string();
  if (const auto zone = text.find('%'); zone != std::string::npos) text.erase(zone);
  return text;
}

double budgetMbit(double limit) {
  // A limit of 12.34 gives 74.04, floored to 74, hence 7.4.
  const double scaled = limit * 0.6 * 10;
  const double budget = std::floor(scaled) / 10;
  // NaN needs its own test, because std::max with NaN first would return NaN.
  return std::isnan(budget) ? 1.0 : std::max(budget, 1.0);
}

}  // namespace qs::Relay

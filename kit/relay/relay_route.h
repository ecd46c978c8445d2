#pragma once
// How a relayed session is reached, and the framing of its datagrams. A relay names each waiting
// session by a 16-byte token: the host answers the relay's greeting on the session connection with
// an accept line carrying it, and every datagram to and from the relay starts with it.
//
// Relayed datagram: token (16 bytes), a kind byte (written as 0, not checked on receipt), then one
// sealed datagram of at least one byte. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "kit/base/bytes.h"
#include "kit/relay/relay.h"

namespace qs::Relay {

using Token = std::array<std::uint8_t, 16>;

enum class Role : std::uint8_t { host = 0, client = 1 };

struct Route {
  std::string server;  // the relay's host as the server entry names it
  Token token{};
  std::uint16_t udpPort = defaultUDPPort;
  std::optional<std::string> udpHost;  // the host's registration client leaves it empty
  std::optional<double> maxMbit;       // likewise; the host does not use it

  const std::string& datagramHost() const { return udpHost ? *udpHost : server; }
  friend bool operator==(const Route&, const Route&) = default;
};

// {"role":"accept","token":"<32 lowercase hexadecimal digits>"} and a line feed.
Bytes acceptMessage(const Token& token);

Bytes wrapDatagram(ByteView sealed, const Route& route, std::uint8_t kind = 0);
// The sealed datagram; absent for fewer than 18 bytes or another session's token.
std::optional<Bytes> unwrapDatagram(ByteView received, const Route& route);

// The numeric address of an IP endpoint, without the "%zone" Asio appends to scoped IPv6 addresses.
std::string remoteAddress(const asio::ip::tcp::endpoint& endpoint);

// 60 % of a limit in Mbit/s, rounded down to one decimal place, at least 1.0.
double budgetMbit(double limit);

}  // namespace qs::Relay

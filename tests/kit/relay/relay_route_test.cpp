/*
 * Checks the parts of the relay protocol that need no network: the JSON accept line, the wrapping
 * of datagrams, the choice of datagram host, the bandwidth budget and the text of a peer's
 * address. The first three groups start from one route whose token bytes count from 0 to 15, so
 * expected hex and offsets can be read off directly. A wrapped datagram is unwrapped with the same
 * route, which ties both directions to one layout.
 */
#include "kit/relay/relay_route.h"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

Relay::Route routeCountingUp() {
  Relay::Route route;
  route.server = "relay.example.com";
  for (std::uint8_t i = 0; i < 16; ++i) route.token[i] = i;
  return route;
}

TEST(RelayRoute, AcceptLineCarriesTheTokenInLowerCaseHex) {
  const Bytes line = Relay::acceptMessage(routeCountingUp().token);
  EXPECT_EQ(std::string(line.begin(), line.end()), "{\"role\":\"accept\",\"token\":\"000102030405060708090a0b0c0d0e0f\"}\n");
}

TEST(RelayRoute, WrapsAndUnwrapsDatagrams) {
  const auto route = routeCountingUp();
  const Bytes sealed = {0xAA, 0xBB};
  const Bytes wrapped = Relay::wrapDatagram(sealed, route);
  // 19 is 16 token bytes, one kind byte at index 16 and the 2 sealed bytes.
  ASSERT_EQ(wrapped.size(), 19u);
  EXPECT_EQ(wrapped[16], 0);
  EXPECT_EQ(Relay::unwrapDatagram(wrapped, route), sealed);

  // Unwrapping accepts a kind byte other than the 0 that wrapping writes.
  Bytes kindFive = wrapped;
  kindFive[16] = 5;
  EXPECT_EQ(Relay::unwrapDatagram(kindFive, route), sealed);
  // 17 bytes are a header with nothing behind it and give no datagram; 18 bytes carry one payload
  // byte, 0xAA.
  EXPECT_FALSE(Relay::unwrapDatagram(ByteView(wrapped).first(17), route));
  EXPECT_EQ(Relay::unwrapDatagram(ByteView(wrapped).first(18), route), Bytes{0xAA});
  Bytes foreign = wrapped;
  foreign[3] ^= 1;
  EXPECT_FALSE(Relay::unwrapDatagram(foreign, route));
  EXPECT_FALSE(Relay::unwrapDatagram({}, route));
}

TEST(RelayRoute, DatagramHostFallsBackToTheServer) {
  auto route = routeCountingUp();
  EXPECT_EQ(route.datagramHost(), "relay.example.com");
  route.udpHost = "udp.example.com";
  EXPECT_EQ(route.datagramHost(), "udp.example.com");
}

TEST(RelayRoute, Budget) {
  // The pairs fit 60 percent of the limit, kept to one decimal and at least 1: 2.55 gives 1.53 and
  // so 1.5, while 1.2 gives 0.72 and is raised to 1.
  const std::pair<double, double> cases[] = {{10, 6.0}, {1.2, 1.0}, {2.55, 1.5}, {0, 1.0}, {100, 60.0}};
  for (const auto& [limit, budget] : cases) EXPECT_DOUBLE_EQ(Relay::budgetMbit(limit), budget) << limit;
}

TEST(RelayRoute, RemoteAddressIsNumericWithoutZone) {
  auto v6 = asio::ip::make_address_v6("fe80::1");
  // With a scope the address would print with a "%" suffix; the expected text has none.
  v6.scope_id(1);
  EXPECT_EQ(Relay::remoteAddress(asio::ip::tcp::endpoint(v6, 1)), "fe80::1");
  EXPECT_EQ(Relay::remoteAddress(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1)), "127.0.0.1");
}

}  // namespace
}  // namespace qs

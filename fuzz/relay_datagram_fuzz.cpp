// Relayed datagrams on arbitrary bytes: unwrapping never fails unsafely, yields at least one byte,
// and what it yields wraps back to the same datagram apart from the unchecked kind byte.

#include <cstddef>
#include <cstdint>
#include <algorithm>

#include "kit/relay/relay_route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qs::Relay::Route route;
  route.server = "relay.example";
  // The first 16 bytes of the input often are the token, so matching datagrams are reached.
  for (std::size_t i = 0; i < route.token.size(); ++i) route.token[i] = static_cast<std::uint8_t>(i < size ? data[i] : 0);
  const qs::ByteView received(data, size);
  if (auto sealed = qs::Relay::unwrapDatagram(received, route)) {
    if (sealed->empty()) __builtin_trap();
    const qs::Bytes again = qs::Relay::wrapDatagram(*sealed, route, data[16]);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  }
  return 0;
}

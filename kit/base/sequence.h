#pragma once
// Frame ids and datagram sequence numbers are 32-bit counters that wrap; they are compared in a
// window of half the number space.

#include <cstdint>

namespace qs {

// True when a is newer than b: (a - b) mod 2^32 lies in 1 ... 2,147,483,646.
constexpr bool isNewer(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t diff = a - b;
  return diff >= 1u && diff <= 2'147'483'646u;
}

}  // namespace qs

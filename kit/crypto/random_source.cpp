/*
 * Fills buffers from RAND_bytes, and allocates the buffer too for callers of randomBytes().
 */
#include "kit/crypto/random_source.h"

#include <openssl/rand.h>

#include <climits>

namespace qs {

bool SystemRandom::fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its count as an int, so a request of INT_MAX + 5 bytes becomes two calls,
    // for INT_MAX and 5.
    const std::size_t chunk = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) return false;
    out = out.subspan(chunk);
  }
  return true;
}

SystemRandom& SystemRandom::shared() {
  static SystemRandom instance;
  return instance;
}

std::optional<Bytes> randomBytes(RandomSource& source, std::size_t count) {
  Bytes out(count);
  if (!source.fill(out)) return std::nullopt;
  return out;
}

}  // namespace qs

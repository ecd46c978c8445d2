#pragma once
// Where keys, seeds and nonces come from. Production code draws from SystemRandom (the OpenSSL
// CSPRNG); tests hand a ScriptedRandom to the same functions to make key generation, nonces and
// ML-KEM seeds reproducible.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kit/base/bytes.h"

namespace qs {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out`, or returns false (the contents of `out` are then unspecified).
  [[nodiscard]] virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// RAND_bytes. Safe to use from any thread.
class SystemRandom final : public RandomSource {
 public:
  [[nodiscard]] bool fill(std::span<std::uint8_t> out) override;
  // The one instance that defaults of the crypto layer use.
  static SystemRandom& shared();
};

// `count` bytes from `source`, or absent when it fails.
std::optional<Bytes> randomBytes(RandomSource& source, std::size_t count);

}  // namespace qs

#pragma once
// ML-KEM-1024, the key-encapsulation mechanism of FIPS 203 (final), at its highest parameter set.
//
// Constant time: nothing branches on, indexes a table by, or divides by a secret value. Secret
// intermediates (σ, s, e, r, m, K, the re-encryption) are wiped before their memory is released.
// The hashes and XOFs are libcrypto's (SHA3-256, SHA3-512, SHAKE-128, SHAKE-256).
//
// A MlKem1024 holds no key and does not change; one instance may be used from any thread as long as
// its XOF may be.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "kit/base/bytes.h"
#include "kit/crypto/random_source.h"
#include "kit/crypto/secret_bytes.h"

namespace qs {

class MlKem1024 {
 public:
  static constexpr std::size_t encapsulationKeySize = 1568;
  static constexpr std::size_t decapsulationKeySize = 3168;
  static constexpr std::size_t ciphertextSize = 1568;
  static constexpr std::size_t sharedSecretSize = 32;
  static constexpr std::size_t seedSize = 64;  // d ‖ z
  static constexpr std::size_t messageSize = 32;

  // The XOF that expands ρ into the matrix (SHAKE-128 unless a test injects another): the first
  // `length` bytes of its output for `input`, or fewer. The sampler asks again with a longer length
  // when it needs more, and relies on each answer starting with the previous one. Absent = failure.
  using Xof = std::function<std::optional<Bytes>(ByteView input, std::size_t length)>;

  struct KeyPair {
    Bytes encapsulationKey;          // 1568 bytes, public
    SecretBytes decapsulationKey;    // 3168 bytes: dk_PKE ‖ ek ‖ H(ek) ‖ z
  };
  struct Encapsulation {
    Bytes ciphertext;          // 1568 bytes
    SecretBytes sharedSecret;  // 32 bytes
  };

  MlKem1024();
  explicit MlKem1024(Xof xof);

  // Key generation from d and then z, 32 bytes each, drawn from `random`.
  std::optional<KeyPair> generate(RandomSource& random = SystemRandom::shared()) const;
  // Key generation from the 64-byte seed d ‖ z; absent for any other length.
  std::optional<KeyPair> generateFromSeed(ByteView seed) const;

  // Encapsulation to `encapsulationKey` with a 32-byte message m drawn from `random`. Absent when the
  // key fails its checks (length, every coefficient below q) or a primitive fails.
  std::optional<Encapsulation> encapsulate(ByteView encapsulationKey,
                                           RandomSource& random = SystemRandom::shared()) const;
  // The same with a given message m (32 bytes), for known-answer tests.
  std::optional<Encapsulation> encapsulateWithMessage(ByteView encapsulationKey, ByteView message) const;

  // The 32-byte shared secret. Absent when the ciphertext is not 1568 bytes or the decapsulation key
  // fails its checks (length, the hash of its embedded encapsulation key). A ciphertext that does not
  // re-encrypt to itself is not an error: it yields the implicit-rejection secret J(z ‖ c).
  std::optional<SecretBytes> decapsulate(ByteView decapsulationKey, ByteView ciphertext) const;

  // The input checks on their own.
  static bool encapsulationKeyValid(ByteView encapsulationKey);
  // Absent only when libcrypto fails to hash.
  static std::optional<bool> decapsulationKeyValid(ByteView decapsulationKey);

 private:
  Xof xof_;
};

}  // namespace qs

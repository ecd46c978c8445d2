#pragma once
// The ML-KEM-1024 encapsulation that the hardened suite adds to X25519. The device makes a key pair
// per connection and sends the public key; the host encapsulates to it and sends the ciphertext
// back; both hand the 32-byte shared secret to the key schedule, which appends it to the X25519
// secret.
//
// Every operation first asks CipherSuite::hardenedAvailable() (unsupportedSuite when it says no);
// wrong sizes and anything ML-KEM refuses are `malformed`. Nothing is kept after a failure.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "kit/base/bytes.h"
#include "kit/crypto/random_source.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/channel/handshake_error.h"

namespace qs {

namespace HybridKEM {

inline constexpr std::size_t publicKeySize = 1568;
inline constexpr std::size_t ciphertextSize = 1568;
inline constexpr std::size_t sharedSecretSize = 32;
// The private key's seed form: d followed by z.
inline constexpr std::size_t seedSize = 64;

// Made once per client handshake and shared, never copied: the private key is reachable only
// through the decapsulator and is never written out. Immutable, usable from any thread.
class PrivateKey final {
 public:
  // Turns a ciphertext of the right size into the shared secret; absent when ML-KEM refuses it.
  using Decapsulator = std::function<std::optional<SecretBytes>(ByteView ciphertext)>;

  // A new key pair, from `random` (d then z), or re-made from a 64-byte seed when one is given.
  // unsupportedSuite where the hardened suite cannot run (tested before anything else); a seed of
  // the wrong size is malformed; a failing random source is passed on.
  static HandshakeResult<std::shared_ptr<const PrivateKey>> generate(
      RandomSource& random = SystemRandom::shared(), std::optional<ByteView> seed = std::nullopt);

  // For keys built elsewhere (tests use it for a decapsulator that fails).
  PrivateKey(Bytes publicKey, Decapsulator decapsulator)
      : publicKey_(std::move(publicKey)), decapsulator_(std::move(decapsulator)) {}

  // The raw encapsulation key, 1568 bytes: what the device sends as ClientHello::kemKey.
  const Bytes& publicKey() const { return publicKey_; }

  // The 32-byte shared secret of a ciphertext received in HostHello::kemCiphertext. A ciphertext of
  // any size but 1568 bytes is malformed without reaching the decapsulator; any failure of the
  // decapsulator is malformed too.
  HandshakeResult<SecretBytes> decapsulate(ByteView ciphertext) const;

 private:
  Bytes publicKey_;
  Decapsulator decapsulator_;
};

struct Encapsulation {
  Bytes ciphertext;           // 1568 bytes, sent back as HostHello::kemCiphertext
  SecretBytes sharedSecret;   // 32 bytes
};

// Encapsulates to the raw public key received in ClientHello::kemKey, drawing m from `random`.
// Checks in this order: unsupportedSuite where the hardened suite cannot run; a key that is not
// 1568 bytes is malformed; a key ML-KEM refuses (its modulus check) or a failed encapsulation is
// malformed.
HandshakeResult<Encapsulation> encapsulate(ByteView publicKey, RandomSource& random = SystemRandom::shared());

}  // namespace HybridKEM

}  // namespace qs

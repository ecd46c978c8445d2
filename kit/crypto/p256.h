#pragma once
// P-256 (secp256r1) ECDH. Public keys travel in the X9.63 uncompressed form: 0x04, then the 32-byte
// big-endian x and y coordinates. Keys are move-only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kit/base/bytes.h"
#include "kit/crypto/openssl_handles.h"
#include "kit/crypto/random_source.h"
#include "kit/crypto/secret_bytes.h"

namespace qs {

class P256PublicKey {
 public:
  static constexpr std::size_t x963Size = 65;
  using X963 = std::array<std::uint8_t, x963Size>;

  // Absent unless `x963` is 65 bytes starting with 0x04 and names a point on the curve (the point at
  // infinity and other encodings are refused).
  static std::optional<P256PublicKey> fromX963(ByteView x963);

  P256PublicKey(P256PublicKey&&) noexcept = default;
  P256PublicKey& operator=(P256PublicKey&&) noexcept = default;

  const X963& x963() const { return x963_; }

 private:
  friend class P256PrivateKey;
  P256PublicKey(ossl::PkeyPtr key, const X963& x963);

  ossl::PkeyPtr key_;
  X963 x963_;
};

class P256PrivateKey {
 public:
  static constexpr std::size_t scalarSize = 32;
  static constexpr std::size_t sharedSecretSize = 32;

  // A new key from 32-byte big-endian scalars drawn from `random`; a draw outside 1 … n−1 is
  // discarded and drawn again (at most 64 times before giving up).
  static std::optional<P256PrivateKey> generate(RandomSource& random = SystemRandom::shared());
  // The key of a 32-byte big-endian scalar; absent unless it lies in 1 … n−1.
  static std::optional<P256PrivateKey> fromRaw(ByteView scalar);

  P256PrivateKey(P256PrivateKey&&) noexcept = default;
  P256PrivateKey& operator=(P256PrivateKey&&) noexcept = default;

  const P256PublicKey& publicKey() const { return publicKey_; }
  // The 32-byte big-endian scalar.
  std::optional<SecretBytes> rawRepresentation() const;

  // The 32-byte x coordinate of the shared point; absent only when libcrypto fails.
  std::optional<SecretBytes> sharedSecret(const P256PublicKey& peer) const;

 private:
  P256PrivateKey(ossl::PkeyPtr key, P256PublicKey publicKey);

  ossl::PkeyPtr key_;
  P256PublicKey publicKey_;
};

}  // namespace qs

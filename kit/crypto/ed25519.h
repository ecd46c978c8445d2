#pragma once
// Ed25519 signatures (RFC 8032, pure form). Keys are move-only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kit/base/bytes.h"
#include "kit/crypto/openssl_handles.h"
#include "kit/crypto/random_source.h"
#include "kit/crypto/secret_bytes.h"

namespace qs {

class Ed25519PublicKey {
 public:
  static constexpr std::size_t keySize = 32;
  static constexpr std::size_t signatureSize = 64;
  using Raw = std::array<std::uint8_t, keySize>;

  // Absent unless `raw` is 32 bytes. Whether the bytes encode a curve point is judged by verify().
  static std::optional<Ed25519PublicKey> fromRaw(ByteView raw);

  Ed25519PublicKey(Ed25519PublicKey&&) noexcept = default;
  Ed25519PublicKey& operator=(Ed25519PublicKey&&) noexcept = default;

  const Raw& raw() const { return raw_; }

  // True only for a valid signature of `message` by this key; false for anything else, including a
  // signature of the wrong length, a non-canonical one or a key that is no curve point.
  bool verify(ByteView message, ByteView signature) const;

 private:
  Ed25519PublicKey(ossl::PkeyPtr key, const Raw& raw);

  ossl::PkeyPtr key_;
  Raw raw_;
};

class Ed25519PrivateKey {
 public:
  static constexpr std::size_t seedSize = 32;
  using Signature = std::array<std::uint8_t, Ed25519PublicKey::signatureSize>;

  // A new key from a 32-byte seed drawn from `random`.
  static std::optional<Ed25519PrivateKey> generate(RandomSource& random = SystemRandom::shared());
  // The key of a 32-byte seed (RFC 8032's private key); absent for any other length.
  static std::optional<Ed25519PrivateKey> fromSeed(ByteView seed);

  Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept = default;
  Ed25519PrivateKey& operator=(Ed25519PrivateKey&&) noexcept = default;

  const Ed25519PublicKey::Raw& publicKey() const { return publicKey_; }
  std::optional<SecretBytes> seed() const;

  // The deterministic signature of `message`; absent only when libcrypto fails.
  std::optional<Signature> sign(ByteView message) const;

 private:
  Ed25519PrivateKey(ossl::PkeyPtr key, const Ed25519PublicKey::Raw& publicKey);

  ossl::PkeyPtr key_;
  Ed25519PublicKey::Raw publicKey_;
};

}  // namespace qs

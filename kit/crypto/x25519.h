#pragma once
// X25519 key agreement (RFC 7748). Keys are move-only; the private key lives inside libcrypto,
// which wipes it when the key is freed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kit/base/bytes.h"
#include "kit/crypto/openssl_handles.h"
#include "kit/crypto/random_source.h"
#include "kit/crypto/secret_bytes.h"

namespace qs {

class X25519PrivateKey {
 public:
  static constexpr std::size_t keySize = 32;
  using PublicKey = std::array<std::uint8_t, keySize>;

  // A new key from 32 bytes of `random`; absent when the source or libcrypto fails.
  static std::optional<X25519PrivateKey> generate(RandomSource& random = SystemRandom::shared());
  // The key whose raw private bytes are `raw`; absent unless `raw` is 32 bytes.
  static std::optional<X25519PrivateKey> fromRaw(ByteView raw);

  X25519PrivateKey(X25519PrivateKey&&) noexcept = default;
  X25519PrivateKey& operator=(X25519PrivateKey&&) noexcept = default;

  const PublicKey& publicKey() const { return publicKey_; }
  std::optional<SecretBytes> rawRepresentation() const;

  // The 32-byte shared secret with the peer's raw public key. Absent when the peer key is not 32
  // bytes, when the result is all zeros (a low-order peer key, RFC 7748 section 6.1), or when
  // libcrypto fails.
  std::optional<SecretBytes> sharedSecret(ByteView peerPublicKey) const;

 private:
  X25519PrivateKey(ossl::PkeyPtr key, const PublicKey& publicKey);

  ossl::PkeyPtr key_;
  PublicKey publicKey_;
};

}  // namespace qs

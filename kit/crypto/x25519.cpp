/*
 * Wraps raw X25519 keys in libcrypto objects and agrees on shared secrets. generate() passes
 * random bytes to fromRaw(), which derives the public key once and stores it, so publicKey()
 * cannot fail. sharedSecret() builds a temporary key object for the peer on each call.
 */
#include "kit/crypto/x25519.h"

#include <openssl/evp.h>

#include "kit/crypto/hmac.h"

namespace qs {

X25519PrivateKey::X25519PrivateKey(ossl::PkeyPtr key, const PublicKey& publicKey)
    : key_(std::move(key)), publicKey_(publicKey) {}

std::optional<X25519PrivateKey> X25519PrivateKey::generate(RandomSource& random) {
  SecretBytes raw(keySize);
  if (!random.fill(raw.span())) return std::nullopt;
  // No draw has to be repeated: X25519 clamps the scalar when it is used, so every 32-byte string
  // is a valid private key.
  return fromRaw(raw);
}

std::optional<X25519PrivateKey> X25519PrivateKey::fromRaw(ByteView raw) {
  if (raw.size() != keySize) return std::nullopt;
  ossl::PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  if (!key) return std::nullopt;
  PublicKey publicKey{};
  std::size_t length = publicKey.size();
  // `length` goes in as the buffer's capacity and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 || length != keySize) {
    return std::nullopt;
  }
  return X25519PrivateKey(std::move(key), publicKey);
}

std::optional<SecretBytes> X25519PrivateKey::rawRepresentation() const {
  SecretBytes raw(keySize);
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), raw.data(), &length) != 1 || length != keySize) return std::nullopt;
  return raw;
}

std::optional<SecretBytes> X25519PrivateKey::sharedSecret(ByteView peerPublicKey) const {
  if (peerPublicKey.size() != keySize) return std::nullopt;
  // Accepts 32 bytes whatever their value, so a low-order peer shows only in the derived result. A
  // key of 32 zero bytes, for example, leads to an all-zero secret with every private key.
  ossl::PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
  if (!peer) return std::nullopt;
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  SecretBytes shared(keySize);
  std::size_t length = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != keySize) return std::nullopt;
  // Checked here so that refusing a low-order peer does not rest on what a libcrypto version does.
  static const std::array<std::uint8_t, keySize> zeros{};
  if (constantTimeEqual(shared, zeros)) return std::nullopt;
  return shared;
}

}  // namespace qs

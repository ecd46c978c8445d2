/*
 * Creates Ed25519 keys, signs and verifies through libcrypto. Each key object holds a libcrypto
 * handle next to a plain copy of the public key bytes, so reading those needs no library call.
 * Private keys all come from a seed, whether given or drawn at random, and derive their public
 * half from it. Signing and verifying use a new context per call and leave the key object
 * unchanged.
 */
#include "kit/crypto/ed25519.h"

#include <openssl/evp.h>

namespace qs {
namespace {

// Ed25519 hashes the message itself, so the one-shot EVP_DigestSign/Verify form is the only one.
ossl::MdCtxPtr digestContext() { return ossl::MdCtxPtr(EVP_MD_CTX_new()); }

// libcrypto's one-shot calls take a non-null pointer even for an empty message.
const unsigned char* nonNull(ByteView bytes) {
  // Only the address matters: the length passed with it is still 0, so the byte is not read as
  // part of the message.
  static const unsigned char empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

}  // namespace

Ed25519PublicKey::Ed25519PublicKey(ossl::PkeyPtr key, const Raw& raw) : key_(std::move(key)), raw_(raw) {}

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromRaw(ByteView raw) {
  // The exact length is also what keeps the copy into the fixed array below within bounds.
  if (raw.size() != keySize) return std::nullopt;
  ossl::PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!key) return std::nullopt;
  Raw copy{};
  std::copy(raw.begin(), raw.end(), copy.begin());
  return Ed25519PublicKey(std::move(key), copy);
}

bool Ed25519PublicKey::verify(ByteView message, ByteView signature) const {
  if (signature.size() != signatureSize) return false;
  auto ctx = digestContext();
  // The digest name stays null because Ed25519 brings its own hash; naming one makes the setup
  // fail.
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) != 1) {
    return false;
  }
  // Compared with 1 rather than tested for non-zero, since libcrypto may report an error as a
  // negative value.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), nonNull(message), message.size()) == 1;
}

Ed25519PrivateKey::Ed25519PrivateKey(ossl::PkeyPtr key, const Ed25519PublicKey::Raw& publicKey)
    : key_(std::move(key)), publicKey_(publicKey) {}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::generate(RandomSource& random) {
  SecretBytes seed(seedSize);
  // If the random source fails no key is made, so a partly filled seed is never used.
  if (!random.fill(seed.span())) return std::nullopt;
  return fromSeed(seed);
}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::fromSeed(ByteView seed) {
  if (seed.size() != seedSize) return std::nullopt;
  ossl::PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::nullopt;
  Ed25519PublicKey::Raw publicKey{};
  // On input `length` is the room in the buffer, on return the bytes written. Both must be 32
  // here, so a short result is not taken for a key.
  std::size_t length = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 || length != publicKey.size()) {
    return std::nullopt;
  }
  return Ed25519PrivateKey(std::move(key), publicKey);
}

// For Ed25519 the raw private key is the seed itself, so passing the result to fromSeed() gives
// the same key again. The caller then holds the secret.
std::optional<SecretBytes> Ed25519PrivateKey::seed() const {
  SecretBytes raw(seedSize);
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), raw.data(), &length) != 1 || length != seedSize) return std::nullopt;
  return raw;
}

std::optional<Ed25519PrivateKey::Signature> Ed25519PrivateKey::sign(ByteView message) const {
  auto ctx = digestContext();
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) != 1) {
    return std::nullopt;
  }
  Signature signature{};
  // Again room on input and size on return: anything but 64 bytes counts as failure.
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, nonNull(message), message.size()) != 1 ||
      length != signature.size()) {
    return std::nullopt;
  }
  return signature;
}

}  // namespace qs

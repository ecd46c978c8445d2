/*
 * Makes signing identities from random or given raw bytes and adapts the key's results to owned
 * byte buffers. Both factories test the key before sharing it, so the identity they return holds
 * one and the other methods dereference it without a test.
 */
#include "kit/channel/device_identity.h"

#include "kit/channel/handshake.h"

namespace qs {

std::optional<DeviceIdentity> DeviceIdentity::fresh(RandomSource& random) {
  auto key = Ed25519PrivateKey::generate(random);
  if (!key) return std::nullopt;
  return DeviceIdentity(std::make_shared<const Ed25519PrivateKey>(std::move(*key)));
}

std::optional<DeviceIdentity> DeviceIdentity::fromRawBytes(ByteView raw) {
  auto key = Ed25519PrivateKey::fromSeed(raw);
  if (!key) return std::nullopt;
  return DeviceIdentity(std::make_shared<const Ed25519PrivateKey>(std::move(*key)));
}

std::optional<SecretBytes> DeviceIdentity::rawBytes() const { return signingKey_->seed(); }

Bytes DeviceIdentity::publicKey() const {
  const auto& raw = signingKey_->publicKey();
  return Bytes(raw.begin(), raw.end());
}

std::optional<Bytes> DeviceIdentity::sign(ByteView message) const {
  const auto signature = signingKey_->sign(message);
  if (!signature) return std::nullopt;
  return Bytes(signature->begin(), signature->end());
}

// An empty string means the digest failed, since Handshake::fingerprint reports failure that way.
std::string DeviceIdentity::fingerprint(ByteView publicKey) { return Handshake::fingerprint(publicKey); }

}  // namespace qs

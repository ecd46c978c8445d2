#pragma once
// A long-term signing identity: one Ed25519 private key. The host proves itself with its own, a
// device with its. A plain value: copies share the same immutable key, so copying is cheap and any
// thread may sign with it.

#include <memory>
#include <optional>
#include <string>

#include "kit/base/bytes.h"
#include "kit/crypto/ed25519.h"
#include "kit/crypto/random_source.h"
#include "kit/crypto/secret_bytes.h"

namespace qs {

class DeviceIdentity {
 public:
  static constexpr std::size_t rawSize = Ed25519PrivateKey::seedSize;

  // A new identity from 32 bytes of `random`; absent only when the source or libcrypto fails.
  static std::optional<DeviceIdentity> fresh(RandomSource& random = SystemRandom::shared());
  // The identity whose private key has these 32 raw bytes; absent for any other length.
  static std::optional<DeviceIdentity> fromRawBytes(ByteView raw);

  // The 32 raw bytes of the private key; absent only when libcrypto fails.
  std::optional<SecretBytes> rawBytes() const;
  // The 32 raw bytes of the public key.
  Bytes publicKey() const;
  // The 64-byte signature of `message`; absent only when libcrypto fails.
  std::optional<Bytes> sign(ByteView message) const;

  const Ed25519PrivateKey& signingKey() const { return *signingKey_; }

  // The short text people compare: the first four bytes of the SHA-256 of the key as upper-case
  // hexadecimal pairs joined by ":", e.g. "66:68:7A:AD".
  static std::string fingerprint(ByteView publicKey);

 private:
  explicit DeviceIdentity(std::shared_ptr<const Ed25519PrivateKey> key) : signingKey_(std::move(key)) {}

  std::shared_ptr<const Ed25519PrivateKey> signingKey_;
};

}  // namespace qs

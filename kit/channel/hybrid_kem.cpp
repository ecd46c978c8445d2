/*
 * Makes ML-KEM key pairs and carries a shared secret between two sides. generate() puts the
 * decapsulation key inside a closure held by PrivateKey; encapsulate() makes a secret and its
 * ciphertext from the public key, and decapsulate() runs the closure to recover that secret. The
 * operations go through one shared ML-KEM instance.
 */
#include "kit/channel/hybrid_kem.h"

#include "kit/crypto/ml_kem.h"
#include "kit/channel/cipher_suite.h"

namespace qs {

namespace HybridKEM {

namespace {

// The header spells these sizes as plain numbers; a mismatch with the ML-KEM class stops the build
// here.
static_assert(publicKeySize == MlKem1024::encapsulationKeySize);
static_assert(ciphertextSize == MlKem1024::ciphertextSize);
static_assert(sharedSecretSize == MlKem1024::sharedSecretSize);
static_assert(seedSize == MlKem1024::seedSize);

const MlKem1024& mlKem() {
  static const MlKem1024 instance;
  return instance;
}

}  // namespace

HandshakeResult<std::shared_ptr<const PrivateKey>> PrivateKey::generate(RandomSource& random,
                                                                         std::optional<ByteView> seed) {
  if (!CipherSuite::hardenedAvailable()) return HandshakeError::unsupportedSuite;
  if (seed && seed->size() != seedSize) return HandshakeError::malformed;
  auto pair = seed ? mlKem().generateFromSeed(*seed) : mlKem().generate(random);
  if (!pair) return CryptoFailure::keyGeneration;

  // Shared rather than copied, so the decapsulation key exists once and is wiped once.
  auto decapsulationKey = std::make_shared<const SecretBytes>(std::move(pair->decapsulationKey));
  // std::function needs a copyable target, and copying this closure copies a reference, not the
  // key.
  Decapsulator decapsulator = [decapsulationKey](ByteView ciphertext) {
    return mlKem().decapsulate(*decapsulationKey, ciphertext);
  };
  return std::make_shared<const PrivateKey>(std::move(pair->encapsulationKey), std::move(decapsulator));
}

HandshakeResult<SecretBytes> PrivateKey::decapsulate(ByteView ciphertext) const {
  if (ciphertext.size() != ciphertextSize) return HandshakeError::malformed;
  // An empty function would throw if called, so it counts as a refusal.
  auto secret = decapsulator_ ? decapsulator_(ciphertext) : std::nullopt;
  // The public constructor accepts any decapsulator, so the length of its result is tested too.
  if (!secret || secret->size() != sharedSecretSize) return HandshakeError::malformed;
  return std::move(*secret);
}

HandshakeResult<Encapsulation> encapsulate(ByteView publicKey, RandomSource& random) {
  if (!CipherSuite::hardenedAvailable()) return HandshakeError::unsupportedSuite;
  if (publicKey.size() != publicKeySize) return HandshakeError::malformed;
  auto encapsulation = mlKem().encapsulate(publicKey, random);
  if (!encapsulation) return HandshakeError::malformed;
  return Encapsulation{std::move(encapsulation->ciphertext), std::move(encapsulation->sharedSecret)};
}

}  // namespace HybridKEM

}  // namespace qs

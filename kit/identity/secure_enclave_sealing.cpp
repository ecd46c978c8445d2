/*
 * Seals a key's bytes to a P-256 public key and opens them with the matching private key, while
 * the member functions of the sealing interface refuse, as no secure element is used here. sealTo
 * makes an ephemeral key, derives an AES key from the shared secret and packs the result into a
 * blob. openWith derives the same AES key from the other side of the agreement. Both go through
 * sealingKey, so a change there makes existing blobs unopenable.
 */
#include "kit/identity/secure_enclave_sealing.h"

#include <variant>

#include "kit/crypto/aead.h"
#include "kit/crypto/hkdf.h"

namespace qs {

VaultResult<Bytes> SecureEnclaveSealing::seal(ByteView, bool) {
  return IdentityVaultError::failed(keySetupFailed);
}

VaultResult<SecretBytes> SecureEnclaveSealing::open(ByteView blob, std::string_view) {
  auto read = readBlob(blob);
  if (!read) return read.error();
  return IdentityVaultError::failed(keyNotHere);
}

// With neverAsk the owner counts as confirmed without being asked.
VaultResult<void> SecureEnclaveSealing::confirmOwner(std::string_view) {
  if (neverAsk) return VaultResult<void>::success();
  return IdentityVaultError::cancelled();
}

std::optional<SecretBytes> SecureEnclaveSealing::sealingKey(ByteView sharedSecret, ByteView ephemeralPublic,
                                                            ByteView elementPublic) {
  // Both public keys enter the derivation, ephemeral first; swapping them or passing another
  // encoding yields a different key.
  Bytes info(derivationLabel.begin(), derivationLabel.end());
  info.insert(info.end(), ephemeralPublic.begin(), ephemeralPublic.end());
  info.insert(info.end(), elementPublic.begin(), elementPublic.end());
  return hkdfSha256(sharedSecret, {}, info, Aead::keySize);
}

std::optional<SecureEnclaveSealing::SealedBox> SecureEnclaveSealing::sealedBox(ByteView combined) {
  // A box of exactly 28 bytes passes and holds an empty plaintext; a 32-byte key makes a box of 12
  // + 32 + 16 = 60.
  if (combined.size() < minimumBoxSize) return std::nullopt;
  return SealedBox{combined.first(Aead::nonceSize), combined.subspan(Aead::nonceSize)};
}

VaultResult<SealedBlob> SecureEnclaveSealing::readBlob(ByteView blob) {
  auto read = SealedBlob::read(blob);
  if (auto* error = std::get_if<SealedBlob::ReadError>(&read)) {
    return IdentityVaultError::failed(*error == SealedBlob::ReadError::unknownForm ? unknownForm : damaged);
  }
  return std::get<SealedBlob>(std::move(read));
}

VaultResult<Bytes> SecureEnclaveSealing::sealTo(const P256PublicKey& elementPublic, ByteView keyReference,
                                                ByteView plaintext, RandomSource& random) {
  // A new ephemeral key for each call gives each blob its own AES key; its private half is not put
  // in the blob, so opening needs the element's private key.
  auto ephemeral = P256PrivateKey::generate(random);
  if (!ephemeral) return IdentityVaultError::failed(keyAgreementFailed);
  const auto shared = ephemeral->sharedSecret(elementPublic);
  if (!shared) return IdentityVaultError::failed(keyAgreementFailed);
  const auto& ephemeralPublic = ephemeral->publicKey().x963();
  const auto key = sealingKey(*shared, ephemeralPublic, elementPublic.x963());
  if (!key) return IdentityVaultError::failed(keyAgreementFailed);

  auto aead = Aead::create(Aead::Algorithm::aes256Gcm, *key);
  auto nonce = randomBytes(random, Aead::nonceSize);
  if (!aead || !nonce) return IdentityVaultError::failed(sealingFailed);
  auto sealed = aead->seal(*nonce, plaintext);
  if (!sealed) return IdentityVaultError::failed(sealingFailed);

  SealedBlob blob;
  blob.keyReference.assign(keyReference.begin(), keyReference.end());
  blob.ephemeralPublicKey.assign(ephemeralPublic.begin(), ephemeralPublic.end());
  blob.box = std::move(*nonce);
  blob.box.insert(blob.box.end(), sealed->begin(), sealed->end());
  // Fails when a field exceeds 65535 bytes, so the plaintext can have at most 65535 - 28 = 65507.
  auto encoded = blob.encode();
  if (!encoded) return IdentityVaultError::failed(sealingFailed);
  return std::move(*encoded);
}

// The blob's key reference is not looked at here: the caller picks elementKey, and a wrong one
// ends in authenticationFailure.
VaultResult<SecretBytes> SecureEnclaveSealing::openWith(const P256PrivateKey& elementKey, const SealedBlob& blob) {
  const auto ephemeral = P256PublicKey::fromX963(blob.ephemeralPublicKey);
  if (!ephemeral) return IdentityVaultError::failed(badEphemeralKey);
  const auto shared = elementKey.sharedSecret(*ephemeral);
  if (!shared) return IdentityVaultError::failed(keyAgreementFailed);
  const auto key = sealingKey(*shared, blob.ephemeralPublicKey, elementKey.publicKey().x963());
  if (!key) return IdentityVaultError::failed(keyAgreementFailed);

  const auto box = sealedBox(blob.box);
  if (!box) return IdentityVaultError::failed(incorrectParameterSize);
  auto aead = Aead::create(Aead::Algorithm::aes256Gcm, *key);
  if (!aead) return IdentityVaultError::failed(keyAgreementFailed);
  // sealedBox has ensured at least a whole tag, so the subtraction cannot wrap below zero.
  SecretBytes plaintext(box->sealed.size() - Aead::tagSize);
  if (!aead->open(box->nonce, box->sealed, {}, plaintext.span())) {
    return IdentityVaultError::failed(authenticationFailure);
  }
  return plaintext;
}

}  // namespace qs

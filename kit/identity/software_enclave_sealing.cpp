/*
 * Gives each sealed blob its own P-256 key and carries that key inside the blob, encrypted under
 * the machine key. Sealing wraps the new scalar into a fixed-size reference and passes it, with
 * the public key and the plaintext, to the shared SecureEnclaveSealing construction. Opening
 * parses the blob, unwraps the scalar, asks the owner if the blob's flag says so, and only then
 * decrypts.
 */
#include "kit/identity/software_enclave_sealing.h"

#include "kit/crypto/aead.h"
#include "kit/crypto/p256.h"
#include "kit/identity/secure_enclave_sealing.h"

namespace qs {

namespace {

constexpr std::uint8_t ownerRequiredFlag = 0x01;
// Binds a wrapped scalar to its purpose and its flags.
constexpr std::string_view wrapLabel = "Quillspan-SoftwareElement-v1";

Bytes wrapAad(std::uint8_t flags) {
  Bytes aad(wrapLabel.begin(), wrapLabel.end());
  aad.push_back(flags);
  return aad;
}

}  // namespace

SoftwareEnclaveSealing::SoftwareEnclaveSealing(SecretBytes machineKey, OwnerPrompt owner, RandomSource& random)
    : machineKey_(std::move(machineKey)), owner_(std::move(owner)), random_(random) {}

OwnerCheck SoftwareEnclaveSealing::ownerCheck() const {
  if (!owner_) return OwnerCheck::unavailable(SecureEnclaveSealing::noLoginPassword);
  return OwnerCheck::of(OwnerCheck::Kind::passcode);
}

VaultResult<Bytes> SoftwareEnclaveSealing::seal(ByteView plaintext, bool ownerRequired) {
  // The choice is fixed here, because opening goes by the flag stored in the blob.
  const std::uint8_t flags = ownerRequired && !neverAsk ? ownerRequiredFlag : 0;
  auto wrap = Aead::create(Aead::Algorithm::aes256Gcm, machineKey_);
  auto elementKey = P256PrivateKey::generate(random_);
  auto scalar = elementKey ? elementKey->rawRepresentation() : std::nullopt;
  auto nonce = randomBytes(random_, Aead::nonceSize);
  // A failed key generation also leaves scalar empty, so these three tests cover all four steps.
  if (!wrap || !scalar || !nonce) return IdentityVaultError::failed(SecureEnclaveSealing::keySetupFailed);

  Bytes reference(keyReferenceSize);
  reference[0] = flags;
  std::copy(nonce->begin(), nonce->end(), reference.begin() + 1);
  // The 32 + 16 = 48 bytes from offset 13 fill the reference exactly to its 61 bytes.
  const std::span<std::uint8_t> wrapped(reference.data() + 1 + Aead::nonceSize, scalar->size() + Aead::tagSize);
  if (!wrap->seal(*nonce, *scalar, wrapAad(flags), wrapped)) {
    return IdentityVaultError::failed(SecureEnclaveSealing::keySetupFailed);
  }
  return SecureEnclaveSealing::sealTo(elementKey->publicKey(), reference, plaintext, random_);
}

VaultResult<SecretBytes> SoftwareEnclaveSealing::open(ByteView blob, std::string_view reason) {
  auto read = SecureEnclaveSealing::readBlob(blob);
  if (!read) return read.error();
  const Bytes& reference = read.value().keyReference;
  auto wrap = Aead::create(Aead::Algorithm::aes256Gcm, machineKey_);
  // The size test must come before the reads at fixed offsets below.
  if (!wrap || reference.size() != keyReferenceSize) return IdentityVaultError::failed(SecureEnclaveSealing::keyNotHere);
  const std::uint8_t flags = reference[0];
  const ByteView nonce(reference.data() + 1, Aead::nonceSize);
  const ByteView wrapped(reference.data() + 1 + Aead::nonceSize, reference.size() - 1 - Aead::nonceSize);
  SecretBytes scalar(wrapped.size() - Aead::tagSize);
  // The flags byte is stored in the clear but authenticated, so a changed one makes this
  // unwrapping fail.
  if (!wrap->open(nonce, wrapped, wrapAad(flags), scalar.span())) {
    return IdentityVaultError::failed(SecureEnclaveSealing::keyNotHere);
  }
  // Asking after the unwrap spares the owner a prompt for a blob this machine key cannot open.
  // Without a prompt function the answer counts as a refusal.
  if ((flags & ownerRequiredFlag) != 0 && !askOwner(reason)) return IdentityVaultError::cancelled();
  const auto elementKey = P256PrivateKey::fromRaw(scalar);
  if (!elementKey) return IdentityVaultError::failed(SecureEnclaveSealing::keyNotHere);
  return SecureEnclaveSealing::openWith(*elementKey, read.value());
}

VaultResult<void> SoftwareEnclaveSealing::confirmOwner(std::string_view reason) {
  if (neverAsk || askOwner(reason)) return VaultResult<void>::success();
  return IdentityVaultError::cancelled();
}

}  // namespace qs

#pragma once
// Sealing of a signing key's raw bytes to a key-agreement key that only this machine's secure
// element can use: a P-256 key of the secure element, an ephemeral software P-256 key, ECDH between
// them, HKDF-SHA256 and AES-256-GCM, written as one SealedBlob.
//
// This host runs on machines without a secure element and without an owner check, so
// SecureEnclaveSealing reports that it is not available: the identity vault then keeps the identity
// in its plain item form. The construction itself is shared (sealTo, openWith) and is driven in full
// by SoftwareEnclaveSealing, which keeps its key-agreement keys in software.
//
// No state; any thread.

#include <optional>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/crypto/p256.h"
#include "kit/crypto/random_source.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/identity/identity_sealing.h"
#include "kit/identity/sealed_blob.h"

namespace qs {

class SecureEnclaveSealing final : public IdentitySealing {
 public:
  static constexpr std::string_view noSecureEnclave = "This device has no Secure Enclave.";
  static constexpr std::string_view noLoginPassword = "This Mac has no login password that could be asked.";
  static constexpr std::string_view keySetupFailed = "The Secure Enclave key could not be set up.";
  static constexpr std::string_view sealingFailed = "Sealing failed.";
  static constexpr std::string_view unknownForm = "The stored identity has an unknown form.";
  static constexpr std::string_view damaged = "The stored identity is damaged.";
  // The key a blob names cannot be used here (another machine's, or deleted).
  static constexpr std::string_view keyNotHere = "The key that sealed the stored identity is not on this device.";
  static constexpr std::string_view badEphemeralKey = "The stored identity holds no valid ephemeral key.";
  static constexpr std::string_view incorrectParameterSize = "The sealed box of the stored identity is too short.";
  static constexpr std::string_view authenticationFailure = "The sealed identity did not pass its integrity check.";
  static constexpr std::string_view keyAgreementFailed = "The sealing key could not be derived.";

  // Starts the derivation info of every sealing key; blobs sealed under another label never open.
  static constexpr std::string_view derivationLabel = "Quillspan-IdentitySeal-v1:";
  static_assert(derivationLabel.size() == 26);

  static constexpr std::size_t minimumBoxSize = 12 + 16;

  // When set, sealed keys never demand the owner and the owner is never asked.
  bool neverAsk = false;

  bool isAvailable() const override { return false; }
  OwnerCheck ownerCheck() const override { return OwnerCheck::unavailable(noSecureEnclave); }
  VaultResult<Bytes> seal(ByteView plaintext, bool ownerRequired) override;
  // Reads the blob's form first, so a damaged blob is told apart from one of another machine.
  VaultResult<SecretBytes> open(ByteView blob, std::string_view reason) override;
  VaultResult<void> confirmOwner(std::string_view reason) override;

  // The shared steps of sealing and opening.
  struct SealedBox {
    ByteView nonce;
    ByteView sealed;  // ciphertext and tag
  };
  // HKDF-SHA256 over the shared secret, empty salt, info = label | ephemeral public | element public.
  static std::optional<SecretBytes> sealingKey(ByteView sharedSecret, ByteView ephemeralPublic,
                                               ByteView elementPublic);
  // The parts of a combined box (a view into `combined`); absent below minimumBoxSize bytes.
  static std::optional<SealedBox> sealedBox(ByteView combined);

  // The blob or the error text of opening steps 1 and 2.
  static VaultResult<SealedBlob> readBlob(ByteView blob);
  // Seals to `elementPublic`, naming the element's key by `keyReference`.
  static VaultResult<Bytes> sealTo(const P256PublicKey& elementPublic, ByteView keyReference, ByteView plaintext,
                                   RandomSource& random = SystemRandom::shared());
  // Opens with the element's private key.
  static VaultResult<SecretBytes> openWith(const P256PrivateKey& elementKey, const SealedBlob& blob);
};

}  // namespace qs

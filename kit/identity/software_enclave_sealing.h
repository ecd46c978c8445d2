#pragma once
// A stand-in for a secure element, held in software, behind the sealing interface. Each seal makes a
// new P-256 key-agreement key, exactly as a secure element would, and the blob names it by a
// reference that only this "machine" can turn back into the key: the key's scalar wrapped with
// AES-256-GCM under a 32-byte machine key. A blob sealed under another machine key does not open,
// as a blob from another machine would not. The rest is the shared construction of
// SecureEnclaveSealing, byte for byte.
//
// The owner is asked through a prompt function; without one the owner cannot be asked. The machine
// key lives in ordinary memory, so this protects nothing against a reader of this process: it serves
// tests and development, never as a production secure element.
//
// Immutable after creation apart from `neverAsk`; calls may run on any thread when the prompt may.

#include <functional>
#include <string_view>

#include "kit/crypto/random_source.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/identity/identity_sealing.h"

namespace qs {

class SoftwareEnclaveSealing final : public IdentitySealing {
 public:
  // True when the owner authenticated.
  using OwnerPrompt = std::function<bool(std::string_view reason)>;

  static constexpr std::size_t machineKeySize = 32;
  // flags (1) | nonce (12) | wrapped scalar (32) | tag (16)
  static constexpr std::size_t keyReferenceSize = 1 + 12 + 32 + 16;

  // A machine key of any other size makes every seal and open fail.
  explicit SoftwareEnclaveSealing(SecretBytes machineKey, OwnerPrompt owner = {},
                                  RandomSource& random = SystemRandom::shared());

  // As for SecureEnclaveSealing: keys never demand the owner and the owner is never asked.
  bool neverAsk = false;

  bool isAvailable() const override { return true; }
  // passcode with a prompt, else unavailable.
  OwnerCheck ownerCheck() const override;
  VaultResult<Bytes> seal(ByteView plaintext, bool ownerRequired) override;
  VaultResult<SecretBytes> open(ByteView blob, std::string_view reason) override;
  VaultResult<void> confirmOwner(std::string_view reason) override;

 private:
  bool askOwner(std::string_view reason) const { return owner_ && owner_(reason); }

  const SecretBytes machineKey_;
  const OwnerPrompt owner_;
  RandomSource& random_;
};

}  // namespace qs

#pragma once
// How the identity vault seals the raw bytes of a signing key so that only this machine can open
// them, and how it asks the owner. SecureEnclaveSealing is the production form (on a machine without
// a secure element it reports that it is not available); SoftwareEnclaveSealing stands in for the
// secure element with a key held in software, behind the same interface.
//
// Sealing and opening may block the calling thread while the owner is asked.

#include <string>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/identity/identity_vault_error.h"

namespace qs {

// Whether the owner can be asked on this machine, and how.
struct OwnerCheck {
  enum class Kind { unavailable, faceID, touchID, opticID, passcode };

  Kind kind = Kind::unavailable;
  std::string reason;  // unavailable only: why the owner cannot be asked

  static OwnerCheck unavailable(std::string_view why) { return {Kind::unavailable, std::string(why)}; }
  static OwnerCheck of(Kind kind) { return {kind, {}}; }

  friend bool operator==(const OwnerCheck&, const OwnerCheck&) = default;
};

class IdentitySealing {
 public:
  virtual ~IdentitySealing() = default;

  // Whether this machine has a secure element that sealing can use.
  virtual bool isAvailable() const = 0;
  virtual OwnerCheck ownerCheck() const = 0;
  // The sealed blob of `plaintext`; with `ownerRequired` every opening needs the owner.
  virtual VaultResult<Bytes> seal(ByteView plaintext, bool ownerRequired) = 0;
  // The plaintext of a blob; `reason` is shown when the owner must authenticate. A refusal by the
  // owner is `cancelled`, never `failed`.
  virtual VaultResult<SecretBytes> open(ByteView blob, std::string_view reason) = 0;
  // Returns once the owner has authenticated; otherwise `cancelled` (or another vault error).
  virtual VaultResult<void> confirmOwner(std::string_view reason) = 0;
};

}  // namespace qs

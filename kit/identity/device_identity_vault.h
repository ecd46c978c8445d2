#pragma once
// Keeps a signing identity (the 32 raw bytes of its Ed25519 key) across restarts in the items of one
// account A, in one of three forms:
//
//   A            the raw bytes                                      plain
//   A ".device"  a blob sealed for this machine's secure element    sealed
//   A ".locked"  a blob sealed so that opening needs the owner      owner-locked
//
// The vault loads the identity or creates it on first use, moves a plain identity into the sealed
// form as soon as sealing is available, switches the owner lock on and off, and keeps an identity
// unlocked by the owner usable for a grace period (DeviceLockPolicy). Each move stores the new form,
// verifies it (reads it back, and opens a sealed one unless that needs the owner) and only then
// deletes the old items, so at most one readable form exists after a completed move.
//
// Stored identities are never lost to a failure of the moment:
// - an item that cannot be read right now is never written or deleted (only resetIdentity deletes
//   it), and loading never overwrites a sealed item that cannot be opened; when no stored identity
//   can be used, the run uses a temporary identity that is stored nowhere, reports that in the
//   diagnostic log, and the next run tries again;
// - while the owner-locked item cannot be read (it may hold the real identity) nothing is stored,
//   and the lock is switched neither on nor off;
// - the owner lock is not switched on for a temporary identity, and a move never deletes items on
//   behalf of an identity that was never stored.
// Key bytes never reach the diagnostic log.
//
// Threads: every public operation runs under the vault's lock, also while the owner is asked, so a
// caller waits until the owner answers.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/crypto/random_source.h"
#include "kit/channel/device_identity.h"
#include "kit/trust/device_lock_policy.h"
#include "kit/identity/identity_item_store.h"
#include "kit/identity/identity_sealing.h"
#include "kit/identity/identity_vault_error.h"

namespace qs {

class DeviceIdentityVault {
 public:
  using Clock = std::function<DeviceLockPolicy::TimePoint()>;

  static constexpr std::string_view deviceSuffix = ".device";
  static constexpr std::string_view lockedSuffix = ".locked";

  static constexpr std::string_view cannotRead = "The stored identity cannot be read right now.";
  static constexpr std::string_view notStoredForOwner = "The identity could not be stored for the owner.";
  static constexpr std::string_view notStored = "The identity could not be stored.";
  static constexpr std::string_view noValidKey = "The stored identity holds no valid key.";
  static constexpr std::string_view cannotCreate = "A new identity could not be made.";

  static constexpr std::string_view describedLocked = "sealed for the Secure Enclave, owner authentication required";
  static constexpr std::string_view describedDevice = "sealed for the Secure Enclave of this device";
  static constexpr std::string_view describedPlain = "Keychain item, this device only, after first unlock";
  static constexpr std::string_view describedNone = "none yet";

  // `deviceBound`: a new or plain identity is sealed for this machine when sealing is available.
  // `random` makes new identities and must outlive the vault.
  DeviceIdentityVault(std::string account, std::shared_ptr<IdentityItemStore> items,
                      std::shared_ptr<IdentitySealing> sealing, bool deviceBound = true,
                      double grace = DeviceLockPolicy::standardGrace, Clock clock = &DeviceLockPolicy::Clock::now,
                      RandomSource& random = SystemRandom::shared());
  DeviceIdentityVault(const DeviceIdentityVault&) = delete;
  DeviceIdentityVault& operator=(const DeviceIdentityVault&) = delete;

  // The device app's vault, made once per process: account "client", the identity service of the
  // default item store, SecureEnclaveSealing, device-bound, grace 300 s. Null when no default item
  // store folder is known.
  static std::shared_ptr<DeviceIdentityVault> device();

  const std::string& account() const { return account_; }
  bool deviceBound() const { return deviceBound_; }

  // The plain item is found.
  bool hasPlainItem();
  // Any form is found (asked in the order locked, device, plain).
  bool hasStoredIdentity();

  // The identity, loaded or created. Without an owner-locked item this never fails (short of the
  // random source). With one, the owner is asked with `reason` unless an unlocked identity is still
  // within its grace.
  VaultResult<DeviceIdentity> identity(std::string_view reason);
  // Switches the owner lock on or off; switching to the state it is in changes nothing.
  VaultResult<void> setLock(bool on, std::string_view reason);
  // The owner-locked item is found.
  bool isLockEnabled();
  OwnerCheck ownerCheck() const { return sealing_->ownerCheck(); }
  // One of the described* texts, for the form that is found (locked, device, plain, none).
  std::string storageDescription();
  // Deletes all three forms and forgets the identity.
  void resetIdentity();
  // The app is in use again / goes to rest (the grace runs from here).
  void sessionActive();
  void sessionResting();
  // Whether identity() would ask the owner now.
  bool wouldAsk();

 private:
  // What holds the identity in hand.
  enum class Holding {
    stored,     // an item holds it (read from one, or written now)
    unstored,   // new; nothing could be stored, and no other item was there
    temporary,  // new, for this run only: an item that cannot be used now may hold the real one
  };
  struct Loaded {
    DeviceIdentity identity;
    Holding holding;
  };

  std::string item(std::string_view suffix) const { return account_ + std::string(suffix); }
  bool canSeal() const { return deviceBound_ && sealing_->isAvailable(); }

  // Loads the unlocked forms or creates an identity; stores nothing unless `mayStore`.
  VaultResult<Loaded> loadOrCreateUnlocked(bool mayStore);
  std::optional<DeviceIdentity> openSealed(ByteView blob);
  void migrateToSealed(const DeviceIdentity& identity);
  bool storeSealed(const DeviceIdentity& identity, const std::string& item, bool ownerRequired, bool verify);
  bool storePlain(const DeviceIdentity& identity);
  // Items that cannot be read are never deleted by a move: they may hold something else.
  void removeFound(const std::string& name);
  void note(std::string_view what) const;

  const std::string account_;
  const std::shared_ptr<IdentityItemStore> items_;
  const std::shared_ptr<IdentitySealing> sealing_;
  const bool deviceBound_;
  const Clock clock_;
  RandomSource& random_;

  std::mutex lock_;
  std::optional<Loaded> cached_;
  DeviceLockPolicy policy_;
};

}  // namespace qs

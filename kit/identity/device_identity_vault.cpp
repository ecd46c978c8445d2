/*
 * Keeps a device identity in one of three stored forms: sealed for the owner, sealed for the
 * device, or plain under the account name. identity() looks for the owner-sealed item first and
 * otherwise uses the cached copy or the unlocked forms, creating an identity when none is usable;
 * setLock() moves it between forms. The cached copy carries a holding (stored, temporary or
 * unstored) that decides what setLock() may seal or remove. loadOrCreateUnlocked() and the storing
 * helpers take no lock themselves and count on the caller holding it.
 */
#include "kit/identity/device_identity_vault.h"

#include <algorithm>

#include "kit/base/diagnostic_log.h"
#include "kit/crypto/hmac.h"
#include "kit/store/file_item_store.h"
#include "kit/identity/identity_store.h"
#include "kit/identity/secure_enclave_sealing.h"

namespace qs {

namespace {

using Status = IdentityItemLookup::Status;

// The compared bytes can be raw key material, so the time taken must not tell where they differ.
bool sameBytes(ByteView a, ByteView b) { return constantTimeEqual(a, b); }

}  // namespace

DeviceIdentityVault::DeviceIdentityVault(std::string account, std::shared_ptr<IdentityItemStore> items,
                                         std::shared_ptr<IdentitySealing> sealing, bool deviceBound, double grace,
                                         Clock clock, RandomSource& random)
    : account_(std::move(account)),
      items_(std::move(items)),
      sealing_(std::move(sealing)),
      deviceBound_(deviceBound),
      clock_(std::move(clock)),
      random_(random),
      policy_(grace) {}

std::shared_ptr<DeviceIdentityVault> DeviceIdentityVault::device() {
  // Built once per process, on the first call. A null from a store that did not open is kept as
  // well, so callers must test for it and later calls do not try again.
  static const std::shared_ptr<DeviceIdentityVault> vault = []() -> std::shared_ptr<DeviceIdentityVault> {
    auto store = FileItemStore::openDefault();
    if (!store) return nullptr;
    auto items = std::make_shared<KeychainIdentityItems>(std::move(store), IdentityStore::service());
    return std::make_shared<DeviceIdentityVault>(std::string(IdentityStore::clientAccount), std::move(items),
                                                 std::make_shared<SecureEnclaveSealing>());
  }();
  return vault;
}

void DeviceIdentityVault::note(std::string_view what) const {
  diagnosticLog("identity " + account_ + ": " + std::string(what));
}

bool DeviceIdentityVault::hasPlainItem() {
  std::lock_guard hold(lock_);
  return items_->read(account_).status == Status::found;
}

bool DeviceIdentityVault::hasStoredIdentity() {
  std::lock_guard hold(lock_);
  for (const auto suffix : {lockedSuffix, deviceSuffix, std::string_view()}) {
    if (items_->read(item(suffix)).status == Status::found) return true;
  }
  return false;
}

bool DeviceIdentityVault::isLockEnabled() {
  std::lock_guard hold(lock_);
  return items_->read(item(lockedSuffix)).status == Status::found;
}

std::string DeviceIdentityVault::storageDescription() {
  std::lock_guard hold(lock_);
  // Follows the order in which identity() tries the forms, so a leftover item of a later form is
  // not the one described.
  if (items_->read(item(lockedSuffix)).status == Status::found) return std::string(describedLocked);
  if (items_->read(item(deviceSuffix)).status == Status::found) return std::string(describedDevice);
  if (items_->read(account_).status == Status::found) return std::string(describedPlain);
  return std::string(describedNone);
}

void DeviceIdentityVault::resetIdentity() {
  std::lock_guard hold(lock_);
  items_->remove(item(lockedSuffix));
  items_->remove(item(deviceSuffix));
  items_->remove(account_);
  // Needed as well as the removals: with the items gone, identity() would otherwise go on
  // returning the cached copy.
  cached_.reset();
  policy_.lock();
}

void DeviceIdentityVault::sessionActive() {
  std::lock_guard hold(lock_);
  policy_.sessionActive();
}

void DeviceIdentityVault::sessionResting() {
  std::lock_guard hold(lock_);
  policy_.sessionResting(clock_());
}

bool DeviceIdentityVault::wouldAsk() {
  std::lock_guard hold(lock_);
  if (items_->read(item(lockedSuffix)).status != Status::found) return false;
  // With nothing cached, identity() has to open the owner-sealed item whatever the policy says.
  if (!cached_) return true;
  return policy_.needsAuthentication(clock_());
}

VaultResult<DeviceIdentity> DeviceIdentityVault::identity(std::string_view reason) {
  std::lock_guard hold(lock_);
  const auto now = clock_();
  const IdentityItemLookup locked = items_->read(item(lockedSuffix));
  // An unavailable item lands here as well as a missing one. It may hold the real identity, so
  // mayStore is true only for a missing item.
  if (locked.status != Status::found) {
    if (cached_) return cached_->identity;
    auto loaded = loadOrCreateUnlocked(locked.status == Status::missing);
    if (!loaded) return loaded.error();
    // Cached whatever its holding, so a temporary or unstored identity stays the same for the
    // calls that follow.
    cached_ = std::move(loaded).value();
    return cached_->identity;
  }
  if (cached_ && !policy_.needsAuthentication(now)) return cached_->identity;

  // Dropped before the item is opened, so a refusal or failure leaves no identity behind in the
  // cache.
  cached_.reset();
  policy_.lock();
  const IdentityItemLookup again = items_->read(item(lockedSuffix));
  // A miss is an error here: no new identity is made in place of one that was locked a moment ago.
  if (again.status != Status::found) return IdentityVaultError::failed(cannotRead);
  auto opened = sealing_->open(again.data, reason);
  if (!opened) return opened.error();
  auto identity = DeviceIdentity::fromRawBytes(opened.value());
  if (!identity) return IdentityVaultError::failed(noValidKey);
  cached_ = Loaded{*identity, Holding::stored};
  policy_.didUnlock(now);
  return *identity;
}

VaultResult<void> DeviceIdentityVault::setLock(bool on, std::string_view reason) {
  std::lock_guard hold(lock_);
  const IdentityItemLookup locked = items_->read(item(lockedSuffix));
  // An owner-locked item that cannot be read may hold the real identity: neither overwrite it nor
  // report a lock state that was not seen.
  if (locked.status == Status::unavailable) return IdentityVaultError::failed(cannotRead);

  if (on) {
    if (locked.status == Status::found) return VaultResult<void>::success();
    const OwnerCheck check = sealing_->ownerCheck();
    if (check.kind == OwnerCheck::Kind::unavailable) return IdentityVaultError::unavailable(check.reason);
    if (auto confirmed = sealing_->confirmOwner(reason); !confirmed) return confirmed.error();

    // A temporary copy is looked up again because the stored items may have become readable since.
    // Passing true is right at this point, as the owner-sealed item was seen to be missing.
    if (!cached_ || cached_->holding == Holding::temporary) {
      auto loaded = loadOrCreateUnlocked(true);
      if (!loaded) return loaded.error();
      // A temporary identity in use stays the one of this run.
      if (!cached_ || loaded.value().holding != Holding::temporary) cached_ = std::move(loaded).value();
    }
    // Sealing a temporary identity would put it ahead of the real one, which may still sit in the
    // items that cannot be read.
    if (cached_->holding == Holding::temporary) return IdentityVaultError::failed(cannotRead);
    // The blob is read back and compared but not opened again, as verify is false for the
    // owner-sealed form.
    if (!storeSealed(cached_->identity, item(lockedSuffix), true, false)) {
      return IdentityVaultError::failed(notStoredForOwner);
    }
    // The unlocked items hold this same identity, unless it was never stored: then whatever they
    // hold now was not seen by this vault and is left alone.
    if (cached_->holding == Holding::stored) {
      // Only now, with the owner-sealed item written and read back, may the other forms go;
      // removing them earlier could leave no stored copy.
      removeFound(account_);
      removeFound(item(deviceSuffix));
    }
    cached_->holding = Holding::stored;
    policy_.didUnlock(clock_());
    note("the owner lock was switched on");
    return VaultResult<void>::success();
  }

  // An unavailable item has already returned above, so past this line the item was found and its
  // data can be opened.
  if (locked.status == Status::missing) return VaultResult<void>::success();
  auto opened = sealing_->open(locked.data, reason);
  if (!opened) return opened.error();
  auto identity = DeviceIdentity::fromRawBytes(opened.value());
  if (!identity) return IdentityVaultError::failed(noValidKey);
  // The new form is stored before the locked one is removed, so a stop in between leaves two
  // copies rather than none. Plain storage is the fallback when sealing is not possible or fails.
  const bool sealedNow = canSeal() && storeSealed(*identity, item(deviceSuffix), false, true);
  if (!sealedNow && !storePlain(*identity)) return IdentityVaultError::failed(notStored);
  // Every other form is left behind, also one an interrupted earlier move left over.
  items_->remove(item(lockedSuffix));
  // Removes whichever unlocked form was not just written. A stale device-sealed item would matter
  // most, because loadOrCreateUnlocked() tries it before the plain one.
  removeFound(sealedNow ? account_ : item(deviceSuffix));
  cached_ = Loaded{*identity, Holding::stored};
  policy_.lock();
  note("the owner lock was switched off");
  return VaultResult<void>::success();
}

// Tries the device-sealed item, then the plain one, then creates an identity. sealedUnusable
// records that a sealed item exists, or may exist, but gave no identity; from then on nothing is
// written, because a later run may be able to open it. mayStore set to false has the same effect.
VaultResult<DeviceIdentityVault::Loaded> DeviceIdentityVault::loadOrCreateUnlocked(bool mayStore) {
  bool sealedUnusable = false;
  const IdentityItemLookup sealed = items_->read(item(deviceSuffix));
  if (sealed.status == Status::found) {
    if (auto identity = openSealed(sealed.data)) return Loaded{*identity, Holding::stored};
    sealedUnusable = true;
  } else if (sealed.status == Status::unavailable) {
    sealedUnusable = true;
  }

  const IdentityItemLookup plain = items_->read(account_);
  // Unavailable is not missing: a new identity stored here could replace the real one, so it is
  // held in memory only.
  if (plain.status == Status::unavailable) {
    auto identity = DeviceIdentity::fresh(random_);
    if (!identity) return IdentityVaultError::failed(cannotCreate);
    note("the stored identity cannot be read right now; this run uses a temporary identity and leaves the "
         "stored items untouched");
    return Loaded{*identity, Holding::temporary};
  }
  if (plain.status == Status::found) {
    // Data that forms no identity falls through and is treated like a missing item.
    if (auto identity = DeviceIdentity::fromRawBytes(plain.data)) {
      if (sealedUnusable) {
        note("the sealed identity cannot be used right now; the plain item is used and left as it is");
      } else if (mayStore) {
        // The result is not needed: if sealing fails the plain item stays, so the holding is
        // stored either way.
        migrateToSealed(*identity);
      }
      return Loaded{*identity, Holding::stored};
    }
  }

  auto identity = DeviceIdentity::fresh(random_);
  if (!identity) return IdentityVaultError::failed(cannotCreate);
  if (sealedUnusable || !mayStore) {
    note("the stored identity cannot be used right now; this run uses a temporary identity and leaves the "
         "stored items untouched");
    return Loaded{*identity, Holding::temporary};
  }
  // The plain form is written only when sealing is not possible or has failed.
  if ((canSeal() && storeSealed(*identity, item(deviceSuffix), false, true)) || storePlain(*identity)) {
    note("a new identity was created and stored");
    return Loaded{*identity, Holding::stored};
  }
  note("a new identity was created but could not be stored; it serves this run only");
  // Unlike a temporary identity, this one hides no unreadable item, so setLock() may still seal it
  // for the owner.
  return Loaded{*identity, Holding::unstored};
}

std::optional<DeviceIdentity> DeviceIdentityVault::openSealed(ByteView blob) {
  // A blob that does not open and bytes that form no identity both come back as absent; the item
  // itself is left in place.
  auto opened = sealing_->open(blob, {});
  if (!opened) return std::nullopt;
  return DeviceIdentity::fromRawBytes(opened.value());
}

void DeviceIdentityVault::migrateToSealed(const DeviceIdentity& identity) {
  if (!canSeal()) return;
  if (!storeSealed(identity, item(deviceSuffix), false, true)) {
    note("the plain identity could not be sealed for this device; it stays plain");
    return;
  }
  // The plain copy may go only because storeSealed() was asked to verify and has opened the sealed
  // one to the same bytes.
  items_->remove(account_);
  note("the plain identity was sealed for this device");
}

bool DeviceIdentityVault::storeSealed(const DeviceIdentity& identity, const std::string& name, bool ownerRequired,
                                      bool verify) {
  const auto raw = identity.rawBytes();
  // An existing item that cannot be read may hold another identity, so it is not overwritten.
  if (!raw || items_->read(name).status == Status::unavailable) return false;
  auto blob = sealing_->seal(*raw, ownerRequired);
  if (!blob || !items_->write(name, blob.value())) return false;
  const IdentityItemLookup back = items_->read(name);
  // Success rests on what the store gives back, not on the write alone; with verify the blob must
  // also open to the original raw bytes.
  bool good = back.status == Status::found && sameBytes(back.data, blob.value());
  if (good && verify) {
    auto opened = sealing_->open(back.data, {});
    good = opened && sameBytes(opened.value(), *raw);
  }
  // A sealed item that failed its check would otherwise be found first by a later load.
  if (!good) items_->remove(name);
  return good;
}

void DeviceIdentityVault::removeFound(const std::string& name) {
  // The read leaves an unavailable item alone, as its content was not seen.
  if (items_->read(name).status == Status::found) items_->remove(name);
}

bool DeviceIdentityVault::storePlain(const DeviceIdentity& identity) {
  const auto raw = identity.rawBytes();
  // Follows the rule of storeSealed(): an unreadable item is not overwritten, and what was written
  // must read back unchanged or it is removed.
  if (!raw || items_->read(account_).status == Status::unavailable || !items_->write(account_, *raw)) return false;
  const IdentityItemLookup back = items_->read(account_);
  if (back.status == Status::found && sameBytes(back.data, *raw)) return true;
  items_->remove(account_);
  return false;
}

}  // namespace qs

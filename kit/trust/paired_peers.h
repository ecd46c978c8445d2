#pragma once
// The devices paired with this host: one preference "pairedPeers" holding a map from the Base64 text
// of a device's 32-byte identity key to the device's name, in the protected group "pairings" so that
// entries added behind the host's back are not believed. A stored value of any other shape, or an
// untrusted group, reads as no devices: every device must then pair again, and the first write
// quarantines the old values and signs the group afresh.
//
// Every read-change-write of the paired devices, the hardened devices and the rights runs under
// peerStoreLock() (taken before the protected store's lock); reads take only the protected store's
// lock. Any thread.
//
// A forgotten device stays forgotten: forget() removes the pairing, the rights and the hardened mark
// in one hold of the lock, and a known device let in again (readmit()) only renames an entry that
// still exists and marks it only while it is still paired, so a session that raced with forgetting
// cannot bring the device back. Only pair(), a fresh pairing approved at the computer, adds one.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/trust/device_permissions.h"
#include "kit/store/preferences_store.h"

namespace qs {

class PairedPeers {
 public:
  static constexpr std::string_view key = "pairedPeers";

  using Names = std::map<std::string, std::string>;

  explicit PairedPeers(std::shared_ptr<PreferencesStore> defaults);

  // The text a device is known by in every peer store: the Base64 text of its identity key.
  static std::string keyText(ByteView identityKey);

  // Key text to name, as the store reads now.
  Names all() const;
  bool isPaired(ByteView identityKey) const;
  std::optional<std::string> name(ByteView identityKey) const;

  // Adds the device, or gives it the new name; nothing is written when the stored name is already
  // this one. True once the store holds it.
  bool add(ByteView identityKey, std::string_view name) const;
  // Removes the entry (by key text, as the panel lists it); the map is written back also when the
  // key was not there.
  bool remove(std::string_view keyText) const;

  // A fresh pairing approved at the computer, in one hold of the lock: the chosen grant when there is
  // one, then the pairing, then the hardened mark when the device came in with the hardened suite.
  // Each write happens only when the one before it was stored, so a failure or a crash at any point
  // never leaves the device paired with more rights than were chosen. True when every write was
  // stored; false means the device must not be let in.
  bool pair(ByteView identityKey, std::string_view name, std::optional<DevicePermissions> grant,
            bool hardened) const;
  // A known device let in again without a prompt: renames its entry and marks it when it came in
  // with the hardened suite, only while it is still paired, in one hold of the lock. False, with
  // nothing written, when the device is not paired (it was forgotten meanwhile); the caller must not
  // let it in then.
  bool readmit(ByteView identityKey, std::string_view name, bool hardened) const;
  // Forgetting on the host: the pairing, the rights and the hardened mark, in this order, in one
  // hold of the lock, each only when the one before it was stored. True when every write was stored.
  bool forget(std::string_view keyText) const;

 private:
  bool write(const Names& names) const;

  std::shared_ptr<PreferencesStore> defaults_;
};

}  // namespace qs

#pragma once
// The stored grants of the paired devices: one preference (the key "peerPermissions" unless the
// creator names another) holding a map from a device's key text (the Base64 text of its identity
// key, as PairedPeers writes it) to a map from right raw value to boolean. On the host the key
// belongs to the protected group "pairings", so every write re-signs that group.
//
// Reading never fails: a stored value of any other shape, or an untrusted group, reads as no entries,
// and every device then has the standard grant; the next write replaces it with a well-formed map.
// A right missing from a device's entry takes its standard value; keys other than the five are
// ignored.
//
// Writes read, change and write the whole map under peerStoreLock() (taken before the protected
// store's lock); reads take no lock of their own. Any thread.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kit/trust/device_permissions.h"
#include "kit/store/preferences_store.h"

namespace qs {

class PeerPermissions {
 public:
  static constexpr std::string_view defaultKey = "peerPermissions";

  using Stored = std::map<std::string, std::map<std::string, bool>>;

  explicit PeerPermissions(std::shared_ptr<PreferencesStore> defaults, std::string key = std::string(defaultKey));

  const std::string& key() const { return key_; }

  // The device's grant; the standard grant for a device without an entry.
  DevicePermissions permissions(std::string_view keyText) const;
  // Replaces the device's entry with all five rights, keeping every other entry. True once stored;
  // false when the write was dropped (no integrity secret) or the preferences could not be written.
  bool set(const DevicePermissions& grant, std::string_view keyText) const;
  // Removes the device's entry, keeping the others; the map is written back also when it had none.
  bool remove(std::string_view keyText) const;

  // The whole stored map as it reads now (empty when of the wrong shape or untrusted).
  Stored stored() const;

 private:
  bool write(const Stored& map) const;

  std::shared_ptr<PreferencesStore> defaults_;
  std::string key_;
};

}  // namespace qs

/*
 * Stores a map of rights for each device in one protected preference and turns it into grants.
 * Writers load the whole map, change one entry and store everything again under the peer store
 * lock, while permissions() lays an entry over the standard grant.
 */
#include "kit/trust/peer_permissions.h"

#include <mutex>

#include "kit/trust/peer_store_lock.h"
#include "kit/store/protected_defaults.h"

namespace qs {

namespace {

// Any value that is not a map of maps of booleans reads as no entries at all.
PeerPermissions::Stored toStored(const std::optional<PreferenceValue>& value) {
  PeerPermissions::Stored out;
  if (!value || value->asMap() == nullptr) return out;
  for (const auto& [device, entry] : *value->asMap()) {
    // One malformed entry empties the result for all devices, including those already read.
    if (entry.asMap() == nullptr) return {};
    auto& rights = out[device];
    for (const auto& [right, granted] : *entry.asMap()) {
      if (granted.asBoolean() == nullptr) return {};
      rights.emplace(right, *granted.asBoolean());
    }
  }
  return out;
}

PreferenceValue toValue(const PeerPermissions::Stored& stored) {
  PreferenceValue::Map map;
  for (const auto& [device, rights] : stored) {
    PreferenceValue::Map entry;
    for (const auto& [right, granted] : rights) entry.emplace(right, PreferenceValue::boolean(granted));
    map.emplace(device, PreferenceValue::map(std::move(entry)));
  }
  return PreferenceValue::map(std::move(map));
}

}  // namespace

PeerPermissions::PeerPermissions(std::shared_ptr<PreferencesStore> defaults, std::string key)
    : defaults_(std::move(defaults)), key_(std::move(key)) {}

PeerPermissions::Stored PeerPermissions::stored() const {
  return toStored(ProtectedDefaults::object(key_, *defaults_));
}

DevicePermissions PeerPermissions::permissions(std::string_view keyText) const {
  const Stored all = stored();
  auto entry = all.find(std::string(keyText));
  if (entry == all.end()) return DevicePermissions::standard();
  // Starting from the standard grant fills the gaps: an entry holding only control false and files
  // true yields clipboard and audio granted, control refused, files granted and privacy refused.
  DevicePermissions grant = DevicePermissions::standard();
  for (DeviceRight right : allDeviceRights) {
    auto granted = entry->second.find(std::string(rawValue(right)));
    if (granted != entry->second.end()) grant = grant.with(right, granted->second);
  }
  return grant;
}

bool PeerPermissions::set(const DevicePermissions& grant, std::string_view keyText) const {
  std::lock_guard hold(peerStoreLock());
  Stored all = stored();
  auto& entry = all[std::string(keyText)];
  // emplace() leaves an existing key untouched, so without this clearing an old control true would
  // survive a new grant that refuses it. Keys other than the five are dropped as well.
  entry.clear();
  for (DeviceRight right : allDeviceRights) entry.emplace(std::string(rawValue(right)), grant.allows(right));
  return write(all);
}

bool PeerPermissions::remove(std::string_view keyText) const {
  std::lock_guard hold(peerStoreLock());
  Stored all = stored();
  // Erasing an absent key changes nothing, and the write still decides the result.
  all.erase(std::string(keyText));
  return write(all);
}

bool PeerPermissions::write(const Stored& map) const {
  return ProtectedDefaults::set(toValue(map), key_, *defaults_);
}

}  // namespace qs

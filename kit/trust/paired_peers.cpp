#include "kit/trust/paired_peers.h"

#include <mutex>

#include "kit/base/base64.h"
#include "kit/trust/hardened_peers.h"
#include "kit/trust/peer_permissions.h"
#include "kit/trust/peer_store_lock.h"
#include "kit/store/protected_defaults.h"

namespace qs {

namespace {

PairedPeers::Names toNames(const std::optional<PreferenceValue>& value) {
  PairedPeers::Names out;
  if (!value || value->asMap() == nullptr) return out;
  for (const auto& [keyText, name] : *value->asMap()) {
    if (name.asText() == nullptr) return {};
    out.emplace(keyText, *name.asText());
  }
  return out;
}

PreferenceValue toValue(const PairedPeers::Names& names) {
  PreferenceValue::Map map;
  for (const auto& [keyText, name] : names) map.emplace(keyText, PreferenceValue::text(name));
  return PreferenceValue::map(std::move(map));
}

}  // namespace

PairedPeers::PairedPeers(std::shared_ptr<PreferencesStore> defaults) : defaults_(std::move(defaults)) {}

std::string PairedPeers::keyText(ByteView identityKey) { return base64Encode(identityKey); }

PairedPeers::Names PairedPeers::all() const {
  return toNames(ProtectedDefaults::object(std::string(key), *defaults_));
}

bool PairedPeers::isPaired(ByteView identityKey) const { return all().count(keyText(identityKey)) != 0; }

std::optional<std::string> PairedPeers::name(ByteView identityKey) const {
  const Names names = all();
  auto found = names.find(keyText(identityKey));
  if (found == names.end()) return std::nullopt;
  return found->second;
}

bool PairedPeers::add(ByteView identityKey, std::string_view name) const {
  std::lock_guard hold(peerStoreLock());
  Names names = all();
  const std::string text = keyText(identityKey);
  auto found = names.find(text);
  if (found != names.end() && found->second == name) return true;
  names.insert_or_assign(text, std::string(name));
  return write(names);
}

bool PairedPeers::remove(std::string_view keyText) const {
  std::lock_guard hold(peerStoreLock());
  Names names = all();
  names.erase(std::string(keyText));
  return write(names);
}

bool PairedPeers::pair(ByteView identityKey, std::string_view name, std::optional<DevicePermissions> grant,
                       bool hardened) const {
  std::lock_guard hold(peerStoreLock());
  // The grant first: a pairing stored without it would read as the standard grant (control among
  // it) until the grant lands, and after a failure or a crash in between, for good.
  if (grant && !PeerPermissions(defaults_).set(*grant, keyText(identityKey))) return false;
  if (!add(identityKey, name)) return false;
  return !hardened || HardenedPeers(defaults_).add(identityKey);
}

bool PairedPeers::readmit(ByteView identityKey, std::string_view name, bool hardened) const {
  std::lock_guard hold(peerStoreLock());
  if (!isPaired(identityKey)) return false;
  // A failed write leaves the device paired as it was; it is still let in.
  add(identityKey, name);
  if (hardened) HardenedPeers(defaults_).add(identityKey);
  return true;
}

bool PairedPeers::forget(std::string_view keyText) const {
  std::lock_guard hold(peerStoreLock());
  // A device still paired keeps its rights: without them it would read the standard grant.
  return remove(keyText) && PeerPermissions(defaults_).remove(keyText) && HardenedPeers(defaults_).remove(keyText);
}

bool PairedPeers::write(const Names& names) const {
  return ProtectedDefaults::set(toValue(names), std::string(key), *defaults_);
}

}  // namespace qs

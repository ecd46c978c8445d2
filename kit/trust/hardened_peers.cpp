/*
 * Keeps a set of identity key texts in one protected preference. Each change takes the peer store
 * lock, reads the whole set, alters it and writes it back, so two writers cannot lose each other's
 * change.
 */
#include "kit/trust/hardened_peers.h"

#include <mutex>

#include "kit/trust/paired_peers.h"
#include "kit/trust/peer_store_lock.h"
#include "kit/store/protected_defaults.h"

namespace qs {

namespace {

std::set<std::string> toKeys(const std::optional<PreferenceValue>& value) {
  std::set<std::string> out;
  if (!value || value->asList() == nullptr) return out;
  for (const auto& item : *value->asList()) {
    // A single item that is not text discards the keys gathered so far too.
    if (item.asText() == nullptr) return {};
    out.insert(*item.asText());
  }
  return out;
}

}  // namespace

HardenedPeers::HardenedPeers(std::shared_ptr<PreferencesStore> defaults) : defaults_(std::move(defaults)) {}

std::set<std::string> HardenedPeers::all() const {
  return toKeys(ProtectedDefaults::object(std::string(key), *defaults_));
}

bool HardenedPeers::contains(ByteView identityKey) const {
  return all().count(PairedPeers::keyText(identityKey)) != 0;
}

bool HardenedPeers::add(ByteView identityKey) const {
  std::lock_guard hold(peerStoreLock());
  std::set<std::string> keys = all();
  // insert() reports false in second for a key already present, which skips the write.
  if (!keys.insert(PairedPeers::keyText(identityKey)).second) return true;
  return write(keys);
}

bool HardenedPeers::addIfPaired(ByteView identityKey) const {
  std::lock_guard hold(peerStoreLock());
  // forget() needs the same lock, so it cannot remove the pairing between this check and the
  // write; add() takes the lock again, which the recursive mutex permits.
  if (!PairedPeers(defaults_).isPaired(identityKey)) return false;
  return add(identityKey);
}

bool HardenedPeers::remove(std::string_view keyText) const {
  std::lock_guard hold(peerStoreLock());
  std::set<std::string> keys = all();
  // An unmarked device counts as success, so PairedPeers::forget() also succeeds for it.
  if (keys.erase(std::string(keyText)) == 0) return true;
  return write(keys);
}

// std::set orders texts by their bytes: the ascending plain text order the array is kept in.
bool HardenedPeers::write(const std::set<std::string>& keys) const {
  PreferenceValue::List list;
  for (const auto& text : keys) list.push_back(PreferenceValue::text(text));
  return ProtectedDefaults::set(PreferenceValue::list(std::move(list)), std::string(key), *defaults_);
}

}  // namespace qs

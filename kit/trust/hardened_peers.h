#pragma once
// The devices that were ever let in with the hardened suite: one preference "hardenedPeers" holding
// an array of the Base64 texts of their identity keys, sorted ascending and without duplicates, in
// the protected group "pairings". While a device is listed it is refused whenever it negotiates the
// standard suite; it leaves the list only when it is forgotten on the host. Any value that is not an
// array of texts, or an untrusted group, reads as no devices.
//
// Writes run under peerStoreLock() (see paired_peers.h); reads take only the protected store's lock.
// Any thread.

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/store/preferences_store.h"

namespace qs {

class HardenedPeers {
 public:
  static constexpr std::string_view key = "hardenedPeers";

  explicit HardenedPeers(std::shared_ptr<PreferencesStore> defaults);

  std::set<std::string> all() const;
  bool contains(ByteView identityKey) const;

  // Marks the device; nothing is written when it is marked already. True once the store holds it.
  bool add(ByteView identityKey) const;
  // Marks the device only while it is paired, the check and the write in one hold of the lock; false
  // with nothing written when it is not paired.
  bool addIfPaired(ByteView identityKey) const;
  // Unmarks a key text; nothing is written when it is not marked.
  bool remove(std::string_view keyText) const;

 private:
  bool write(const std::set<std::string>& keys) const;

  std::shared_ptr<PreferencesStore> defaults_;
};

}  // namespace qs

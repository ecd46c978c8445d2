#pragma once
// One host's preferences for the tests of the peer stores: a preferences file in memory, an item
// store for the integrity secret, and the protected store over them once protect() has run.

#include <cstdint>
#include <memory>
#include <string>

#include "kit/base/bytes.h"
#include "kit/store/protected_defaults.h"
#include "tests/support/fake_item_store.h"
#include "tests/support/fault_file_system.h"

namespace qs {

class PeerStoreHost {
 public:
  PeerStoreHost() : defaults(std::make_shared<PreferencesStore>(path, files)) {}
  ~PeerStoreHost() { ProtectedDefaults::uninstall(*defaults); }
  PeerStoreHost(const PeerStoreHost&) = delete;
  PeerStoreHost& operator=(const PeerStoreHost&) = delete;

  // Registers the protected store with the host's groups, as the host does at start-up.
  std::shared_ptr<ProtectedDefaults> protect() {
    KeychainIntegritySecret secret(items, "host");
    return ProtectedDefaults::start(defaults, ProtectedDefaults::Group::hostGroups(), secret);
  }
  // Another program of the same user, editing the file plainly.
  PreferencesStore outside() { return PreferencesStore(path, files); }

  bool pairingsTrusted() {
    auto registered = ProtectedDefaults::installed(*defaults);
    return registered && registered->trust("pairings").trusted;
  }

  const std::string path = "/home/u/.config/quillspan/preferences.json";
  std::shared_ptr<FaultFileSystem> files = std::make_shared<FaultFileSystem>();
  std::shared_ptr<FakeItemStore> items = std::make_shared<FakeItemStore>();
  std::shared_ptr<PreferencesStore> defaults;
};

// A 32-byte identity key made from one byte, so tests can name devices by number.
inline Bytes deviceKey(std::uint8_t n) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(n + i * 7);
  return key;
}

}  // namespace qs

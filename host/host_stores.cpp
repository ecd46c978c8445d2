/*
 * Wires the host's shared stores together in the order they depend on each other: the preferences,
 * the protected preferences signed over them, then the access log, which takes its key and
 * retention from the two before. openDefault only finds the user's own locations and leaves the
 * wiring to make.
 */
#include "host/host_stores.h"

#include "kit/store/file_item_store.h"
#include "kit/store/store_integrity.h"

namespace qs {

HostStores HostStores::make(Sources sources) {
  HostStores stores;
  // The source pointer is moved from here, so everything below must go through stores.defaults.
  stores.defaults = std::move(sources.defaults);
  KeychainIntegritySecret secret(std::move(sources.items), std::string(integrityAccount));
  stores.protectedDefaults =
      ProtectedDefaults::start(stores.defaults, ProtectedDefaults::Group::hostGroups(), secret);

  // The key callback holds its own reference to the protected preferences, so they live as long as
  // the log keeps the marker.
  AccessLog::Marker marker;
  // The head note's key comes from the integrity secret under the log's own store name, read at
  // every use so a secret that appears later is used.
  marker.key = [protectedDefaults = stores.protectedDefaults] {
    return protectedDefaults->integrity().key(AccessLog::storeName);
  };
  stores.accessLog = AccessLog::create(std::move(sources.accessLogDirectory), std::move(marker),
                                       SecuritySettings(stores.defaults).logRetentionMonths(),
                                       std::move(sources.clock), std::move(sources.accessLogQueue));
  stores.picturesQueue = std::move(sources.picturesQueue);
  stores.pasteboard = std::move(sources.pasteboard);
  return stores;
}

std::optional<HostStores> HostStores::openDefault(std::shared_ptr<Executor> accessLogQueue,
                                                  std::shared_ptr<Executor> picturesQueue,
                                                  std::shared_ptr<Pasteboard> pasteboard) {
  const auto preferencesPath = PreferencesStore::defaultPath();
  auto items = FileItemStore::openDefault();
  const auto accessLogDirectory = AccessLog::defaultDirectory();
  // One missing location fails the whole set, so a host never gets preferences without an access
  // log.
  if (!preferencesPath || !items || !accessLogDirectory) return std::nullopt;
  return make(Sources{std::make_shared<PreferencesStore>(*preferencesPath), std::move(items), *accessLogDirectory,
                      std::move(accessLogQueue), std::move(picturesQueue), std::move(pasteboard)});
}

}  // namespace qs

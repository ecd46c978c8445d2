#pragma once
// The IPv4 addresses a device remembers for each host it reached on the local network, newest
// first, at most four per host, under "knownHostAddresses" in the given preferences store. Only
// usable addresses (KnownHosts::isUsable) are ever stored. A stored value of another shape reads as
// no hosts; the next change replaces it with a well-formed one. Each change is one read-modify-write
// of the store, so two writers in one process never lose each other's change. Any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kit/device/device_preferences.h"
#include "kit/store/preferences_store.h"
#include "kit/wire/known_hosts.h"

namespace qs::KnownHosts {

inline constexpr const char* preferenceKey = "knownHostAddresses";
inline constexpr std::size_t maxAddressesPerHost = 4;

DevicePreferences::TextLists all(PreferencesStore& defaults);
std::vector<std::string> addresses(const std::string& hostID, PreferencesStore& defaults);
// The usable addresses of `reported` in their order, then the stored ones not among them, cut to
// four. Nothing changes for an empty host id or when no address is usable.
void remember(const std::vector<std::string>& reported, const std::string& hostID, PreferencesStore& defaults);
void forget(const std::string& hostID, PreferencesStore& defaults);

}  // namespace qs::KnownHosts

/*
 * Filters the reported addresses and leaves the reading, merging and removal of the lists to
 * DevicePreferences, with one preference key shared by all four functions.
 */
#include "kit/device/known_hosts.h"

namespace qs::KnownHosts {

DevicePreferences::TextLists all(PreferencesStore& defaults) {
  return DevicePreferences::textListsAt(defaults.snapshot(), preferenceKey);
}

std::vector<std::string> addresses(const std::string& hostID, PreferencesStore& defaults) {
  return DevicePreferences::hostList(defaults, preferenceKey, hostID);
}

void remember(const std::vector<std::string>& reported, const std::string& hostID, PreferencesStore& defaults) {
  std::vector<std::string> usable;
  for (const std::string& address : reported) {
    // Filtering comes before the merge, so an unusable address takes none of the
    // maxAddressesPerHost places.
    if (isUsable(address)) usable.push_back(address);
  }
  DevicePreferences::rememberInHostList(defaults, preferenceKey, hostID, std::move(usable), maxAddressesPerHost);
}

void forget(const std::string& hostID, PreferencesStore& defaults) {
  DevicePreferences::forgetHostList(defaults, preferenceKey, hostID);
}

}  // namespace qs::KnownHosts

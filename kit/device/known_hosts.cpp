#include "kit/device/known_hosts.h"

namespace qs::KnownHosts {

DevicePreferences::TextLists all(PreferencesStore& defaults) {
  return DevicePreferences::textListsAt(defaults.snapshot(), preferenceKey);
}

std::vector<std::string> addresses(const std::string& hostID, PreferencesStore& defaults) {
  const auto lists = all(defaults);
  const auto found = lists.find(hostID);
  return found == lists.end() ? std::vector<std::string>{} : found->second;
}

void remember(const std::vector<std::string>& reported, const std::string& hostID, PreferencesStore& defaults) {
  std::vector<std::string> usable;
  for (const std::string& address : reported) {
    if (isUsable(address)) usable.push_back(address);
  }
  if (hostID.empty() || usable.empty()) return;
  defaults.update([&](PreferencesStore::Values& values) {
    auto lists = DevicePreferences::textListsAt(values, preferenceKey);
    lists[hostID] = DevicePreferences::newestFirst(usable, lists[hostID], maxAddressesPerHost);
    values.insert_or_assign(preferenceKey, DevicePreferences::textListsValue(lists));
  });
}

void forget(const std::string& hostID, PreferencesStore& defaults) {
  defaults.update([&](PreferencesStore::Values& values) {
    auto lists = DevicePreferences::textListsAt(values, preferenceKey);
    lists.erase(hostID);
    values.insert_or_assign(preferenceKey, DevicePreferences::textListsValue(lists));
  });
}

}  // namespace qs::KnownHosts

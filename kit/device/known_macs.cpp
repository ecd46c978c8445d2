#include "kit/device/known_macs.h"

#include "kit/device/wake_on_lan.h"

namespace qs::KnownMacs {

DevicePreferences::TextLists all(PreferencesStore& defaults) {
  return DevicePreferences::textListsAt(defaults.snapshot(), preferenceKey);
}

std::vector<std::string> macs(const std::string& hostID, PreferencesStore& defaults) {
  const auto lists = all(defaults);
  const auto found = lists.find(hostID);
  return found == lists.end() ? std::vector<std::string>{} : found->second;
}

void remember(const std::vector<std::string>& reported, const std::string& hostID, PreferencesStore& defaults) {
  std::vector<std::string> normalized;
  for (const std::string& text : reported) {
    if (auto mac = WakeOnLan::normalizedMAC(text)) normalized.push_back(std::move(*mac));
  }
  if (hostID.empty() || normalized.empty()) return;
  defaults.update([&](PreferencesStore::Values& values) {
    auto lists = DevicePreferences::textListsAt(values, preferenceKey);
    lists[hostID] = DevicePreferences::newestFirst(normalized, lists[hostID], maxMacsPerHost);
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

}  // namespace qs::KnownMacs

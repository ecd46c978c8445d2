/*
 * Normalizes the reported hardware addresses and leaves the reading, merging and removal of the
 * lists to DevicePreferences, with one preference key shared by all four functions.
 */
#include "kit/device/known_macs.h"

#include "kit/device/wake_on_lan.h"

namespace qs::KnownMacs {

DevicePreferences::TextLists all(PreferencesStore& defaults) {
  return DevicePreferences::textListsAt(defaults.snapshot(), preferenceKey);
}

std::vector<std::string> macs(const std::string& hostID, PreferencesStore& defaults) {
  return DevicePreferences::hostList(defaults, preferenceKey, hostID);
}

void remember(const std::vector<std::string>& reported, const std::string& hostID, PreferencesStore& defaults) {
  std::vector<std::string> normalized;
  for (const std::string& text : reported) {
    // The normalized text is kept instead of the reported one, so new and stored entries are in
    // one form when they are merged.
    if (auto mac = WakeOnLan::normalizedMAC(text)) normalized.push_back(std::move(*mac));
  }
  DevicePreferences::rememberInHostList(defaults, preferenceKey, hostID, std::move(normalized), maxMacsPerHost);
}

void forget(const std::string& hostID, PreferencesStore& defaults) {
  DevicePreferences::forgetHostList(defaults, preferenceKey, hostID);
}

}  // namespace qs::KnownMacs

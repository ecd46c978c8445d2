#pragma once
// The hardware addresses each host reported, in normalized form, newest first, at most four per
// host, under "knownHostMacs" in the given preferences store. A stored value of another shape reads
// as no hosts; the next change writes a well-formed value over it. Each change is one
// read-modify-write of the store. Any thread.

#include <cstddef>
#include <string>
#include <vector>

#include "kit/device/device_preferences.h"
#include "kit/store/preferences_store.h"

namespace qs::KnownMacs {

inline constexpr const char* preferenceKey = "knownHostMacs";
inline constexpr std::size_t maxMacsPerHost = 4;

DevicePreferences::TextLists all(PreferencesStore& defaults);
std::vector<std::string> macs(const std::string& hostID, PreferencesStore& defaults);
// The texts that normalize, in their order, then the stored ones not among them, cut to four.
// Nothing changes for an empty host id or when no text normalizes.
void remember(const std::vector<std::string>& reported, const std::string& hostID, PreferencesStore& defaults);
void forget(const std::string& hostID, PreferencesStore& defaults);

}  // namespace qs::KnownMacs

#pragma once
// The reading rules every device-side model applies to the values it finds in the preferences
// store: a value of an unexpected kind counts as missing, never as an error. A boolean is only a
// boolean; an integer field takes an integer or a whole real (2 or 2.0), a real field an integer or a
// real. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/store/preference_value.h"
#include "kit/store/preferences_store.h"

namespace qs::DevicePreferences {

using TextLists = std::map<std::string, std::vector<std::string>>;

std::optional<bool> boolean(const PreferenceValue& value);
std::optional<std::int64_t> integer(const PreferenceValue& value);
std::optional<double> real(const PreferenceValue& value);

// The map under the key, or null when the key is missing or holds something else.
const PreferenceValue::Map* mapAt(const PreferencesStore::Values& values, const std::string& key);

// A map from texts to lists of texts; any other shape (also one bad entry) reads as empty.
TextLists textListsAt(const PreferencesStore::Values& values, const std::string& key);
PreferenceValue textListsValue(const TextLists& lists);

// `fresh` followed by the entries of `stored` that are not in `fresh`, cut to the first `limit`.
std::vector<std::string> newestFirst(std::vector<std::string> fresh, const std::vector<std::string>& stored,
                                     std::size_t limit);

// Per-host lists of texts under one key (known addresses, known hardware addresses): each change is
// one read-modify-write of the store.
std::vector<std::string> hostList(PreferencesStore& defaults, const std::string& key, const std::string& hostID);
// Puts `fresh` in front of the host's stored list (see newestFirst); nothing changes for an empty
// host id or nothing fresh.
void rememberInHostList(PreferencesStore& defaults, const std::string& key, const std::string& hostID,
                        std::vector<std::string> fresh, std::size_t limit);
void forgetHostList(PreferencesStore& defaults, const std::string& key, const std::string& hostID);

}  // namespace qs::DevicePreferences

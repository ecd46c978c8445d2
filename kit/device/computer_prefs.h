#pragma once
// One ComputerSettings record per computer under "computerSettings" in the given preferences store,
// at most 64 computers: saving one more evicts the least recently used others (by "hostLastUsed" in
// the same store; none counts as 0; ties by key in code-point order), never the one just saved.
// Each change is one read-modify-write of the store. Any thread.

#include <cstddef>
#include <functional>
#include <string>

#include "kit/device/computer_settings.h"
#include "kit/store/preferences_store.h"

namespace qs::ComputerPrefs {

inline constexpr const char* preferenceKey = "computerSettings";
inline constexpr std::size_t maxComputers = 64;
inline constexpr std::size_t maxKeyLength = 255;  // characters

// The record of a computer; the default record when it has none.
ComputerSettings settings(const std::string& computer, PreferencesStore& defaults);
// A record at its defaults removes the entry; an empty key or one of more than 255 characters stores
// nothing.
void save(const ComputerSettings& record, const std::string& computer, PreferencesStore& defaults);
// Reads the record, lets `change` edit it and saves the result, in one write. `change` may run more
// than once (when another program changed the file meanwhile) and must not use the store.
void update(const std::string& computer, PreferencesStore& defaults,
            const std::function<void(ComputerSettings&)>& change);
void remove(const std::string& computer, PreferencesStore& defaults);

// The same as steps of a larger change of the values.
void saveIn(PreferencesStore::Values& values, const ComputerSettings& record, const std::string& computer);
void removeIn(PreferencesStore::Values& values, const std::string& computer);

}  // namespace qs::ComputerPrefs

/*
 * Keeps a table of per-computer settings records inside one preference value and bounds its size.
 * Each change decodes the table from the values, edits the copy and writes it back within a single
 * store update. save() and update() both end in saveIn(), which does the evicting, while
 * settings() only decodes a snapshot. Checking the fields of a record is left to ComputerSettings.
 */
#include "kit/device/computer_prefs.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "kit/base/graphemes.h"
#include "kit/device/device_preferences.h"
#include "kit/device/host_list_prefs.h"

namespace qs::ComputerPrefs {
namespace {

using Values = PreferencesStore::Values;
using Records = std::map<std::string, PreferenceValue::Map>;

// Entries that are no dictionary are left out (and so dropped by the next write).
Records recordsIn(const Values& values) {
  Records out;
  const PreferenceValue::Map* map = DevicePreferences::mapAt(values, preferenceKey);
  if (map == nullptr) return out;
  for (const auto& [computer, record] : *map) {
    if (record.asMap() != nullptr) out.emplace(computer, *record.asMap());
  }
  return out;
}

void write(Values& values, Records records) {
  PreferenceValue::Map map;
  for (auto& [computer, record] : records) map.emplace(computer, PreferenceValue::map(std::move(record)));
  values.insert_or_assign(preferenceKey, PreferenceValue::map(std::move(map)));
}

bool isStorableKey(const std::string& computer) {
  return !computer.empty() && graphemeCount(computer) <= maxKeyLength;
}

}  // namespace

ComputerSettings settings(const std::string& computer, PreferencesStore& defaults) {
  const Records records = recordsIn(defaults.snapshot());
  const auto found = records.find(computer);
  return found == records.end() ? ComputerSettings{} : ComputerSettings::fromDictionary(found->second);
}

void saveIn(Values& values, const ComputerSettings& record, const std::string& computer) {
  if (!isStorableKey(computer)) return;
  Records records = recordsIn(values);
  PreferenceValue::Map form = record.dictionary();
  // An empty form means the record is at its defaults. Erasing it keeps such a computer from
  // taking one of the 64 places, and settings() returns the same defaults for a missing entry.
  if (form.empty()) {
    records.erase(computer);
  } else {
    records.insert_or_assign(computer, std::move(form));
  }
  if (records.size() > maxComputers) {
    const auto used = HostListPrefs::lastUsedIn(values);
    std::vector<std::pair<double, std::string>> others;
    for (const auto& entry : records) {
      if (entry.first == computer) continue;
      const auto found = used.find(entry.first);
      // A NaN time counts as 0 because NaN has no place in an ordering and would break the sort
      // below.
      const double seconds = found == used.end() || std::isnan(found->second) ? 0 : found->second;
      others.emplace_back(seconds, entry.first);
    }
    // Oldest first, then by key: with 66 records the excess is 2, so the first two of the 65
    // others go. The computer being saved is not in this list and so stays.
    std::sort(others.begin(), others.end());
    const std::size_t excess = records.size() - maxComputers;
    for (std::size_t i = 0; i < excess && i < others.size(); ++i) records.erase(others[i].second);
  }
  write(values, std::move(records));
}

void save(const ComputerSettings& record, const std::string& computer, PreferencesStore& defaults) {
  if (!isStorableKey(computer)) return;
  defaults.update([&](Values& values) { saveIn(values, record, computer); });
}

void update(const std::string& computer, PreferencesStore& defaults,
            const std::function<void(ComputerSettings&)>& change) {
  if (!isStorableKey(computer)) return;
  // The record is built inside the function, so a rerun starts from the values it is given and not
  // from an earlier edit.
  defaults.update([&](Values& values) {
    const Records records = recordsIn(values);
    const auto found = records.find(computer);
    ComputerSettings record =
        found == records.end() ? ComputerSettings{} : ComputerSettings::fromDictionary(found->second);
    change(record);
    saveIn(values, record, computer);
  });
}

void removeIn(Values& values, const std::string& computer) {
  Records records = recordsIn(values);
  if (records.erase(computer) == 0) return;
  write(values, std::move(records));
}

void remove(const std::string& computer, PreferencesStore& defaults) {
  defaults.update([&](Values& values) { removeIn(values, computer); });
}

}  // namespace qs::ComputerPrefs

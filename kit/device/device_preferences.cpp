/*
 * Reads typed values out of loosely typed preferences and keeps per-host text lists under one
 * preference key. The readers return absent, null or empty for a wrong kind instead of failing.
 * The list functions share textListsAt() and textListsValue(): a change decodes the whole table,
 * edits one host's entry and replaces the table in one store update, with newestFirst() setting
 * order and length.
 */
#include "kit/device/device_preferences.h"

#include <algorithm>
#include <cmath>

namespace qs::DevicePreferences {

std::optional<bool> boolean(const PreferenceValue& value) {
  if (const bool* b = value.asBoolean()) return *b;
  return std::nullopt;
}

// A real of 60.0 gives 60; 59.5, NaN, infinities and values beyond 64 bits give nothing. The range
// test must precede the cast, which is undefined for a double that does not fit.
std::optional<std::int64_t> integer(const PreferenceValue& value) {
  if (const std::int64_t* i = value.asInteger()) return *i;
  if (const double* d = value.asReal()) {
    // The bounds are exact doubles: -2^63 fits, 2^63 does not.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

// NaN and infinity pass through, so a caller that needs a finite number must check. Integers
// beyond 2^53 may be rounded.
std::optional<double> real(const PreferenceValue& value) {
  if (const double* d = value.asReal()) return *d;
  if (const std::int64_t* i = value.asInteger()) return static_cast<double>(*i);
  return std::nullopt;
}

const PreferenceValue::Map* mapAt(const PreferencesStore::Values& values, const std::string& key) {
  const auto found = values.find(key);
  return found == values.end() ? nullptr : found->second.asMap();
}

// All or nothing: one entry that is no list, or one item that is no text, makes the entire result
// empty, not just that host's list.
TextLists textListsAt(const PreferencesStore::Values& values, const std::string& key) {
  const PreferenceValue::Map* map = mapAt(values, key);
  if (map == nullptr) return {};
  TextLists out;
  for (const auto& [name, entry] : *map) {
    const PreferenceValue::List* list = entry.asList();
    if (list == nullptr) return {};
    std::vector<std::string> texts;
    texts.reserve(list->size());
    for (const PreferenceValue& item : *list) {
      if (item.asText() == nullptr) return {};
      texts.push_back(*item.asText());
    }
    out.emplace(name, std::move(texts));
  }
  return out;
}

PreferenceValue textListsValue(const TextLists& lists) {
  PreferenceValue::Map map;
  for (const auto& [name, texts] : lists) {
    PreferenceValue::List list;
    list.reserve(texts.size());
    for (const std::string& text : texts) list.push_back(PreferenceValue::text(text));
    map.emplace(name, PreferenceValue::list(std::move(list)));
  }
  return PreferenceValue::map(std::move(map));
}

// Fresh texts lead, and stored ones follow unless already among them: fresh b, c with stored a, b
// gives b, c, a, and a limit of 2 then cuts the a.
std::vector<std::string> newestFirst(std::vector<std::string> fresh, const std::vector<std::string>& stored,
                                     std::size_t limit) {
  const std::size_t freshCount = fresh.size();
  for (const std::string& old : stored) {
    // Only the original fresh part is searched, so repeats within stored survive. begin() is taken
    // anew each time because push_back() may move the elements.
    if (std::find(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(freshCount), old) ==
        fresh.begin() + static_cast<std::ptrdiff_t>(freshCount)) {
      fresh.push_back(old);
    }
  }
  if (fresh.size() > limit) fresh.resize(limit);
  return fresh;
}

std::vector<std::string> hostList(PreferencesStore& defaults, const std::string& key, const std::string& hostID) {
  const auto lists = textListsAt(defaults.snapshot(), key);
  const auto found = lists.find(hostID);
  return found == lists.end() ? std::vector<std::string>{} : found->second;
}

void rememberInHostList(PreferencesStore& defaults, const std::string& key, const std::string& hostID,
                        std::vector<std::string> fresh, std::size_t limit) {
  if (hostID.empty() || fresh.empty()) return;
  defaults.update([&](PreferencesStore::Values& values) {
    auto lists = textListsAt(values, key);
    lists[hostID] = newestFirst(std::move(fresh), lists[hostID], limit);
    values.insert_or_assign(key, textListsValue(lists));
  });
}

// The table is written back even when the host had no list.
void forgetHostList(PreferencesStore& defaults, const std::string& key, const std::string& hostID) {
  defaults.update([&](PreferencesStore::Values& values) {
    auto lists = textListsAt(values, key);
    lists.erase(hostID);
    values.insert_or_assign(key, textListsValue(lists));
  });
}

}  // namespace qs::DevicePreferences

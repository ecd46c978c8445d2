/*
 * Keeps the per-host preferences behind the host list and sorts host ids by them. Helpers ending
 * in In work on a set of values already in hand, and the public functions wrap them in a snapshot
 * for reading or an update for changing. That split lets forget combine several changes in one
 * update, and lets ordered take favourites and aliases from one snapshot. Setters parse the whole
 * stored table, change one host and write the table back.
 */
#include "kit/device/host_list_prefs.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "kit/base/graphemes.h"
#include "kit/base/unicode_category.h"
#include "kit/base/utf8.h"
#include "kit/device/computer_prefs.h"
#include "kit/device/device_preferences.h"

namespace qs::HostListPrefs {

std::string cleanAlias(std::string_view text) {
  return keepCodePoints(text, [](char32_t c) {
    // U+2028 and U+2029 are neither control nor format characters in Unicode, so they have to be
    // named here. Removed characters leave no space behind: "a", line feed, "b" becomes "ab".
    const bool lineBreak = (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
    return !(lineBreak || isControl(c) || isFormat(c));
  });
}

double systemWallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

using Values = PreferencesStore::Values;

std::set<std::string> favoritesIn(const Values& values) {
  const auto found = values.find(favoritesKey);
  if (found == values.end() || found->second.asList() == nullptr) return {};
  std::set<std::string> out;
  for (const PreferenceValue& id : *found->second.asList()) {
    // An entry that is no text empties the whole set, so a following setFavorite starts from
    // nothing.
    if (id.asText() == nullptr) return {};
    out.insert(*id.asText());
  }
  return out;
}

std::map<std::string, std::string> aliasesIn(const Values& values) {
  const PreferenceValue::Map* map = DevicePreferences::mapAt(values, aliasesKey);
  if (map == nullptr) return {};
  std::map<std::string, std::string> out;
  for (const auto& [id, alias] : *map) {
    if (alias.asText() == nullptr) return {};
    out.emplace(id, *alias.asText());
  }
  return out;
}

void setFavoriteIn(Values& values, const std::string& hostID, bool on) {
  auto ids = favoritesIn(values);
  if (on) {
    ids.insert(hostID);
  } else {
    ids.erase(hostID);
  }
  PreferenceValue::List list;
  for (const std::string& id : ids) list.push_back(PreferenceValue::text(id));  // std::set: code-point order
  values.insert_or_assign(favoritesKey, PreferenceValue::list(std::move(list)));
}

void setAliasIn(Values& values, const std::optional<std::string>& alias, const std::string& hostID) {
  auto all = aliasesIn(values);
  // Cleaning comes before trimming because a removed character can hide a space at the edge:
  // "Mac", space, line feed first becomes "Mac" with a trailing space, then "Mac". A missing alias
  // becomes the empty text and so takes the removal branch below.
  const std::string cleaned = trimCodePoints(cleanAlias(alias.value_or(std::string())), [](char32_t c) {
    return c == U'\t' || isSpaceSeparator(c);
  });
  // Compared before the cut, so a host id longer than the limit is still recognised as equal to
  // its alias.
  if (cleaned.empty() || cleaned == hostID) {
    all.erase(hostID);
  } else {
    // Counts graphemes, not bytes, so the cut does not split a character made of several code
    // points.
    all.insert_or_assign(hostID, cutToGraphemes(cleaned, maxAliasLength));
  }
  PreferenceValue::Map map;
  for (const auto& [id, text] : all) map.emplace(id, PreferenceValue::text(text));
  values.insert_or_assign(aliasesKey, PreferenceValue::map(std::move(map)));
}

void writeLastUsed(Values& values, const std::map<std::string, double>& table) {
  PreferenceValue::Map map;
  for (const auto& [id, seconds] : table) map.emplace(id, PreferenceValue::real(seconds));
  values.insert_or_assign(lastUsedKey, PreferenceValue::map(std::move(map)));
}

}  // namespace

std::map<std::string, double> lastUsedIn(const Values& values) {
  const PreferenceValue::Map* map = DevicePreferences::mapAt(values, lastUsedKey);
  if (map == nullptr) return {};
  std::map<std::string, double> out;
  for (const auto& [id, seconds] : *map) {
    // Accepts whole numbers stored as integers too; writeLastUsed turns them into reals at the
    // next change.
    const auto number = DevicePreferences::real(seconds);
    if (!number) return {};
    out.emplace(id, *number);
  }
  return out;
}

std::map<std::string, double> lastUsed(PreferencesStore& defaults) { return lastUsedIn(defaults.snapshot()); }

void touch(const std::string& hostID, PreferencesStore& defaults, const WallClock& now) {
  if (hostID.empty()) return;
  // The clock is read before the update starts, so a caller's clock function does not run inside
  // it.
  const double seconds = now();
  defaults.update([&](Values& values) {
    auto table = lastUsedIn(values);
    table.insert_or_assign(hostID, seconds);
    writeLastUsed(values, table);
  });
}

std::set<std::string> favorites(PreferencesStore& defaults) { return favoritesIn(defaults.snapshot()); }

bool isFavorite(const std::string& hostID, PreferencesStore& defaults) {
  return favorites(defaults).count(hostID) != 0;
}

void setFavorite(const std::string& hostID, bool on, PreferencesStore& defaults) {
  defaults.update([&](Values& values) { setFavoriteIn(values, hostID, on); });
}

std::map<std::string, std::string> aliases(PreferencesStore& defaults) { return aliasesIn(defaults.snapshot()); }

std::string displayName(const std::string& hostID, PreferencesStore& defaults) {
  const auto all = aliases(defaults);
  const auto found = all.find(hostID);
  return found == all.end() ? hostID : found->second;
}

void setAlias(const std::optional<std::string>& alias, const std::string& hostID, PreferencesStore& defaults) {
  defaults.update([&](Values& values) { setAliasIn(values, alias, hostID); });
}

Sort sort(PreferencesStore& defaults) {
  const auto value = defaults.object(sortKey);
  // Only the exact text "name" selects the order by name; a missing or different value means
  // recent.
  return value && value->asText() != nullptr && *value->asText() == "name" ? Sort::name : Sort::recent;
}

void setSort(Sort sort, PreferencesStore& defaults) {
  defaults.set(sortKey, PreferenceValue::text(sort == Sort::name ? "name" : "recent"));
}

std::vector<std::string> ordered(std::vector<std::string> hostIDs, const std::map<std::string, double>& lastUsed,
                                 Sort sort, PreferencesStore& defaults) {
  const Values values = defaults.snapshot();
  const auto favs = favoritesIn(values);
  const auto names = aliasesIn(values);

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
  // Without a collator the comparison below falls back to the plain byte order of the names.
  if (U_FAILURE(status)) collator.reset();
  // Secondary strength ignores case but keeps accents apart: "Mac" equals "mac", while "Buro"
  // differs from "Büro".
  if (collator) collator->setStrength(icu::Collator::SECONDARY);

  struct Row {
    std::string id;
    bool favorite;
    double used;
    std::string name;
  };
  std::vector<Row> rows;
  rows.reserve(hostIDs.size());
  for (std::string& id : hostIDs) {
    const auto used = lastUsed.find(id);
    // A time that is no number orders as never used, so the order stays well defined.
    const double seconds = used == lastUsed.end() || std::isnan(used->second) ? 0 : used->second;
    const auto alias = names.find(id);
    // The name is copied from the id here, before the id is moved into the row below.
    std::string name = alias == names.end() ? id : alias->second;
    const bool favorite = favs.count(id) != 0;
    rows.push_back(Row{std::move(id), favorite, seconds, std::move(name)});
  }
  // Each criterion decides only when the earlier ones tie. With recent, a favourite used at 100
  // still precedes a non-favourite used at 200. Hosts "b" and "a" named "Mac" and "mac", with
  // equal marks and times, tie in the collator, so the ids put "a" first. Repeated ids compare
  // equal and both stay in the result.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    if (a.favorite != b.favorite) return a.favorite;
    if (sort == Sort::recent && a.used != b.used) return a.used > b.used;
    if (collator) {
      UErrorCode compareStatus = U_ZERO_ERROR;
      const UCollationResult byName = collator->compareUTF8(a.name, b.name, compareStatus);
      if (U_SUCCESS(compareStatus) && byName != UCOL_EQUAL) return byName == UCOL_LESS;
    } else if (a.name != b.name) {
      return a.name < b.name;
    }
    return a.id < b.id;
  });
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (Row& row : rows) out.push_back(std::move(row.id));
  return out;
}

void forget(const std::string& hostID, PreferencesStore& defaults) {
  // One update covers all four removals, so no other writer can get in between them. The
  // favourites, aliases and last-use tables are written back even when the host was in none of
  // them.
  defaults.update([&](Values& values) {
    setFavoriteIn(values, hostID, false);
    setAliasIn(values, std::nullopt, hostID);
    auto table = lastUsedIn(values);
    table.erase(hostID);
    writeLastUsed(values, table);
    ComputerPrefs::removeIn(values, hostID);
  });
}

}  // namespace qs::HostListPrefs

/*
 * Maps between host kinds, their stored texts and their labels, and keeps one kind per host id in
 * the preferences store. Reading and writing both go through kindsIn, so they agree on which
 * stored shapes count. The store holds the raw texts, which become a HostKind only when stored
 * looks one up.
 */
#include "kit/device/host_kind.h"

#include "kit/device/device_preferences.h"
#include "kit/base/text_case.h"

namespace qs::HostKinds {

HostKind fromOS(std::string_view os) {
  const std::string lower = lowerCased(os);
  // Searching backwards from position 0 tests the prefix only, so "Darwin", which merely contains
  // "win", ends up as mac.
  if (lower.rfind("win", 0) == 0) return HostKind::windows;
  if (lower.rfind("linux", 0) == 0) return HostKind::linux;
  return HostKind::mac;
}

std::optional<HostKind> fromRaw(std::string_view raw) {
  for (HostKind kind : allHostKinds) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

std::string_view rawValue(HostKind kind) {
  switch (kind) {
    case HostKind::windows:
      return "windows";
    case HostKind::linux:
      return "linux";
    case HostKind::mac:
      break;
  }
  return "mac";
}

std::string_view label(HostKind kind) { return isPC(kind) ? "PC" : "Mac"; }

bool isPC(HostKind kind) { return kind != HostKind::mac; }

namespace {

// Host id to raw text; another shape (also one entry that is no text) reads as empty.
std::map<std::string, std::string> kindsIn(const PreferencesStore::Values& values) {
  std::map<std::string, std::string> out;
  const PreferenceValue::Map* map = DevicePreferences::mapAt(values, preferenceKey);
  if (map == nullptr) return out;
  for (const auto& [hostID, raw] : *map) {
    // One bad entry discards the whole map, so the next store call writes a map with just its own
    // host.
    if (raw.asText() == nullptr) return {};
    out.emplace(hostID, *raw.asText());
  }
  return out;
}

}  // namespace

std::optional<HostKind> stored(const std::string& hostID, PreferencesStore& defaults) {
  const auto kinds = kindsIn(defaults.snapshot());
  const auto found = kinds.find(hostID);
  // A text that fromRaw does not know reads like a missing entry.
  return found == kinds.end() ? std::nullopt : fromRaw(found->second);
}

void store(HostKind kind, const std::string& hostID, PreferencesStore& defaults) {
  if (hostID.empty()) return;
  defaults.update([&](PreferencesStore::Values& values) {
    // Works on raw texts, so entries of other hosts with an unknown kind survive the rewrite.
    auto kinds = kindsIn(values);
    kinds.insert_or_assign(hostID, std::string(rawValue(kind)));
    PreferenceValue::Map map;
    for (const auto& [id, raw] : kinds) map.emplace(id, PreferenceValue::text(raw));
    values.insert_or_assign(preferenceKey, PreferenceValue::map(std::move(map)));
  });
}

}  // namespace qs::HostKinds

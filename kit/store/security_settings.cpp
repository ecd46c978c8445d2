/*
 * Translates the security settings between typed values and one map of texts stored under
 * storeKey. The typed getters each take one reading of the store, look up their key and use a
 * default when it is absent. If a guard is registered for the store, map reads and setter writes
 * go through it, and an untrusted reading makes those getters answer with protective values.
 * Without a guard, older top-level booleans take precedence over the map. Setters rewrite the
 * whole map, so the current one must be read under the same lock or update as the write.
 */
#include "kit/store/security_settings.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "kit/store/retention_choices.h"
#include "kit/store/protected_defaults.h"

namespace qs {

namespace {

constexpr int protectiveIdleMinutes = 5;
// Works out as 24 from the choices 3, 12 and 24, and follows the list if a longer one is added.
constexpr int protectiveRetentionMonths =
    *std::max_element(AccessLogRetention::choices.begin(), AccessLogRetention::choices.end());

// Holds in stored form what the getters answer while the group is untrusted. setString() starts
// from it, so changing one setting then does not loosen the others. Keep it in step with the
// protective values the getters use.
SecuritySettings::Dictionary protectiveDictionary() {
  return {
      {std::string(SecuritySettings::requireHardenedKey), "1"},
      {std::string(SecuritySettings::shareRelayKey), "0"},
      {std::string(SecuritySettings::lockOnEndKey), "1"},
      {std::string(SecuritySettings::confirmConnectionsKey), "1"},
      {std::string(SecuritySettings::idleMinutesKey), std::to_string(protectiveIdleMinutes)},
      {std::string(SecuritySettings::logRetentionMonthsKey), std::to_string(protectiveRetentionMonths)},
  };
}

SecuritySettings::Dictionary toDictionary(const PreferenceValue* value) {
  SecuritySettings::Dictionary out;
  if (value == nullptr || value->asMap() == nullptr) return out;
  for (const auto& [key, item] : *value->asMap()) {
    // One entry that is not text makes the whole map count as empty, so no partly read map gets
    // out.
    if (item.asText() == nullptr) return {};
    out.emplace(key, *item.asText());
  }
  return out;
}

PreferenceValue toValue(const SecuritySettings::Dictionary& dictionary) {
  PreferenceValue::Map map;
  for (const auto& [key, text] : dictionary) map.emplace(key, PreferenceValue::text(text));
  return PreferenceValue::map(std::move(map));
}

bool isLegacyKey(std::string_view key) {
  return std::find(SecuritySettings::legacyKeys.begin(), SecuritySettings::legacyKeys.end(), key) !=
         SecuritySettings::legacyKeys.end();
}

// An optional "+" or "-", then decimal digits only, within the signed 64-bit range.
std::optional<long long> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Empty text and a lone sign stop here, which also guarantees that text has a first character
  // for the test below.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a leading "-" but not a "+".
  const std::string_view signedDigits = text.front() == '-' ? text : digits;
  long long value = 0;
  // "+12" is read from "12", while "-12" is read with its sign.
  auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  // Refuses numbers out of range, such as 9223372036854775808, one more than a signed 64-bit
  // integer holds.
  if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

bool isIdleChoice(long long minutes) {
  return std::find(SecuritySettings::idleChoices.begin(), SecuritySettings::idleChoices.end(), minutes) !=
         SecuritySettings::idleChoices.end();
}

}  // namespace

SecuritySettings::SecuritySettings(std::shared_ptr<PreferencesStore> defaults) : defaults_(std::move(defaults)) {}

// With a guard the legacy map stays empty, so top-level booleans cannot override the guarded
// settings. Without one they are collected for textIn() to prefer.
SecuritySettings::Reading SecuritySettings::readSettings() const {
  if (auto registered = ProtectedDefaults::installed(*defaults_)) {
    auto reading = registered->read(std::string(storeKey));
    if (!reading.state.trusted) return {true, {}, {}};
    return {false, toDictionary(reading.value ? &*reading.value : nullptr), {}};
  }
  // One snapshot serves both the map and the legacy booleans, so they belong to the same moment.
  const PreferencesStore::Values values = defaults_->snapshot();
  auto stored = values.find(std::string(storeKey));
  Reading reading{false, toDictionary(stored == values.end() ? nullptr : &stored->second), {}};
  for (std::string_view key : legacyKeys) {
    auto top = values.find(std::string(key));
    if (top != values.end() && top->second.asBoolean() != nullptr) {
      reading.legacy.emplace(key, *top->second.asBoolean() ? "1" : "0");
    }
  }
  return reading;
}

std::optional<std::string> SecuritySettings::textIn(const Reading& reading, std::string_view key) {
  const std::string name(key);
  if (auto top = reading.legacy.find(name); top != reading.legacy.end()) return top->second;
  if (auto found = reading.dictionary.find(name); found != reading.dictionary.end()) return found->second;
  return std::nullopt;
}

std::optional<std::string> SecuritySettings::string(std::string_view key) const { return textIn(readSettings(), key); }

// The fallback answers for an absent setting and the protective value for an untrusted group, and
// they can be opposites: shareRelay() is true when nothing is stored but false when untrusted.
// Stored text other than "1" is false, whatever the fallback.
bool SecuritySettings::boolean(std::string_view key, bool fallback, bool protective) const {
  const Reading reading = readSettings();
  if (reading.untrusted) return protective;
  auto text = textIn(reading, key);
  if (!text) return fallback;
  return *text == "1";
}

bool SecuritySettings::requireHardened() const { return boolean(requireHardenedKey, false, true); }
bool SecuritySettings::shareRelay() const { return boolean(shareRelayKey, true, false); }
bool SecuritySettings::lockOnEnd() const { return boolean(lockOnEndKey, false, true); }
bool SecuritySettings::confirmConnections() const { return boolean(confirmConnectionsKey, false, true); }

int SecuritySettings::idleMinutes() const {
  const Reading reading = readSettings();
  if (reading.untrusted) return protectiveIdleMinutes;
  auto text = textIn(reading, idleMinutesKey);
  auto minutes = text ? parseDecimal(*text) : std::nullopt;
  // Absent, malformed and unlisted values all give 0. The choice is tested before the cast, so
  // 4294967301 is refused and not cut down to 5 in a 32-bit int.
  return minutes && isIdleChoice(*minutes) ? static_cast<int>(*minutes) : 0;
}

int SecuritySettings::logRetentionMonths() const {
  const Reading reading = readSettings();
  if (reading.untrusted) return protectiveRetentionMonths;
  auto text = textIn(reading, logRetentionMonthsKey);
  auto months = text ? parseDecimal(*text) : std::nullopt;
  // A stored "6" gives 12, as it is not among the choices.
  return months && AccessLogRetention::isChoice(*months) ? static_cast<int>(*months)
                                                         : AccessLogRetention::defaultMonths;
}

// An unlisted number is stored as 0 and not refused, so the result tells only whether the write
// succeeded.
bool SecuritySettings::setIdleMinutes(long long minutes) const {
  return setString(std::to_string(isIdleChoice(minutes) ? minutes : 0), idleMinutesKey);
}

bool SecuritySettings::setLogRetentionMonths(long long months) const {
  return setString(std::to_string(AccessLogRetention::isChoice(months) ? months : AccessLogRetention::defaultMonths),
                   logRetentionMonthsKey);
}

// Without a guard there is nothing to judge, and the answer is true. With one, state() may also
// raise the failure event.
bool SecuritySettings::isTrusted() const {
  auto registered = ProtectedDefaults::installed(*defaults_);
  return !registered || registered->state(groupName).trusted;
}

SecuritySettings::Dictionary SecuritySettings::dictionary() const { return readSettings().dictionary; }

bool SecuritySettings::setString(std::string_view text, std::string_view key) const {
  const std::string name(key);
  const bool legacy = isLegacyKey(key);
  if (auto registered = ProtectedDefaults::installed(*defaults_)) {
    // Held from the read to the write, so another thread's change through the guard cannot fall
    // between them and be lost. The lock is recursive, so the calls below can take it again.
    std::lock_guard hold(registered->lock());
    auto reading = registered->read(std::string(storeKey));
    Dictionary dictionary =
        reading.state.trusted ? toDictionary(reading.value ? &*reading.value : nullptr) : protectiveDictionary();
    dictionary.insert_or_assign(name, std::string(text));
    bool stored = registered->set(toValue(dictionary), std::string(storeKey));
    // The legacy boolean follows in a write of its own, after the map is stored. A false result
    // can therefore mean that the map changed but the boolean did not.
    if (stored && legacy) stored = defaults_->set(name, PreferenceValue::boolean(text == "1"));
    return stored;
  }
  // Here the map and the legacy boolean change in one update. Both must change, since textIn()
  // prefers the boolean and would otherwise go on giving the old setting.
  return defaults_->update([&](PreferencesStore::Values& values) {
    auto current = values.find(std::string(storeKey));
    Dictionary dictionary = toDictionary(current == values.end() ? nullptr : &current->second);
    dictionary.insert_or_assign(name, std::string(text));
    values.insert_or_assign(std::string(storeKey), toValue(dictionary));
    if (legacy) values.insert_or_assign(name, PreferenceValue::boolean(text == "1"));
  });
}

void SecuritySettings::migrateLegacyKeys() const {
  defaults_->update([&](PreferencesStore::Values& values) {
    // An existing map ends the migration, so calling this again never overwrites later choices.
    if (values.count(std::string(storeKey)) != 0) return;
    Dictionary dictionary;
    for (std::string_view key : legacyKeys) {
      auto top = values.find(std::string(key));
      if (top != values.end() && top->second.asBoolean() != nullptr) {
        dictionary.emplace(key, *top->second.asBoolean() ? "1" : "0");
      }
    }
    // With no legacy booleans nothing is stored, as an empty map would make the test above block a
    // later migration.
    if (!dictionary.empty()) values.insert_or_assign(std::string(storeKey), toValue(dictionary));
  });
}

namespace HardenedSetting {

// Reads the store afresh on each call, so the answer follows changes; it is true while the group
// is untrusted.
bool isRequired(const std::shared_ptr<PreferencesStore>& defaults) {
  return SecuritySettings(defaults).requireHardened();
}

}  // namespace HardenedSetting

}  // namespace qs

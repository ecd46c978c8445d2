#pragma once
// The host's six security options, kept together as texts in one preferences map under
// "securitySettings", the only key of the protected group "settings". Each option has a default
// for while it was never set and a protective value for while the group is untrusted: a tampered,
// unsigned or unreadable settings map never weakens the host, it makes it as strict as it can be.
//
// | option               | stored       | default | protective |
// | requireHardened      | "1" / "0"    | false   | true       |
// | shareRelay           | "1" / "0"    | true    | false      |
// | lockOnEnd            | "1" / "0"    | false   | true       |
// | confirmConnections   | "1" / "0"    | false   | true       |
// | idleMinutes          | decimal text | 0       | 5          |
// | logRetentionMonths   | decimal text | 12      | 24         |
//
// Stored texts of the wrong form never fail a read: booleans other than "1" read as false, numbers
// that do not parse or are not among the allowed values read as 0 (idle) or 12 (retention).
// Three options also have older top-level boolean keys, read only when no protected store is
// registered and still written beside the map.
//
// Holds no state of its own. A write reads the map, changes one entry and writes it back as one
// step under the protected store's lock (or as one preferences update when none is registered).

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/store/preferences_store.h"

namespace qs {

class SecuritySettings {
 public:
  using Dictionary = std::map<std::string, std::string>;

  static constexpr std::string_view storeKey = "securitySettings";
  static constexpr std::string_view groupName = "settings";

  static constexpr std::string_view requireHardenedKey = "requireHardened";
  static constexpr std::string_view shareRelayKey = "shareRelay";
  static constexpr std::string_view lockOnEndKey = "lockOnEnd";
  static constexpr std::string_view confirmConnectionsKey = "confirmConnections";
  static constexpr std::string_view idleMinutesKey = "idleMinutes";
  static constexpr std::string_view logRetentionMonthsKey = "logRetentionMonths";

  static constexpr std::array<int, 5> idleChoices{0, 5, 15, 30, 60};
  static constexpr std::array<std::string_view, 3> legacyKeys{requireHardenedKey, shareRelayKey, lockOnEndKey};

  explicit SecuritySettings(std::shared_ptr<PreferencesStore> defaults);

  const std::shared_ptr<PreferencesStore>& defaults() const { return defaults_; }

  bool requireHardened() const;
  bool shareRelay() const;
  bool lockOnEnd() const;
  bool confirmConnections() const;
  int idleMinutes() const;
  int logRetentionMonths() const;

  // Each setter returns true once the change is stored; false when it was dropped (no integrity
  // secret this run) or the preferences file could not be written.
  bool setRequireHardened(bool on) const { return setBoolean(requireHardenedKey, on); }
  bool setShareRelay(bool on) const { return setBoolean(shareRelayKey, on); }
  bool setLockOnEnd(bool on) const { return setBoolean(lockOnEndKey, on); }
  bool setConfirmConnections(bool on) const { return setBoolean(confirmConnectionsKey, on); }
  // A value that is not allowed is stored as 0.
  bool setIdleMinutes(long long minutes) const;
  // A value that is not allowed is stored as 12.
  bool setLogRetentionMonths(long long months) const;

  // True when no protected store is registered for these preferences, or its group "settings" is
  // trusted. While false, the panel writes an option even when unchanged, to start the group afresh.
  bool isTrusted() const;

  // The shared steps of the options.
  std::optional<std::string> string(std::string_view key) const;
  // Starts from the protective map when the group is untrusted, so one write after tampering keeps
  // every other option strict instead of letting it fall back to its default.
  bool setString(std::string_view text, std::string_view key) const;
  bool boolean(std::string_view key, bool fallback, bool protective) const;
  // The stored map; empty when it is absent, untrusted or not a map of texts to texts.
  Dictionary dictionary() const;

  // Builds the map from the older top-level booleans when the preferences hold no map yet, and
  // writes it plainly.
  void migrateLegacyKeys() const;

 private:
  // Everything the options are read from, taken from one reading of the file.
  struct Reading {
    bool untrusted = false;  // a protected store is registered and the group is untrusted
    Dictionary dictionary;
    Dictionary legacy;  // "1" / "0" of the top-level booleans, only when no protected store is registered
  };

  Reading readSettings() const;
  static std::optional<std::string> textIn(const Reading& reading, std::string_view key);
  bool setBoolean(std::string_view key, bool on) const { return setString(on ? "1" : "0", key); }

  std::shared_ptr<PreferencesStore> defaults_;
};

// The one option the session reads for the suite rule.
namespace HardenedSetting {
inline constexpr std::string_view key = SecuritySettings::requireHardenedKey;
// Reads the option exactly as SecuritySettings::requireHardened does.
bool isRequired(const std::shared_ptr<PreferencesStore>& defaults);
}  // namespace HardenedSetting

}  // namespace qs

/*
 * Converts one computer's viewing settings between typed fields and a stored dictionary, and
 * resolves them against the app-wide values. fromDictionary() is where ranges and kinds are
 * checked; dictionary() writes what is present without checking it. setOwn() therefore passes its
 * new values through both, so they meet the same rules as stored ones. The effective getters use
 * an own value only while hasOwnSettings is set.
 */
#include "kit/device/computer_settings.h"

#include <cmath>

#include "kit/base/graphemes.h"
#include "kit/device/device_preferences.h"
#include "kit/wire/display_catalog.h"

namespace qs {
namespace {

// These names are the stored form. Renaming one makes that field of existing records read as
// absent, and the next save leaves its old entry out.
constexpr const char* displayKey = "display";
constexpr const char* watchOnlyKey = "watchOnly";
constexpr const char* ownKey = "own";
constexpr const char* displayModeKey = "displayMode";
constexpr const char* fpsKey = "fps";
constexpr const char* bitrateKey = "bitrate";
constexpr const char* densityKey = "density";
constexpr const char* keyLabelsKey = "keyLabels";

const PreferenceValue* at(const PreferenceValue::Map& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

const std::string* textAt(const PreferenceValue::Map& map, const char* key) {
  const PreferenceValue* value = at(map, key);
  return value == nullptr ? nullptr : value->asText();
}

// Only a stored boolean counts: a missing entry, a number or a text reads as false.
bool flagAt(const PreferenceValue::Map& map, const char* key) {
  const PreferenceValue* value = at(map, key);
  return value != nullptr && DevicePreferences::boolean(*value).value_or(false);
}

std::optional<double> realIn(const PreferenceValue::Map& map, const char* key, double low, double high) {
  const PreferenceValue* value = at(map, key);
  if (value == nullptr) return std::nullopt;
  const auto number = DevicePreferences::real(*value);
  // The finite check is needed for NaN, which fails both range comparisons and would otherwise
  // pass. The limits themselves are allowed; a bitrate of 250 becomes absent, not 200.
  if (!number || !std::isfinite(*number) || *number < low || *number > high) return std::nullopt;
  return number;
}

}  // namespace

ComputerSettings ComputerSettings::fromDictionary(const PreferenceValue::Map& dictionary) {
  ComputerSettings out;
  if (const std::string* id = textAt(dictionary, displayKey); id != nullptr && DisplayCatalog::isValidID(*id)) {
    out.displayID = *id;
  }
  out.watchOnly = flagAt(dictionary, watchOnlyKey);
  out.hasOwnSettings = flagAt(dictionary, ownKey);
  if (const std::string* mode = textAt(dictionary, displayModeKey)) out.displayMode = displayModeFromRaw(*mode);
  // A whole real counts as an integer, so a stored 60.0 gives 60, while 59.5 and 144 leave the
  // field absent.
  if (const PreferenceValue* fps = at(dictionary, fpsKey)) {
    const auto number = DevicePreferences::integer(*fps);
    if (number && *number >= minFps && *number <= maxFps) out.fps = number;
  }
  out.bitrateMbps = realIn(dictionary, bitrateKey, minBitrateMbps, maxBitrateMbps);
  out.density = realIn(dictionary, densityKey, minDensity, maxDensity);
  if (const std::string* labels = textAt(dictionary, keyLabelsKey)) {
    const std::size_t length = graphemeCount(*labels);
    if (length >= 1 && length <= maxKeyLabelsLength) out.keyLabels = *labels;
  }
  return out;
}

PreferenceValue::Map ComputerSettings::dictionary() const {
  PreferenceValue::Map out;
  if (displayID) out.emplace(displayKey, PreferenceValue::text(*displayID));
  if (watchOnly) out.emplace(watchOnlyKey, PreferenceValue::boolean(true));
  if (hasOwnSettings) out.emplace(ownKey, PreferenceValue::boolean(true));
  if (displayMode) out.emplace(displayModeKey, PreferenceValue::text(std::string(rawValue(*displayMode))));
  if (fps) out.emplace(fpsKey, PreferenceValue::integer(*fps));
  if (bitrateMbps) out.emplace(bitrateKey, PreferenceValue::real(*bitrateMbps));
  if (density) out.emplace(densityKey, PreferenceValue::real(*density));
  if (keyLabels) out.emplace(keyLabelsKey, PreferenceValue::text(*keyLabels));
  return out;
}

// An absent argument clears that own value, so the app-wide one applies again. The fields are
// first set as given, then written out and read back: fps 240 or density 3.0 ends up absent, and
// displayID is checked again too.
void ComputerSettings::setOwn(std::optional<DisplayMode> mode, std::optional<std::int64_t> newFps,
                              std::optional<double> newBitrateMbps, std::optional<double> newDensity,
                              std::optional<std::string> newKeyLabels) {
  hasOwnSettings = true;
  displayMode = mode;
  fps = newFps;
  bitrateMbps = newBitrateMbps;
  density = newDensity;
  keyLabels = std::move(newKeyLabels);
  *this = fromDictionary(dictionary());
}

// Own values held while hasOwnSettings is false are kept but have no effect: with fps 60 held, the
// flag off and 120 app-wide, effectiveFps() gives 120.
DisplayMode ComputerSettings::effectiveDisplayMode(DisplayMode appWide) const {
  return hasOwnSettings && displayMode ? *displayMode : appWide;
}
std::int64_t ComputerSettings::effectiveFps(std::int64_t appWide) const {
  return hasOwnSettings && fps ? *fps : appWide;
}
double ComputerSettings::effectiveBitrateMbps(double appWide) const {
  return hasOwnSettings && bitrateMbps ? *bitrateMbps : appWide;
}
double ComputerSettings::effectiveDensity(double appWide) const {
  return hasOwnSettings && density ? *density : appWide;
}
std::string ComputerSettings::effectiveKeyLabels(const std::string& appWide) const {
  return hasOwnSettings && keyLabels ? *keyLabels : appWide;
}

}  // namespace qs

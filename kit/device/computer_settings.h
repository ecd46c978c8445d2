#pragma once
// How the device views one computer: which display, whether it only watches, and optionally its own
// stream settings that replace the app-wide ones for this computer. Reading a stored dictionary
// checks every field and drops what is out of range or of the wrong kind; it never fails. A plain
// value; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "kit/store/preference_value.h"
#include "kit/wire/stream_enums.h"

namespace qs {

struct ComputerSettings {
  static constexpr std::int64_t minFps = 30;
  static constexpr std::int64_t maxFps = 120;
  static constexpr double minBitrateMbps = 1;
  static constexpr double maxBitrateMbps = 200;
  static constexpr double minDensity = 0.5;
  static constexpr double maxDensity = 2.0;
  static constexpr std::size_t maxKeyLabelsLength = 40;  // characters

  std::optional<std::string> displayID;
  bool watchOnly = false;
  bool hasOwnSettings = false;
  std::optional<DisplayMode> displayMode;
  std::optional<std::int64_t> fps;
  std::optional<double> bitrateMbps;
  std::optional<double> density;
  std::optional<std::string> keyLabels;

  friend bool operator==(const ComputerSettings&, const ComputerSettings&) = default;

  // The validated record of a stored dictionary.
  static ComputerSettings fromDictionary(const PreferenceValue::Map& dictionary);
  // Only present values and true flags are written; a record at its defaults gives an empty map.
  PreferenceValue::Map dictionary() const;

  // Turns own settings on with these values, keeping the display and the watch flag; values out of
  // range are dropped at once.
  void setOwn(std::optional<DisplayMode> mode, std::optional<std::int64_t> newFps,
              std::optional<double> newBitrateMbps, std::optional<double> newDensity,
              std::optional<std::string> newKeyLabels);

  // The value to use for this computer: its own when it has own settings and the value is present,
  // else the app-wide one.
  DisplayMode effectiveDisplayMode(DisplayMode appWide) const;
  std::int64_t effectiveFps(std::int64_t appWide) const;
  double effectiveBitrateMbps(double appWide) const;
  double effectiveDensity(double appWide) const;
  std::string effectiveKeyLabels(const std::string& appWide) const;
};

}  // namespace qs

#pragma once
// One device's grant of the five rights. The pairing prompt starts from `standard`, which is also the
// grant of every device without a stored one.
//
// JSON form: an object with exactly the five raw values as keys, each a JSON boolean. Reading needs
// all five; a missing key or a value that is not a boolean makes the whole record unreadable (other
// keys are disregarded). A plain value.

#include <optional>
#include <string>
#include <string_view>

#include "kit/base/strict_json.h"
#include "kit/trust/device_right.h"

namespace qs {

struct DevicePermissions {
  bool control = false;
  bool clipboard = false;
  bool audio = false;
  bool files = false;
  bool privacy = false;

  // Control, clipboard and sound granted; files and privacy screen refused.
  static constexpr DevicePermissions standard() { return {true, true, true, false, false}; }
  static constexpr DevicePermissions viewOnly() { return {false, false, false, false, false}; }

  bool allows(DeviceRight right) const;
  // The same grant with one right changed.
  DevicePermissions with(DeviceRight right, bool granted) const;

  Json toJson() const;
  // Compact text of toJson(), e.g. {"audio":true,"clipboard":true,"control":true,...}.
  std::string jsonText() const;
  static std::optional<DevicePermissions> fromJson(const Json& value);
  static std::optional<DevicePermissions> fromJsonText(std::string_view text);

  friend bool operator==(const DevicePermissions&, const DevicePermissions&) = default;
};

}  // namespace qs

/*
 * Maps each right to its raw text and its title, and a raw text back to its right by searching
 * allDeviceRights with rawValue().
 */
#include "kit/trust/device_right.h"

namespace qs {

// PeerPermissions stores these texts as keys: after rewording one, entries already stored would
// fall back to the standard value for that right.
std::string_view rawValue(DeviceRight right) {
  switch (right) {
    case DeviceRight::control: return "control";
    case DeviceRight::clipboard: return "clipboard";
    case DeviceRight::audio: return "audio";
    case DeviceRight::files: return "files";
    case DeviceRight::privacy: return "privacy";
  }
  return "control";
}

std::optional<DeviceRight> deviceRightFromRaw(std::string_view raw) {
  for (DeviceRight right : allDeviceRights) {
    if (rawValue(right) == raw) return right;
  }
  return std::nullopt;
}

std::string_view title(DeviceRight right) {
  switch (right) {
    case DeviceRight::control: return "control (mouse and keyboard)";
    case DeviceRight::clipboard: return "clipboard";
    case DeviceRight::audio: return "sound";
    case DeviceRight::files: return "file transfer";
    case DeviceRight::privacy: return "privacy screen";
  }
  return "control (mouse and keyboard)";
}

}  // namespace qs

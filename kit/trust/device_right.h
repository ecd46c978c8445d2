#pragma once
// The five rights a paired device may hold, chosen at the computer when it pairs and changeable in
// the panel. Raw values are texts matched exactly; the title is the text shown in refusals and logs.

#include <array>
#include <optional>
#include <string_view>

namespace qs {

enum class DeviceRight { control, clipboard, audio, files, privacy };

inline constexpr std::array<DeviceRight, 5> allDeviceRights = {
    DeviceRight::control, DeviceRight::clipboard, DeviceRight::audio, DeviceRight::files, DeviceRight::privacy};

// "control", "clipboard", "audio", "files", "privacy".
std::string_view rawValue(DeviceRight right);
// Exactly the raw values; anything else (the title "sound", for one) is absent.
std::optional<DeviceRight> deviceRightFromRaw(std::string_view raw);
// "control (mouse and keyboard)", "clipboard", "sound", "file transfer", "privacy screen".
std::string_view title(DeviceRight right);

}  // namespace qs

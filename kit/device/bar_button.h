#pragma once
// The built-in buttons of the device's shortcut bar, by raw value (the case name), and those each
// kind of host offers, in their default order. Pure functions; any thread.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace qs {

enum class BarButton {
  missionControl, spotlight, appSwitcher, start, taskView, switchWindow, showDesktop, copy, paste, undo,
  closeWindow, previousSpace, nextSpace, screenshot, lock,
};

namespace BarButtons {

extern const std::array<BarButton, 15> all;

std::string_view rawValue(BarButton button);
std::optional<BarButton> fromRaw(std::string_view raw);
// 11 buttons for a Mac, 12 for a PC.
const std::vector<BarButton>& available(bool pc);

}  // namespace BarButtons
}  // namespace qs

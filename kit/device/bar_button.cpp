/*
 * Converts shortcut-bar buttons to and from their text names and picks the list that a Mac or a PC
 * host offers. Parallel tables in enum order carry the conversion, and the data is constant, so
 * calls need no order.
 */
#include "kit/device/bar_button.h"

namespace qs::BarButtons {

const std::array<BarButton, 15> all = {
    BarButton::missionControl, BarButton::spotlight, BarButton::appSwitcher, BarButton::start,
    BarButton::taskView,       BarButton::switchWindow, BarButton::showDesktop, BarButton::copy,
    BarButton::paste,          BarButton::undo,        BarButton::closeWindow, BarButton::previousSpace,
    BarButton::nextSpace,      BarButton::screenshot,  BarButton::lock,
};

namespace {
// Each name must sit at its enum value's position: rawValue() indexes by that value and fromRaw()
// pairs raws[i] with all[i], so copy, value 7, needs index 7 in both tables.
constexpr std::array<std::string_view, 15> raws = {
    "missionControl", "spotlight", "appSwitcher", "start", "taskView", "switchWindow", "showDesktop", "copy",
    "paste", "undo", "closeWindow", "previousSpace", "nextSpace", "screenshot", "lock",
};
}  // namespace

std::string_view rawValue(BarButton button) { return raws[static_cast<std::size_t>(button)]; }

// The match is exact, case included; an unknown or empty text gives no button.
std::optional<BarButton> fromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < raws.size(); ++i) {
    if (raws[i] == raw) return all[i];
  }
  return std::nullopt;
}

const std::vector<BarButton>& available(bool pc) {
  using B = BarButton;
  static const std::vector<BarButton> mac = {B::missionControl, B::spotlight, B::appSwitcher, B::copy,
                                             B::paste, B::undo, B::closeWindow, B::previousSpace,
                                             B::nextSpace, B::screenshot, B::lock};
  static const std::vector<BarButton> pcButtons = {B::start, B::taskView, B::switchWindow, B::copy,
                                                   B::paste, B::undo, B::closeWindow, B::showDesktop,
                                                   B::previousSpace, B::nextSpace, B::screenshot, B::lock};
  return pc ? pcButtons : mac;
}

}  // namespace qs::BarButtons

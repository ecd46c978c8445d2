/*
 * Maps system gestures to their wire names and back; the reverse lookup searches with the forward
 * switch, so the two directions cannot disagree.
 */
#include "kit/wire/input_enums.h"

namespace qs {

std::string_view rawValue(MacGesture g) {
  switch (g) {
    case MacGesture::missionControl: return "missionControl";
    case MacGesture::appExpose: return "appExpose";
    case MacGesture::spaceLeft: return "spaceLeft";
    case MacGesture::spaceRight: return "spaceRight";
    case MacGesture::launchpad: return "launchpad";
    case MacGesture::showDesktop: return "showDesktop";
    case MacGesture::zoomIn: return "zoomIn";
    case MacGesture::zoomOut: return "zoomOut";
    case MacGesture::smartZoom: return "smartZoom";
    case MacGesture::back: return "back";
    case MacGesture::forward: return "forward";
    case MacGesture::spotlight: return "spotlight";
    case MacGesture::appSwitcher: return "appSwitcher";
    case MacGesture::screenshot: return "screenshot";
    case MacGesture::lockScreen: return "lockScreen";
  }
  // Reached only by a value cast from outside the enumeration.
  return {};
}

std::optional<MacGesture> macGestureFromRaw(std::string_view raw) {
  // A gesture left out of allMacGestures would not be found here, even with a name in the switch.
  for (MacGesture g : allMacGestures) {
    if (rawValue(g) == raw) return g;
  }
  return std::nullopt;
}

}  // namespace qs

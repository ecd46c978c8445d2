#pragma once
// The keys a user may choose for a custom shortcut, and the display name of a key code. Pure
// functions over constant tables; any thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/device/keyboard_layout.h"

namespace qs::ShortcutKeys {

using KeyLabel = std::pair<std::uint16_t, std::string>;

// The layout's caps, letters first (labels of one letter character), each label upper-cased; then the
// named keys (Return … F12), then, for a PC host, Insert, Print Screen, Scroll Lock and Menu.
std::vector<KeyLabel> keyLabels(KeyboardLayout layout, bool pc);

// The upper-cased label of the layout's cap, else the name of a named or PC key, else "?".
std::string keyLabel(std::uint16_t keyCode, KeyboardLayout layout);

}  // namespace qs::ShortcutKeys

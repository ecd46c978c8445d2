#pragma once
// One key of the device's on-screen keyboard with its printed labels, and the four rows of keys of
// each layout. Pure values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/device/keyboard_layout.h"
#include "kit/device/mac_key.h"

namespace qs {

struct KeyCap {
  MacKey key = MacKey::a;
  std::string label;
  std::string shifted;
  double width = 1.0;

  // Without a shifted text the label upper-cased (ICU root locale) is typed with shift.
  static KeyCap make(MacKey key, std::string label, std::optional<std::string> shifted = std::nullopt,
                     double width = 1.0);

  std::uint16_t id() const { return rawValue(key); }

  friend bool operator==(const KeyCap&, const KeyCap&) = default;

  // The layout's four rows, left to right (12, 12, 12 and 11 keys).
  static const std::vector<std::vector<KeyCap>>& rows(KeyboardLayout layout);
};

}  // namespace qs

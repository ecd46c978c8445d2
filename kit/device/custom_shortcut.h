#pragma once
// A shortcut the user adds to the device's shortcut bar: a key with modifier keys, a name and a
// symbol. sanitised() is the one gate every shortcut passes before it is kept: a usable id (1 to 64
// bytes, each 0x21..0x7E), a cleaned name of 1 to 24 characters, a key that is no modifier, modifier
// bits within 31, and an allowed symbol ("command" otherwise). A plain value; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/device/keyboard_layout.h"

namespace qs {

struct CustomShortcut {
  static constexpr std::size_t maxIDBytes = 64;
  static constexpr std::size_t maxNameLength = 24;   // characters
  static constexpr std::size_t nameFirstCut = 200;  // characters, before trimming
  static constexpr std::uint8_t maxModifiers = 31;
  static constexpr std::string_view defaultSymbol = "command";
  static const std::array<std::string_view, 24> allowedSymbols;

  std::string id;
  std::string name;
  std::uint16_t keyCode = 0;
  std::uint8_t modifiers = 0;
  std::string symbol;

  friend bool operator==(const CustomShortcut&, const CustomShortcut&) = default;

  // A key code of a Mac key (at most 127) that is not command, shift, caps lock, option, control,
  // right option or function.
  static bool isAllowedKeyCode(std::uint16_t keyCode);
  // True when some byte lies outside 0x21..0x7E.
  static bool hasInvalidIDCharacters(std::string_view id);
  static bool isAllowedSymbol(std::string_view symbol);
  // Control and invisible characters removed, the first 200 characters trimmed of blanks, then the
  // first 24 trimmed again; absent when nothing is left.
  static std::optional<std::string> cleanedName(std::string_view name);

  std::optional<CustomShortcut> sanitised() const;

  // PC style "Ctrl+Alt+Shift+Win+Fn+K", Mac style "fn ⌃⌥⇧⌘K", with the key's name for the layout.
  std::string label(bool pcStyle, KeyboardLayout layout) const;
};

}  // namespace qs

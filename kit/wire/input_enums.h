#pragma once
// The small input vocabularies that control messages and the scroll datagram carry: held modifier
// keys, pointer buttons, scroll phases and system gestures. Raw values are the wire forms; a raw value
// that names no member reads as absent, never as a default member.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace qs {

// A set of held modifier keys in one byte. Every bit is kept, also bits that name no member, so a
// device that knows more modifiers than this host loses nothing when its set passes through.
struct KeyModifiers {
  std::uint8_t rawValue = 0;

  static const KeyModifiers command;
  static const KeyModifiers option;
  static const KeyModifiers control;
  static const KeyModifiers shift;
  static const KeyModifiers function;

  constexpr KeyModifiers() = default;
  constexpr explicit KeyModifiers(std::uint8_t raw) : rawValue(raw) {}
  // The OR of the members' bits.
  constexpr KeyModifiers(std::initializer_list<KeyModifiers> members) {
    for (KeyModifiers m : members) rawValue = static_cast<std::uint8_t>(rawValue | m.rawValue);
  }

  constexpr bool isEmpty() const { return rawValue == 0; }
  // True when every bit of `other` is held.
  constexpr bool contains(KeyModifiers other) const {
    return (rawValue & other.rawValue) == other.rawValue;
  }
  constexpr KeyModifiers unionWith(KeyModifiers other) const {
    return KeyModifiers(static_cast<std::uint8_t>(rawValue | other.rawValue));
  }
  constexpr KeyModifiers intersection(KeyModifiers other) const {
    return KeyModifiers(static_cast<std::uint8_t>(rawValue & other.rawValue));
  }
  constexpr KeyModifiers subtracting(KeyModifiers other) const {
    return KeyModifiers(static_cast<std::uint8_t>(rawValue & ~other.rawValue));
  }
  constexpr void insert(KeyModifiers other) { *this = unionWith(other); }
  constexpr void remove(KeyModifiers other) { *this = subtracting(other); }

  friend constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) { return a.unionWith(b); }
  friend constexpr KeyModifiers operator&(KeyModifiers a, KeyModifiers b) { return a.intersection(b); }
  friend constexpr bool operator==(KeyModifiers, KeyModifiers) = default;
};

inline constexpr KeyModifiers KeyModifiers::command{std::uint8_t{0x01}};
inline constexpr KeyModifiers KeyModifiers::option{std::uint8_t{0x02}};
inline constexpr KeyModifiers KeyModifiers::control{std::uint8_t{0x04}};
inline constexpr KeyModifiers KeyModifiers::shift{std::uint8_t{0x08}};
inline constexpr KeyModifiers KeyModifiers::function{std::uint8_t{0x10}};

enum class MouseButton : std::uint8_t { left = 0, right = 1, middle = 2 };

constexpr std::optional<MouseButton> mouseButtonFromRaw(std::uint8_t raw) {
  if (raw > 2) return std::nullopt;
  return static_cast<MouseButton>(raw);
}
constexpr std::uint8_t rawValue(MouseButton b) { return static_cast<std::uint8_t>(b); }

// Travels only in the scroll datagram. `none` is a scroll step outside any gesture; the momentum
// phases are the scrolling that runs on after the fingers left.
enum class ScrollPhase : std::uint8_t {
  none = 0,
  began = 1,
  changed = 2,
  ended = 3,
  momentum = 4,
  momentumEnded = 5,
};

constexpr std::optional<ScrollPhase> scrollPhaseFromRaw(std::uint8_t raw) {
  if (raw > 5) return std::nullopt;
  return static_cast<ScrollPhase>(raw);
}
constexpr std::uint8_t rawValue(ScrollPhase p) { return static_cast<std::uint8_t>(p); }

enum class MacGesture : std::uint8_t {
  missionControl,
  appExpose,
  spaceLeft,
  spaceRight,
  launchpad,
  showDesktop,
  zoomIn,
  zoomOut,
  smartZoom,
  back,
  forward,
  spotlight,
  appSwitcher,
  screenshot,
  lockScreen,
};

inline constexpr std::array<MacGesture, 15> allMacGestures = {
    MacGesture::missionControl, MacGesture::appExpose,   MacGesture::spaceLeft,
    MacGesture::spaceRight,     MacGesture::launchpad,   MacGesture::showDesktop,
    MacGesture::zoomIn,         MacGesture::zoomOut,     MacGesture::smartZoom,
    MacGesture::back,           MacGesture::forward,     MacGesture::spotlight,
    MacGesture::appSwitcher,    MacGesture::screenshot,  MacGesture::lockScreen,
};

// The raw text is the member's name; matching is by exact text (letter case counts).
std::string_view rawValue(MacGesture g);
std::optional<MacGesture> macGestureFromRaw(std::string_view raw);

}  // namespace qs

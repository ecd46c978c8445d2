#pragma once
// The words of the privacy screen that travel to the device (reasons, in the privacyState message)
// and into the access log and the diagnostic log (off-causes), and the names of the key combination
// with which the person at the computer ends it. Raw values are texts matched exactly.

#include <array>
#include <optional>
#include <string_view>

namespace qs::PrivacyScreen {

enum class Reason {
  none,        // "": nothing to explain
  notAllowed,  // "not-allowed": the device lacks the privacy-screen right
  unavailable, // "unavailable": the computer cannot cover its displays
  endedHere,   // "ended-here": the person at the computer ended it in this session
};

enum class OffCause {
  device,
  localKey,
  rightRemoved,
  sessionEnd,
  uncoverableScreen,  // a screen that cannot be darkened was connected while it was on
  notDarkened,        // the screens could not be darkened, or not kept dark
};

inline constexpr std::array<Reason, 4> allReasons = {Reason::none, Reason::notAllowed, Reason::unavailable,
                                                      Reason::endedHere};
inline constexpr std::array<OffCause, 6> allOffCauses = {OffCause::device,           OffCause::localKey,
                                                          OffCause::rightRemoved,     OffCause::sessionEnd,
                                                          OffCause::uncoverableScreen, OffCause::notDarkened};

// The local off-shortcut: Control, Option, Shift and Escape together. The long name is shown on the
// curtain and in the panel.
inline constexpr std::string_view endKeysMac = "Control-Option-Shift-Escape";
inline constexpr std::string_view endKeysPC = "Ctrl+Alt+Shift+Esc";

std::string_view rawValue(Reason reason);
// Exactly the four raw values (the empty text is none); anything else is absent.
std::optional<Reason> reasonFromRaw(std::string_view raw);
// A reason as the device reads it from the wire: a text that is none of the raw values reads as
// unavailable.
Reason reasonFromWire(std::string_view text);

// "device", "local-key", "right-removed", "session-end", "uncoverable-screen", "not-darkened".
std::string_view rawValue(OffCause cause);
std::optional<OffCause> offCauseFromRaw(std::string_view raw);

}  // namespace qs::PrivacyScreen

/*
 * Translates reasons and off-causes to their raw texts and back. The reverse lookups search
 * allReasons and allOffCauses through rawValue(), so a value left out of its array would never be
 * recognised.
 */
#include "kit/trust/privacy_screen.h"

namespace qs::PrivacyScreen {

std::string_view rawValue(Reason reason) {
  switch (reason) {
    case Reason::none: return "";
    case Reason::notAllowed: return "not-allowed";
    case Reason::unavailable: return "unavailable";
    case Reason::endedHere: return "ended-here";
  }
  return "unavailable";
}

std::optional<Reason> reasonFromRaw(std::string_view raw) {
  for (Reason reason : allReasons) {
    if (rawValue(reason) == raw) return reason;
  }
  return std::nullopt;
}

// An empty text matches none and stays none; only an unmatched text, such as "Unavailable" with a
// capital, takes the fallback.
Reason reasonFromWire(std::string_view text) { return reasonFromRaw(text).value_or(Reason::unavailable); }

std::string_view rawValue(OffCause cause) {
  switch (cause) {
    case OffCause::device: return "device";
    case OffCause::localKey: return "local-key";
    case OffCause::rightRemoved: return "right-removed";
    case OffCause::sessionEnd: return "session-end";
    case OffCause::uncoverableScreen: return "uncoverable-screen";
    case OffCause::notDarkened: return "not-darkened";
  }
  return "session-end";
}

// Unlike reasonFromWire(), an unknown text stays absent here, leaving the choice to the caller.
std::optional<OffCause> offCauseFromRaw(std::string_view raw) {
  for (OffCause cause : allOffCauses) {
    if (rawValue(cause) == raw) return cause;
  }
  return std::nullopt;
}

}  // namespace qs::PrivacyScreen

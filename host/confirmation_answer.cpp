/*
 * Turns a confirmation's outcome into a short label or a refusal text, the latter built from a
 * shared prefix and one reason.
 */
#include "host/confirmation_answer.h"

#include "kit/trust/confirm_gate.h"

namespace qs {

namespace {
// The reasons open with a colon because they are appended directly to Wire::notConfirmedPrefix.
constexpr std::string_view timeoutReason = ": nobody answered there in time. Try again when somebody is at the computer.";
constexpr std::string_view busyReason = ": another request was open there. Try again in a moment.";
constexpr std::string_view unpairedReason = ": this device is no longer paired there.";
constexpr std::string_view deniedReason = ": it was denied there.";
}  // namespace

std::string_view caseName(ConfirmationAnswer answer) {
  switch (answer) {
    case ConfirmationAnswer::allow: return "allow";
    case ConfirmationAnswer::deny: return "deny";
    case ConfirmationAnswer::timeout: return "timeout";
    case ConfirmationAnswer::left: return "left";
    case ConfirmationAnswer::busy: return "busy";
    case ConfirmationAnswer::unpaired: return "unpaired";
  }
  // Reached only by a value outside the enum, which is then labelled as a denial.
  return "deny";
}

std::string confirmRefusalText(ConfirmationAnswer answer) {
  std::string text(Wire::notConfirmedPrefix);
  switch (answer) {
    case ConfirmationAnswer::timeout: text += timeoutReason; break;
    case ConfirmationAnswer::busy: text += busyReason; break;
    case ConfirmationAnswer::unpaired: text += unpairedReason; break;
    // Covers left as well as deny, so a closed prompt reads as a denial on the device.
    default: text += deniedReason; break;
  }
  return text;
}

}  // namespace qs

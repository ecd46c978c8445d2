/*
 * Decides whether a connection on the standard suite is refused and builds the matching texts for
 * both sides. check() picks the case on the host, and messageForDevice() puts that case's headline
 * first. fromMessageFromHost() recovers the case on the device from this headline alone, so the
 * wording behind it can change without breaking recognition.
 */
#include "kit/trust/suite_refusal.h"

namespace qs {

namespace {

constexpr std::string_view downgradeRaw = "downgrade";
constexpr std::string_view requiredRaw = "required";
constexpr std::string_view unavailableRaw = "unavailable";

// The device texts: the headline, then these two pieces, nothing between them.
constexpr std::string_view downgradeMiddle =
    " with this computer and now asked for standard encryption. The connection was refused. ";
// The pieces are joined without separators, so each must bring its own spaces and punctuation: the
// middle part ends with a space for the advice to follow.
constexpr std::string_view downgradeAdvice =
    "Update Quillspan on this device, or remove the device on the computer and pair it again.";
constexpr std::string_view requiredMiddle = ", which this device did not offer. Update Quillspan on this device ";
constexpr std::string_view requiredAdvice =
    "(an iPhone, iPad or Mac needs iOS 26 or macOS 26 or newer), or switch off \u201CRequire hardened "
    "encryption\u201D on the computer.";
constexpr std::string_view unavailableMiddle = ", although \u201CRequire hardened encryption\u201D is switched on there. ";
constexpr std::string_view unavailableAdvice =
    "Update the computer's system or Quillspan Host, or switch the option off there.";

// The host's event texts: this beginning, the device's name, then the case's rest.
constexpr std::string_view hostEventStart = "Refused \u201C";
constexpr std::string_view downgradeOnHost =
    "\u201D: this device previously used hardened encryption and now asked for standard encryption. "
    "If that is intended (an older app or system on the device), remove the device here and pair it again.";
constexpr std::string_view requiredOnHost =
    "\u201D: \u201CRequire hardened encryption\u201D is on, and the device offered standard encryption only.";
constexpr std::string_view unavailableOnHost =
    "\u201D: \u201CRequire hardened encryption\u201D is on, but this computer's system cannot use it (macOS 26 or "
    "newer is needed).";

}  // namespace

std::optional<SuiteRefusal> SuiteRefusal::check(CipherSuite suite, bool peerUsedHardened, bool requireHardened,
                                                bool hardenedAvailable) {
  if (suite.isHardened()) return std::nullopt;
  // Comes before the option is looked at: a device marked hardened gets downgrade even with
  // requireHardened false. An unmarked device with requireHardened true and hardenedAvailable
  // false gets unavailable.
  if (peerUsedHardened) return downgrade;
  if (!requireHardened) return std::nullopt;
  return hardenedAvailable ? required : unavailable;
}

std::optional<SuiteRefusal> SuiteRefusal::fromMessageFromHost(std::string_view message) {
  for (Value c : allCases) {
    // substr() clamps the length, so a text shorter than the headline compares unequal instead of
    // failing. No headline is the beginning of another, so at most one case can match.
    if (message.substr(0, SuiteRefusal(c).headline().size()) == SuiteRefusal(c).headline()) return c;
  }
  return std::nullopt;
}

std::optional<SuiteRefusal> SuiteRefusal::fromRaw(std::string_view raw) {
  for (Value c : allCases) {
    if (SuiteRefusal(c).rawValue() == raw) return c;
  }
  return std::nullopt;
}

std::string_view SuiteRefusal::rawValue() const {
  switch (value_) {
    case downgrade: return downgradeRaw;
    case required: return requiredRaw;
    case unavailable: return unavailableRaw;
  }
  // Reached only if value_ holds a number outside the enumeration; headline() falls back to the
  // same case.
  return unavailableRaw;
}

std::string_view SuiteRefusal::headline() const {
  switch (value_) {
    case downgrade: return Wire::downgradeRefusedPrefix;
    case required: return Wire::hardenedRequiredPrefix;
    case unavailable: return Wire::hardenedUnavailablePrefix;
  }
  return Wire::hardenedUnavailablePrefix;
}

std::string SuiteRefusal::messageForDevice() const {
  std::string text(headline());
  switch (value_) {
    case downgrade: return text.append(downgradeMiddle).append(downgradeAdvice);
    case required: return text.append(requiredMiddle).append(requiredAdvice);
    case unavailable: return text.append(unavailableMiddle).append(unavailableAdvice);
  }
  return text;
}

std::string SuiteRefusal::messageOnHost(std::string_view device) const {
  std::string text(hostEventStart);
  // The name goes in unchanged between the opening quote of hostEventStart and the closing quote
  // that begins each case's rest; an empty name leaves an empty pair of quotes.
  text.append(device);
  switch (value_) {
    case downgrade: return text.append(downgradeOnHost);
    case required: return text.append(requiredOnHost);
    case unavailable: return text.append(unavailableOnHost);
  }
  return text;
}

}  // namespace qs

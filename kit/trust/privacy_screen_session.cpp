/*
 * Decides, by flags alone, what follows from each privacy-screen event. Turning on takes two
 * steps: request() sets `covering` and asks for a cover, and covered() sets isOn once success is
 * reported and the right is checked again. setAllowed(), localKey() and curtainFailed() clear isOn
 * before they return, so a second such event finds nothing to end. sessionEnded() leaves
 * `covering` set, which lets a late cover report still be handled.
 */
#include "kit/trust/privacy_screen_session.h"

namespace qs {

using Reason = PrivacyScreen::Reason;
using OffCause = PrivacyScreen::OffCause;
using Effect = PrivacyScreenSession::Effect;
using Effects = PrivacyScreenSession::Effects;

std::string Effect::description() const {
  auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  switch (kind) {
    case Kind::uncover:
      return "uncover(" + std::string(rawValue(cause)) + ", afterLock: " + flag(afterLock) + ")";
    case Kind::tell:
      return "tell(" + flag(allowed) + ", " + flag(on) + ", " +
             (reason == Reason::none ? std::string("none") : std::string(rawValue(reason))) + ")";
    case Kind::cover: return "cover";
    case Kind::logOn: return "logOn";
    case Kind::refused: return "refused";
    case Kind::lock: return "lock";
  }
  return "?";
}

Reason PrivacyScreenSession::reason() const {
  if (!allowed) return Reason::notAllowed;
  return endedHere ? Reason::endedHere : Reason::none;
}

Effects PrivacyScreenSession::state() const { return {Effect::tell(allowed, isOn, reason())}; }

Effects PrivacyScreenSession::request(bool on, bool available) {
  if (ended) return {};
  if (!on) {
    // Already off still gets an answer, so the device learns the current state, but no uncover is
    // issued for a cover that is not counted as on.
    if (!isOn) return {Effect::tell(allowed, false, reason())};
    isOn = false;
    return {Effect::uncover(OffCause::device, false), Effect::tell(allowed, false, reason())};
  }
  if (!allowed) return {Effect::refused(), Effect::tell(false, isOn, Reason::notAllowed)};
  if (endedHere) return {Effect::tell(true, isOn, Reason::endedHere)};
  if (!available) return {Effect::tell(true, false, Reason::unavailable)};
  if (isOn) return {Effect::tell(true, true, Reason::none)};
  // A repeated request during a running cover starts no second one; the device hears "not on" now
  // and the outcome from covered().
  if (covering) return {Effect::tell(true, false, Reason::none)};
  covering = true;
  return {Effect::cover()};
}

// The one event that still acts after the end: a cover that succeeds after the session ended would
// otherwise stay up with nobody to take it down.
Effects PrivacyScreenSession::covered(bool ok) {
  // Ignores a report nobody waits for, such as one arriving after curtainFailed() has already
  // cleared `covering`.
  if (!covering) return {};
  covering = false;
  if (ended) {
    if (!ok) return {};
    return {Effect::lock(), Effect::uncover(OffCause::sessionEnd, true)};
  }
  if (!ok) return {Effect::tell(allowed, false, Reason::unavailable)};
  // The right may have gone while the cover ran: setAllowed(false) then only tells the device,
  // because isOn is still false, and leaves the cover to be removed here, without a lock.
  if (allowed && !endedHere) {
    isOn = true;
    wasOn = true;
    return {Effect::logOn(), Effect::tell(true, true, Reason::none)};
  }
  return {Effect::uncover(OffCause::rightRemoved, false),
          Effect::tell(allowed, isOn, allowed ? Reason::endedHere : Reason::notAllowed)};
}

Effects PrivacyScreenSession::setAllowed(bool granted) {
  if (ended || granted == allowed) return {};
  allowed = granted;
  if (granted) return {Effect::tell(true, isOn, reason())};
  if (!isOn) return {Effect::tell(false, false, Reason::notAllowed)};
  isOn = false;
  return {Effect::lock(), Effect::uncover(OffCause::rightRemoved, true), Effect::tell(false, false, Reason::notAllowed)};
}

Effects PrivacyScreenSession::localKey() {
  if (ended || !isOn) return {};
  isOn = false;
  endedHere = true;
  return {Effect::lock(), Effect::uncover(OffCause::localKey, true),
          Effect::tell(allowed, false, allowed ? Reason::endedHere : Reason::notAllowed)};
}

// Locked as at the computer's own end: what the device did may have been seen on the screen that
// stayed lit.
Effects PrivacyScreenSession::curtainFailed(OffCause cause) {
  const Reason why = allowed ? Reason::unavailable : Reason::notAllowed;
  if (covering) {
    // Clearing this makes a later covered() for the same cover do nothing.
    covering = false;
    // A session that ended after the screen was on has locked already.
    if (ended) return wasOn ? Effects{} : Effects{Effect::lock()};
    return {Effect::lock(), Effect::tell(allowed, false, why)};
  }
  if (ended || !isOn) return {};
  isOn = false;
  return {Effect::lock(), Effect::uncover(cause, true), Effect::tell(allowed, false, why)};
}

Effects PrivacyScreenSession::sessionEnded() {
  if (ended) return {};
  ended = true;
  Effects effects;
  // Tests wasOn, not isOn: if the device turned the screen on and off again, the end still returns
  // a lock, with no uncover after it.
  if (wasOn) effects.push_back(Effect::lock());
  if (isOn) {
    isOn = false;
    effects.push_back(Effect::uncover(OffCause::sessionEnd, true));
  }
  return effects;
}

}  // namespace qs

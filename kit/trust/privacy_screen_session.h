#pragma once
// The privacy screen of one session as a state machine: each event changes the state and returns the
// effects to carry out, in order. The session carries them out (cover and uncover the displays, tell
// the device, record, lock the computer); this value only decides.
//
// Guarantees:
// - The displays count as covered (isOn) only after a cover reported success while the right still
//   held and the screen was not ended at the computer.
// - Ending it at the computer (localKey), withdrawing the right while it is on, or ending a session in
//   which it was ever on locks the computer first (lock, then uncover with afterLock). Turning it off
//   from the device does not lock.
// - When the curtain cannot keep every screen dark, the privacy screen ends and the computer is
//   locked as at the computer's own end, and the device hears "unavailable"; it may ask again.
// - Once ended at the computer, the device cannot turn it on again in the same session.
// - After sessionEnded() every event returns no effects, except the report of a cover that was still
//   running: a successful one locks and uncovers, so that no cover is ever left up without a session
//   to take it down.
//
// A plain value with no lock; the session keeps it and calls it from its own queue.

#include <ostream>
#include <string>
#include <vector>

#include "kit/trust/privacy_screen.h"

namespace qs {

struct PrivacyScreenSession {
  struct Effect {
    enum class Kind {
      uncover,  // remove the cover; afterLock: a lock precedes it in the same list, so wait for it
      tell,     // tell the device: allowed, on, reason
      cover,    // start covering; the result comes back through covered()
      logOn,    // record that the privacy screen is on
      refused,  // report a refusal for lack of the right
      lock,     // lock the computer
    };

    Kind kind = Kind::cover;
    PrivacyScreen::OffCause cause = PrivacyScreen::OffCause::device;  // uncover
    bool afterLock = false;                                           // uncover
    bool allowed = false;                                             // tell
    bool on = false;                                                  // tell
    PrivacyScreen::Reason reason = PrivacyScreen::Reason::none;       // tell

    static Effect uncover(PrivacyScreen::OffCause offCause, bool lockedFirst) {
      Effect e;
      e.kind = Kind::uncover;
      e.cause = offCause;
      e.afterLock = lockedFirst;
      return e;
    }
    static Effect tell(bool hasRight, bool isOn, PrivacyScreen::Reason why) {
      Effect e;
      e.kind = Kind::tell;
      e.allowed = hasRight;
      e.on = isOn;
      e.reason = why;
      return e;
    }
    static Effect cover() { return simple(Kind::cover); }
    static Effect logOn() { return simple(Kind::logOn); }
    static Effect refused() { return simple(Kind::refused); }
    static Effect lock() { return simple(Kind::lock); }

    // "uncover(local-key, afterLock: true)", "tell(true, false, not-allowed)", "lock", ...
    std::string description() const;

    friend bool operator==(const Effect&, const Effect&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Effect& e) { return os << e.description(); }

   private:
    static Effect simple(Kind which) {
      Effect e;
      e.kind = which;
      return e;
    }
  };

  using Effects = std::vector<Effect>;

  explicit PrivacyScreenSession(bool hasRight) : allowed(hasRight) {}

  // The current reason: notAllowed without the right, else endedHere when ended at the computer,
  // else none.
  PrivacyScreen::Reason reason() const;

  // tell(allowed, isOn, reason()); changes nothing, also after the end.
  Effects state() const;
  // The device asked to turn it on or off; `available`: this computer can cover its displays now.
  Effects request(bool on, bool available);
  // The cover started by a cover effect reported back.
  Effects covered(bool ok);
  // The device's privacy-screen right changed at the computer.
  Effects setAllowed(bool granted);
  // The local off-shortcut was used.
  Effects localKey();
  // The curtain could not keep every screen dark, for `cause`. While a cover runs this is that
  // cover's report: it has already taken itself away, so there is nothing to uncover.
  Effects curtainFailed(PrivacyScreen::OffCause cause);
  // The session ends.
  Effects sessionEnded();

  bool allowed;            // the device holds the privacy-screen right
  bool isOn = false;       // the displays are covered and the screen counts as on
  bool endedHere = false;  // ended with the local shortcut during this session
  bool wasOn = false;      // it has been on at some time during this session
  bool covering = false;   // a cover was started and has not reported back yet
  bool ended = false;      // the session has ended

  friend bool operator==(const PrivacyScreenSession&, const PrivacyScreenSession&) = default;
};

}  // namespace qs

#pragma once
// Locking the computer's screen. A lock counts only once the system confirms it (logind's
// LockedHint): asking is not the same as being locked, and a desktop without a locker never
// confirms.

#include <functional>
#include <string>

namespace qs {

class ScreenLock {
 public:
  // What one request came to. One that was not confirmed says why, in words for the person at the
  // computer that end the sentence "The screen could not be locked: …" (no full stop of their own).
  struct Outcome {
    bool confirmed = false;
    std::string problem;  // empty when confirmed

    static Outcome locked() { return Outcome{true, {}}; }
    static Outcome failed(std::string why) { return Outcome{false, std::move(why)}; }
  };
  // Called once, on any thread, with what the request came to within the backend's wait.
  using Completion = std::function<void(const Outcome& outcome)>;

  virtual ~ScreenLock() = default;
  // Asks for the lock. Any thread; returns at once.
  virtual void lock(Completion done) = 0;
  // Whether the screen is locked now, as the system reports it.
  virtual bool isLocked() const = 0;
};

}  // namespace qs

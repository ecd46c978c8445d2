#pragma once
// Locking the computer's screen. A lock counts only once the system confirms it (logind's
// LockedHint): asking is not the same as being locked, and a desktop without a locker never
// confirms.

#include <functional>

namespace qs {

class ScreenLock {
 public:
  // Called once, on any thread: whether the lock was confirmed within the backend's wait.
  using Completion = std::function<void(bool confirmed)>;

  virtual ~ScreenLock() = default;
  // Asks for the lock. Any thread; returns at once.
  virtual void lock(Completion done) = 0;
  // Whether the screen is locked now, as the system reports it.
  virtual bool isLocked() const = 0;
};

}  // namespace qs

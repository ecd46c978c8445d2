#pragma once
// When an owner-locked signing identity must be unlocked by its owner again. Once unlocked, the
// identity stays usable while sessions use it; from the moment it rests (no session uses it), it
// stays usable for `grace` seconds, exactly the grace included, and then needs the owner again.
//
// Time is read from Clock (BootClock): it never goes back, setting the wall clock does not move it,
// and it keeps running while the computer sleeps, so a night of suspend counts towards the grace.
//
// A plain value with no lock and no timer: the owner keeps it, calls it from its own queue and passes
// Clock::now(). Any double is accepted as the grace; one that is not a number makes every resting
// identity need the owner again.

#include <chrono>
#include <cstdint>
#include <optional>

#include "kit/base/clock.h"

namespace qs {

struct DeviceLockPolicy {
  using Clock = BootClock;
  using TimePoint = Clock::time_point;

  static constexpr double standardGrace = 300;

  explicit DeviceLockPolicy(double graceSeconds = standardGrace) : grace(graceSeconds) {}

  // True when not unlocked; false while unlocked and in use; when resting, true only once more than
  // `grace` seconds have passed since the rest began.
  bool needsAuthentication(TimePoint now) const;
  // The owner unlocked the identity; it rests from now until a session uses it.
  void didUnlock(TimePoint now);
  // A session uses the identity: no resting period runs. Nothing while locked.
  void sessionActive();
  // No session uses the identity any more; a resting period already running keeps its start.
  // Nothing while locked.
  void sessionResting(TimePoint now);
  // Locked again: the owner must unlock before the next use.
  void lock();

  double grace;
  bool unlocked = false;
  std::optional<TimePoint> restingSince;

  friend bool operator==(const DeviceLockPolicy&, const DeviceLockPolicy&) = default;
};

}  // namespace qs

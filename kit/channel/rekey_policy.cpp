/*
 * Builds the limits for replacing keys, forcing each into its range at construction so that users
 * of the policy need no range checks.
 */
#include "kit/channel/rekey_policy.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kit/base/clock.h"

namespace qs {

RekeyPolicy RekeyPolicy::current() { return RekeyPolicy(defaultInterval, defaultMaxMessages, defaultGrace); }

// Finiteness is tested first because NaN cannot be clamped; an infinite grace therefore becomes 2,
// not the maximum of 30.
RekeyPolicy::RekeyPolicy(double interval, std::uint64_t maxMessages, double grace)
    : interval_(std::isfinite(interval) ? std::clamp(interval, minInterval, maxInterval) : defaultInterval),
      maxMessages_(std::clamp(maxMessages, minMaxMessages, maxMaxMessages)),
      grace_(std::isfinite(grace) ? std::clamp(grace, 0.0, maxGrace) : defaultGrace),
      clock_([] { return monotonicMicros(); }) {}

RekeyPolicy RekeyPolicy::withClock(Clock clock) const {
  RekeyPolicy copy = *this;
  if (clock) copy.clock_ = std::move(clock);
  return copy;
}

}  // namespace qs

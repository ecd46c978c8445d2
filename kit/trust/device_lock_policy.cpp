#include "kit/trust/device_lock_policy.h"

namespace qs {

bool DeviceLockPolicy::needsAuthentication(TimePoint now) const {
  if (!unlocked) return true;
  if (!restingSince) return false;
  const double rested = std::chrono::duration<double>(now - *restingSince).count();
  // Written so that a grace that is not a number counts as passed.
  return !(rested <= grace);
}

void DeviceLockPolicy::didUnlock(TimePoint now) {
  unlocked = true;
  restingSince = now;
}

void DeviceLockPolicy::sessionActive() {
  if (unlocked) restingSince.reset();
}

void DeviceLockPolicy::sessionResting(TimePoint now) {
  if (unlocked && !restingSince) restingSince = now;
}

void DeviceLockPolicy::lock() {
  unlocked = false;
  restingSince.reset();
}

}  // namespace qs

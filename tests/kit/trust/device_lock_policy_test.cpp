/*
 * Checks when DeviceLockPolicy asks the owner to authenticate again. Unlocking starts a rest, an
 * active session ends it, and a session that goes back to rest starts a new one; a rest longer
 * than the grace requires authentication. Locking discards this state. Times are passed in as
 * offsets from t0, so no test waits.
 */
#include "kit/trust/device_lock_policy.h"

#include <gtest/gtest.h>

#include <limits>
#include <type_traits>

namespace qs {
namespace {

using namespace std::chrono_literals;
using TimePoint = DeviceLockPolicy::TimePoint;

const TimePoint t0 = TimePoint(std::chrono::microseconds(1'000'000'000'000));

// Keeps wall-clock times out at compile time, since setting the computer's clock would otherwise
// stretch or shorten the grace.
static_assert(!std::is_invocable_v<decltype(&DeviceLockPolicy::needsAuthentication), const DeviceLockPolicy&,
                                   std::chrono::system_clock::time_point>);

TEST(DeviceLockPolicy, NeedsTheOwnerAfterTheGraceOfRest) {
  // The grace is inclusive and counts from the start of the rest: resting since 100 s is still
  // fine at 400 s and too long at 401 s. In the "resting twice" row the rest began with the
  // unlock, so the call at 200 s does not restart it and 301 s is too late.
  struct Case {
    const char* name;
    void (*setup)(DeviceLockPolicy&);
    // Measured from t0, the moment of unlocking, and not from the start of the rest.
    std::chrono::nanoseconds at;
    bool needed;
  } cases[] = {
      {"never unlocked", [](DeviceLockPolicy&) {}, 0s, true},
      {"unlocked, not used, exactly the grace", [](DeviceLockPolicy& p) { p.didUnlock(t0); }, 300s, false},
      {"unlocked, not used, 1 ms past the grace", [](DeviceLockPolicy& p) { p.didUnlock(t0); }, 300'001ms, true},
      {"in use for a day", [](DeviceLockPolicy& p) { p.didUnlock(t0); p.sessionActive(); }, 24h, false},
      {"resting since 100 s, 400 s after unlocking",
       [](DeviceLockPolicy& p) { p.didUnlock(t0); p.sessionActive(); p.sessionResting(t0 + 100s); }, 400s, false},
      {"resting since 100 s, 401 s after unlocking",
       [](DeviceLockPolicy& p) { p.didUnlock(t0); p.sessionActive(); p.sessionResting(t0 + 100s); }, 401s, true},
      {"resting twice keeps the first start",
       [](DeviceLockPolicy& p) { p.didUnlock(t0); p.sessionResting(t0 + 200s); }, 301s, true},
      {"locked again", [](DeviceLockPolicy& p) { p.didUnlock(t0); p.sessionActive(); p.lock(); }, 1s, true},
      {"use while locked changes nothing",
       [](DeviceLockPolicy& p) { p.sessionActive(); p.sessionResting(t0); }, 1s, true},
  };
  for (const auto& c : cases) {
    DeviceLockPolicy policy;
    c.setup(policy);
    EXPECT_EQ(policy.needsAuthentication(t0 + c.at), c.needed) << c.name;
  }
}

TEST(DeviceLockPolicy, FieldsFollowTheOperations) {
  DeviceLockPolicy policy;
  EXPECT_EQ(policy.grace, 300);
  EXPECT_FALSE(policy.unlocked);
  policy.sessionResting(t0);
  EXPECT_FALSE(policy.restingSince) << "a locked identity does not rest";
  policy.didUnlock(t0);
  EXPECT_EQ(policy.restingSince, t0);
  policy.sessionResting(t0 + 5s);
  EXPECT_EQ(policy.restingSince, t0) << "the running rest keeps its start";
  policy.sessionActive();
  EXPECT_FALSE(policy.restingSince);
  policy.lock();
  // Equality with a new policy shows that lock leaves no trace of the earlier unlock or rest.
  EXPECT_EQ(policy, DeviceLockPolicy());
}

TEST(DeviceLockPolicy, AGraceThatIsNotANumberNeverLeavesTheIdentityOpen) {
  DeviceLockPolicy policy(std::numeric_limits<double>::quiet_NaN());
  policy.didUnlock(t0);
  // Comparisons with not-a-number are false, so the check must be built to ask for the owner when
  // its comparison fails. Even a rest of zero length is too long here.
  EXPECT_TRUE(policy.needsAuthentication(t0));
  policy.sessionActive();
  EXPECT_FALSE(policy.needsAuthentication(t0 + 1s)) << "in use";
}

}  // namespace
}  // namespace qs

/*
 * Pins down when an idle limit counts as reached, how input restarts the count and how the closing
 * notice is worded. The timer gets each clock reading as an argument, so most checks use offsets
 * from a fixed t0 and need no waiting. One test reads the real boot clock to show that time asleep
 * counts, and compile-time checks keep readings of other clocks out.
 */
#include "kit/trust/idle_timer.h"

#include <gtest/gtest.h>

#include <limits>
#include <type_traits>

#include "tests/support/as_if_suspended.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using TimePoint = IdleTimer::TimePoint;

// Any reading of the boot-time clock; the policy only compares them.
const TimePoint t0 = TimePoint(std::chrono::microseconds(1'000'000'000'000));

// A wall-clock time cannot be handed to the policy, so changing the date cannot move the limit; nor
// can a monotonic one, which would stand still while the computer sleeps.
static_assert(!std::is_invocable_v<decltype(&IdleTimer::isExpired), const IdleTimer&,
                                   std::chrono::system_clock::time_point>);
static_assert(!std::is_constructible_v<IdleTimer, std::optional<double>, std::chrono::system_clock::time_point>);
static_assert(!std::is_invocable_v<decltype(&IdleTimer::isExpired), const IdleTimer&,
                                   std::chrono::steady_clock::time_point>);
// Activity needs the same guard as expiry, because the reading noted here is the one later
// readings are measured against.
static_assert(!std::is_invocable_v<decltype(&IdleTimer::noteActivity), IdleTimer&,
                                   std::chrono::steady_clock::time_point>);
static_assert(!std::is_constructible_v<IdleTimer, std::optional<double>, std::chrono::steady_clock::time_point>);

TEST(IdleTimer, ExpiresAtTheLimitAndNotBefore) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The limit is inclusive: 300 s expires at exactly 300 s, but not one nanosecond earlier. An
  // absent, zero, negative, infinite or not-a-number limit means no limit at all, so even a day of
  // idleness does not expire it.
  struct Case {
    const char* name;
    std::optional<double> limit;
    std::chrono::nanoseconds since;
    bool expired;
  } cases[] = {
      {"300 s limit, exactly 300 s", 300.0, 300s, true},
      {"300 s limit, 299.9 s", 300.0, 299'900ms, false},
      {"300 s limit, one nanosecond short", 300.0, 300s - 1ns, false},
      {"300 s limit, a day", 300.0, 24h, true},
      {"no limit", std::nullopt, 24h, false},
      {"a limit of 0", 0.0, 24h, false},
      {"a negative limit", -5.0, 24h, false},
      {"a limit that is not a number", nan, 24h, false},
      {"an infinite limit", inf, 24h * 365, false},
      {"300 s limit, a reading before the last input", 300.0, -400s, false},
  };
  for (const auto& c : cases) {
    const IdleTimer timer(c.limit, t0);
    EXPECT_EQ(timer.isExpired(t0 + c.since), c.expired) << c.name;
  }
}

TEST(IdleTimer, InputRestartsTheCountAndTheLimitMayChangeUnderway) {
  IdleTimer timer(300.0, t0);
  // The count now runs from t0 + 200 s: at 400 s only 200 s have passed, at 500 s exactly the 300
  // s of the limit.
  timer.noteActivity(t0 + 200s);
  EXPECT_FALSE(timer.isExpired(t0 + 400s));
  EXPECT_TRUE(timer.isExpired(t0 + 500s));
  EXPECT_DOUBLE_EQ(timer.idleTime(t0 + 500s), 300.0);
  // t0 lies 200 s before the last input, and the result is 0 instead of -200.
  EXPECT_EQ(timer.idleTime(t0), 0.0) << "never below zero";

  // The setting went from 15 to 5 minutes while the device had been idle for 6 minutes.
  IdleTimer changed(900.0, t0);
  EXPECT_FALSE(changed.isExpired(t0 + 360s));
  // Only the limit changes, the start of the count stays at t0: 360 s is below 900 but above 300,
  // so the next check expires without new input.
  changed.limit = 300.0;
  EXPECT_TRUE(changed.isExpired(t0 + 360s));
}

TEST(IdleTimer, TwoHoursAsleepUnderAFiveMinuteLimitEndTheSession) {
  const IdleTimer timer(300.0, BootClock::now());
  EXPECT_FALSE(timer.isExpired(BootClock::now()));
  // The clock is read inside the callback, where the two hours apply: 7200 s against a limit of
  // 300 s.
  EXPECT_TRUE(testing::asIfSuspended(2h, [&] { return timer.isExpired(BootClock::now()); }));
}

TEST(IdleTimer, NoticeSaysMinuteOnlyForOne) {
  const std::pair<long long, const char*> cases[] = {
      {1, "Disconnected on the computer: no input for 1 minute. Connect again to continue."},
      {0, "Disconnected on the computer: no input for 0 minutes. Connect again to continue."},
      {2, "Disconnected on the computer: no input for 2 minutes. Connect again to continue."},
      {60, "Disconnected on the computer: no input for 60 minutes. Connect again to continue."},
      {-1, "Disconnected on the computer: no input for -1 minutes. Connect again to continue."},
  };
  for (const auto& [minutes, text] : cases) EXPECT_EQ(IdleTimer::notice(minutes), text) << minutes;
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // notice begins with the prefix.
  EXPECT_EQ(IdleTimer::notice(5).rfind(Wire::idleEndedPrefix, 0), 0u);
}

}  // namespace
}  // namespace qs

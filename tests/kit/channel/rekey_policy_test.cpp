/*
 * Pins down the limits that decide when a session changes its keys: time, message count and how
 * long the old key stays usable. Values are corrected once, when the policy is built, and the
 * clock can be replaced so that other tests control time.
 */
#include "kit/channel/rekey_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "kit/base/clock.h"

namespace qs {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

struct ClampCase {
  const char* name;
  double interval;
  std::uint64_t maxMessages;
  double grace;
  double expectedInterval;
  std::uint64_t expectedMaxMessages;
  double expectedGrace;
};

TEST(RekeyPolicy, ClampsEachValueIntoItsRange) {
  // Finite values move to the nearest edge, as 0.001 becomes 0.01 and 45 becomes 30. Values that
  // are not finite take the default: an infinite grace becomes 2, not the top of 30. Counts below
  // 4, zero included, become 4.
  const ClampCase cases[] = {
      {"not finite, zero", infinity, 0, notANumber, 590, 4, 2},
      {"beyond every top", 0.001, std::uint64_t{1} << 40, 45, 0.01, std::uint64_t{1} << 30, 30},
      {"below every bottom", -5, 10, -1, 0.01, 10, 0},
      {"negative infinity, NaN", -infinity, 3, -infinity, 590, 4, 2},
      {"NaN interval", notANumber, std::numeric_limits<std::uint64_t>::max(), infinity, 590, std::uint64_t{1} << 30, 2},
      {"inside the ranges", 12.5, 1000, 0.25, 12.5, 1000, 0.25},
      {"at the edges", 590, std::uint64_t{1} << 30, 30, 590, std::uint64_t{1} << 30, 30},
      {"at the lower edges", 0.01, 4, 0, 0.01, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RekeyPolicy policy(c.interval, c.maxMessages, c.grace);
    // Exact comparison of doubles is fine here, since a value is either kept or replaced by a
    // constant.
    EXPECT_EQ(policy.interval(), c.expectedInterval);
    EXPECT_EQ(policy.maxMessages(), c.expectedMaxMessages);
    EXPECT_EQ(policy.grace(), c.expectedGrace);
  }
}

TEST(RekeyPolicy, CurrentIsTheSessionPolicyOnTheMonotonicClock) {
  const RekeyPolicy policy = RekeyPolicy::current();
  EXPECT_EQ(policy.interval(), 590);
  EXPECT_EQ(policy.maxMessages(), 1'073'741'824u);
  EXPECT_EQ(policy.grace(), 2);
  // Two readings enclose the policy's own, which shows the same clock without expecting equal
  // times.
  const std::uint64_t before = monotonicMicros();
  const std::uint64_t reading = policy.now();
  const std::uint64_t after = monotonicMicros();
  EXPECT_LE(before, reading);
  EXPECT_LE(reading, after);
}

TEST(RekeyPolicy, AnotherClockKeepsTheLimits) {
  std::uint64_t micros = 42;
  // The clock captures the variable by reference, so the assignment below changes what now()
  // returns.
  const RekeyPolicy policy = RekeyPolicy(1, 8, 0.5).withClock([&micros] { return micros; });
  EXPECT_EQ(policy.now(), 42u);
  micros = 43;
  EXPECT_EQ(policy.now(), 43u);
  EXPECT_EQ(policy.interval(), 1);
  EXPECT_EQ(policy.maxMessages(), 8u);
  EXPECT_EQ(policy.grace(), 0.5);
  // An empty clock would be a crash waiting for the first rekey decision.
  const RekeyPolicy kept = policy.withClock(nullptr);
  EXPECT_EQ(kept.now(), 43u);
}

}  // namespace
}  // namespace qs

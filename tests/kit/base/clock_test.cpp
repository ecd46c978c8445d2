#include "kit/base/clock.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdint>

#include "tests/support/as_if_suspended.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Each reading lies between two readings of the system clock it stands for, taken just before and
// just after: the right clock, in the right unit.
TEST(Clock, ReadsItsSystemClock) {
  for (int i = 0; i < 100; ++i) {
    const auto monotonicBefore = std::chrono::duration_cast<std::chrono::microseconds>(read(CLOCK_MONOTONIC));
    const std::uint64_t micros = monotonicMicros();
    const auto monotonicAfter = std::chrono::duration_cast<std::chrono::microseconds>(read(CLOCK_MONOTONIC));
    EXPECT_LE(static_cast<std::uint64_t>(monotonicBefore.count()), micros);
    EXPECT_LE(micros, static_cast<std::uint64_t>(monotonicAfter.count()));

    const auto bootBefore = read(CLOCK_BOOTTIME);
    const auto boot = BootClock::now().time_since_epoch();
    const auto bootAfter = read(CLOCK_BOOTTIME);
    EXPECT_LE(bootBefore, boot);
    EXPECT_LE(boot, bootAfter);
  }
}

// Two hours asleep move the boot-time clock by two hours and the monotonic clock not at all. (On a
// computer that has never slept the two clocks agree, so this is the one place the difference shows.)
TEST(Clock, OnlyTheBootTimeClockCountsTimeAsleep) {
  const BootClock::time_point bootBefore = BootClock::now();
  const std::uint64_t monotonicBefore = monotonicMicros();
  EXPECT_TRUE(testing::asIfSuspended(2h, [&] {
    const auto boot = BootClock::now() - bootBefore;
    const auto monotonic = std::chrono::microseconds(monotonicMicros() - monotonicBefore);
    return boot >= 2h && boot < 2h + 10s && monotonic < 10s;
  }));
}

}  // namespace
}  // namespace qs

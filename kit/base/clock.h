#pragma once
// The two clocks durations are measured on. Neither ever goes back and setting the wall clock moves
// neither, so a change of the date moves no deadline, limit or rekey interval.
//
//   monotonicMicros()   CLOCK_MONOTONIC: stands still while the computer sleeps. Media timing,
//                       rekeying, replay grace, and AsioExecutor::now().
//   BootClock           CLOCK_BOOTTIME: also counts the time asleep. Every limit that must not outlast
//                       a suspend (the idle limit, a confirmation's deadline, the identity's grace).
//
// Both may be read from any thread.

#include <chrono>
#include <cstdint>

namespace qs {

// Microseconds of CLOCK_MONOTONIC, remainder of the nanoseconds dropped.
std::uint64_t monotonicMicros();

// CLOCK_BOOTTIME as a std::chrono clock. Its time points are a type of their own, so a reading of
// another clock (std::chrono::steady_clock is CLOCK_MONOTONIC) cannot be passed where one is wanted.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

}  // namespace qs

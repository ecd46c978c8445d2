#pragma once
// The monotonic clock every duration in the system is measured on: setting the wall clock moves
// neither a deadline nor a rekey interval.

#include <cstdint>

namespace qs {

// Microseconds of CLOCK_MONOTONIC, remainder of the nanoseconds dropped. Any thread.
std::uint64_t monotonicMicros();

}  // namespace qs

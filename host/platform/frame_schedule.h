#pragma once
// When a capture may grab its next picture: on a grid of due times one interval (1 / frame rate)
// apart. A grab that starts less than one interval after its due time keeps the grid, so the next
// is due one interval after this one's due time and a slow grab is caught up; a grab later than
// that (a long encode, a still screen) starts a new grid at itself, skipping the due times it passed
// rather than making them up in a burst. The first grab is due at once.
//
// A value on the caller's clock (microseconds); one thread.

#include <cstdint>
#include <optional>

namespace qs {

class FrameSchedule {
 public:
  // A frame rate below 1 counts as 1.
  explicit FrameSchedule(int frameRate);

  std::uint64_t intervalMicros() const { return interval_; }
  // When the next grab is due; absent until the first grab (due at once).
  std::optional<std::uint64_t> nextDue() const { return next_; }
  bool due(std::uint64_t now) const { return !next_ || now >= *next_; }
  // Microseconds until the next grab is due, 0 when it is due.
  std::uint64_t wait(std::uint64_t now) const { return due(now) ? 0 : *next_ - now; }

  // A grab starts at now; due(now) must hold (a grab before its time is taken as on time).
  void take(std::uint64_t now);
  // The due times that have passed by now beyond the one a grab could still take: the pictures lost
  // when the capture was busy until now (delivering the last one) while the screen kept changing.
  std::uint64_t missed(std::uint64_t now) const;

 private:
  std::uint64_t interval_;
  std::optional<std::uint64_t> next_;
};

}  // namespace qs

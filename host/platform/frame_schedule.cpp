/*
 * Keeps a single due time that each grab moves forward.
 */
#include "host/platform/frame_schedule.h"

#include <algorithm>

namespace qs {

FrameSchedule::FrameSchedule(int frameRate)
    : interval_(1'000'000 / static_cast<std::uint64_t>(std::max(1, frameRate))) {}

void FrameSchedule::take(std::uint64_t now) {
  // At interval 100 and due 1000, a grab at 1050 sets 1100; one at 1200 sets 1300.
  if (next_ && now > *next_ && now - *next_ < interval_) {
    *next_ += interval_;
  } else {
    next_ = now + interval_;
  }
}

std::uint64_t FrameSchedule::missed(std::uint64_t now) const {
  if (!next_ || now <= *next_) return 0;
  return (now - *next_) / interval_;
}

}  // namespace qs

/*
 * Grants resends from two limits at once: a per-second allowance refilled by elapsed time, and a
 * running count for each recent frame.
 */
#include "host/session/resend_budget.h"

#include <algorithm>

namespace qs {

std::size_t ResendBudget::take(std::uint32_t frameID, std::size_t count, std::uint64_t nowMicros) {
  if (refilledAt_ && nowMicros > *refilledAt_) {
    const double seconds = static_cast<double>(nowMicros - *refilledAt_) / 1e6;
    available_ = std::min(static_cast<double>(chunksPerSecond), available_ + seconds * chunksPerSecond);
  }
  if (!refilledAt_ || nowMicros > *refilledAt_) refilledAt_ = nowMicros;

  auto frame = std::find_if(frames_.begin(), frames_.end(), [frameID](const auto& f) { return f.first == frameID; });
  if (frame == frames_.end()) {
    if (frames_.size() >= countedFrames) frames_.pop_front();
    frames_.emplace_back(frameID, 0);
    frame = std::prev(frames_.end());
  }
  // Rounded down, with the fraction kept: an empty allowance holds 8.192 after 1 ms, grants 8 and
  // keeps 0.192. No grant exceeds the frame's remainder, so the subtraction cannot wrap.
  const std::size_t granted =
      std::min({count, chunksPerFrame - frame->second, static_cast<std::size_t>(available_)});
  frame->second += granted;
  available_ -= static_cast<double>(granted);
  return granted;
}

}  // namespace qs

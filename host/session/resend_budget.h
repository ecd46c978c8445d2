#pragma once
// How much resend work a device may ask of its session: chunks sent again per frame and per second.
// A device asks again for the chunks a loss took, so honest repair stays well below both; a device
// that names the same frame's chunks over and over, or frame after frame at random, gets no more
// than this, however fast it asks. Taken where the requests come in (the host queue), before
// anything reaches the resend store. Not thread-safe: one session's intake calls it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace qs {

class ResendBudget {
 public:
  // A keyframe of a high-rate 4K stream is under 2,000 chunks; losing all of it once is repaired.
  static constexpr std::size_t chunksPerFrame = 2048;
  // About 9 MB a second sent again, near the highest bit rate a stream asks for.
  static constexpr std::size_t chunksPerSecond = 8192;
  // Frames whose resends are counted: as many as the resend store keeps, so a frame that could
  // still be sent again is always counted.
  static constexpr std::size_t countedFrames = 90;

  // How many of `count` chunks of this frame may be sent again now (0 to count); what it grants is
  // taken from both budgets.
  std::size_t take(std::uint32_t frameID, std::size_t count, std::uint64_t nowMicros);

 private:
  // Chunks granted this second-long window, refilled smoothly.
  double available_ = chunksPerSecond;
  std::optional<std::uint64_t> refilledAt_;
  // The chunks granted for the latest counted frames, oldest first.
  std::deque<std::pair<std::uint32_t, std::size_t>> frames_;
};

}  // namespace qs

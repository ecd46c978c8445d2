/*
 * Holds a requested bit rate within limits; std::clamp alone would pass NaN straight through.
 */
#include "host/platform/video_encoder.h"

#include <algorithm>
#include <cmath>

namespace qs {

double clampedBitrateMbps(double mbps) {
  if (!std::isfinite(mbps)) return VideoEncoder::defaultBitrateMbps;
  return std::clamp(mbps, VideoEncoder::minBitrateMbps, VideoEncoder::maxBitrateMbps);
}

}  // namespace qs

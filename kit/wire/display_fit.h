#pragma once
// Stream geometry: turns the viewport of a device's stream request into the size of the stream the
// host produces, in pixels and in points. Host and device must agree to the pixel, so the arithmetic
// is done in double precision in one fixed order (and the build keeps the compiler from fusing
// multiply-adds).

#include <cstdint>

namespace qs {

namespace DisplayFit {

struct Result {
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  // Half the pixels for a high-density stream, else equal to them.
  std::int64_t pointWidth = 0;
  std::int64_t pointHeight = 0;

  bool operator==(const Result&) const = default;
};

// The density is clamped to 0.5 ... 2.0, the viewport raised to at least 320 x 240 and scaled by it,
// capped to maxPixels in its larger dimension, widened to the minimum width (1600 high-density, 800
// otherwise; after the cap, so a very tall, narrow viewport can end above maxPixels) and lowered to
// multiples of 4 (high-density) or 2. Any input gives a defined result: values beyond the 64-bit
// range saturate instead of overflowing.
Result fit(std::int64_t viewportPixelWidth, std::int64_t viewportPixelHeight, bool hiDPI, double density,
           std::int64_t maxPixels);

}  // namespace DisplayFit

}  // namespace qs

#include "kit/wire/display_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qs::DisplayFit {

namespace {

constexpr double kMinDensity = 0.5;
constexpr double kMaxDensity = 2.0;
constexpr std::int64_t kMinViewportWidth = 320;
constexpr std::int64_t kMinViewportHeight = 240;

// Truncation toward zero that stays defined where a plain conversion would not: NaN gives 0 and
// values outside the 64-bit range saturate.
std::int64_t truncated(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(v)) return 0;
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The multiple of q at or below the truncated value, and at least q.
std::int64_t snapped(double v, std::int64_t q) {
  const std::int64_t t = truncated(v);
  if (t <= q) return q;
  return t / q * q;
}

}  // namespace

Result fit(std::int64_t viewportPixelWidth, std::int64_t viewportPixelHeight, bool hiDPI, double density,
           std::int64_t maxPixels) {
  double d = density;
  if (d <= kMinDensity) d = kMinDensity;
  if (d > kMaxDensity) d = kMaxDensity;

  double w = static_cast<double>(std::max(viewportPixelWidth, kMinViewportWidth)) * d;
  double h = static_cast<double>(std::max(viewportPixelHeight, kMinViewportHeight)) * d;

  const double cap = static_cast<double>(maxPixels);
  const double larger = std::max(w, h);
  if (cap < larger) {
    const double s = cap / larger;
    h = h * s;
    w = w * s;
  }

  const std::int64_t q = hiDPI ? 4 : 2;
  const double minWidth = hiDPI ? 1600.0 : 800.0;
  if (w < minWidth) {
    h = (minWidth / w) * h;
    w = w * (minWidth / w);
  }

  Result r;
  r.pixelWidth = snapped(w, q);
  r.pixelHeight = snapped(h, q);
  r.pointWidth = hiDPI ? r.pixelWidth / 2 : r.pixelWidth;
  r.pointHeight = hiDPI ? r.pixelHeight / 2 : r.pixelHeight;
  return r;
}

}  // namespace qs::DisplayFit

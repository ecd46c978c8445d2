/*
 * Decides between one full-size picture and a picture above controls. The plan starts from the
 * single layout, finds the upper and lower edge of the gap between both parts, and returns to the
 * single layout when either part would be too low.
 */
#include "kit/device/quill_layout.h"

#include <algorithm>
#include <cmath>

namespace qs::QuillLayout {

namespace {
// The order must match the Posture enum, since both conversions use the position as the enum
// value.
constexpr std::array<std::string_view, 4> raws = {"unknown", "closed", "partiallyOpen", "fullyOpen"};
}  // namespace

std::string_view rawValue(Posture posture) { return raws[static_cast<std::size_t>(posture)]; }

std::optional<Posture> postureFromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < raws.size(); ++i) {
    if (raws[i] == raw) return static_cast<Posture>(i);
  }
  return std::nullopt;
}

Plan plan(std::optional<ViewRect> hinge, Posture posture, bool keepSingleWhenFullyOpen, ViewSize size,
          Insets insets, double spacing) {
  const double W = size.width;
  const double H = size.height;
  const double usableWidth = std::max(W - insets.leading - insets.trailing, 0.0);
  const double usableHeight = std::max(H - insets.top - insets.bottom, 0.0);
  const Plan single{ViewRect{insets.leading, insets.top, usableWidth, usableHeight}, std::nullopt};

  const bool usableHinge = hinge && std::abs(hinge->width) >= std::abs(hinge->height) &&
                           hinge->minY() > hingeBandLow * H && hinge->maxY() < hingeBandHigh * H;

  double upper = 0;
  double lower = 0;
  if (posture == Posture::fullyOpen && keepSingleWhenFullyOpen) return single;
  if (H >= tallAspect * W) {
    if (usableHinge) {
      upper = hinge->minY();
      lower = hinge->maxY();
    } else {
      // Without a usable hinge the gap has no height. For 800 by 1000, no insets and spacing 10,
      // both edges are 420, the picture is 420 high, and the controls start at 430 and are 560
      // high.
      upper = lower = std::round(defaultSplit * H);
    }
  } else if (posture == Posture::partiallyOpen && usableHinge) {
    upper = hinge->minY();
    lower = hinge->maxY();
  } else {
    return single;
  }

  const ViewRect video{insets.leading, insets.top, usableWidth, std::max(upper - insets.top, 0.0)};
  // A height of exactly 80 is too small, and NaN also ends here because its comparison is false.
  if (!(video.height > minVideoHeight)) return single;
  const double bottomMargin = std::max(insets.bottom, spacing);
  const ViewRect controls{insets.leading + spacing, lower + spacing, std::max(usableWidth - 2 * spacing, 0.0),
                          std::max(H - lower - bottomMargin - spacing, 0.0)};
  if (!(controls.height > minControlsHeight)) return single;
  return Plan{video, controls};
}

}  // namespace qs::QuillLayout

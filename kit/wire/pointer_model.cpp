/*
 * Keeps a pointer position in display coordinates and moves it by accelerated finger deltas or to
 * given fractions. Each later change of position or size ends in the same clamp.
 */
#include "kit/wire/pointer_model.h"

#include <algorithm>
#include <cmath>

namespace qs {

namespace {

// Finger speed, in points per second, from which the gain stays at its top.
constexpr double kFullSpeed = 1500.0;
constexpr double kRestGain = 0.9;
constexpr double kGainRise = 2.5;

double clampedCoordinate(double v, double size) {
  // The last coordinate is size - 1, so a width of 1920 gives 0 to 1919; sizes below 1 pin the
  // pointer to 0.
  const double limit = std::max(size - 1.0, 0.0);
  if (v <= 0) return 0;
  if (v > limit) return limit;
  return v;
}

}  // namespace

PointerModel::PointerModel(Size displaySize)
    : position_{displaySize.width / 2, displaySize.height / 2}, displaySize_(displaySize) {}

double PointerModel::gain(double speed) {
  const double t = speed >= 0 ? std::min(speed / kFullSpeed, 1.0) : 0.0;
  // At 750 points per second t is 0.5, the curve gives 0.25 * 2 = 0.5 and the gain is 2.15.
  return kRestGain + kGainRise * (t * t) * (3.0 - 2.0 * t);
}

void PointerModel::applyDelta(double dx, double dy, double interval) {
  double v = interval > 0 ? std::sqrt(dx * dx + dy * dy) / interval : 0.0;
  if (std::isnan(v)) v = 0;
  // One factor for both axes keeps the movement's direction; `speed` here is the public
  // multiplier, not the finger speed v.
  const double factor = gain(v) * speed;
  position_.x = position_.x + factor * dx;
  position_.y = position_.y + factor * dy;
  clampPosition();
}

void PointerModel::moveTo(double normalizedX, double normalizedY) {
  position_ = {normalizedX * displaySize_.width, normalizedY * displaySize_.height};
  clampPosition();
}

void PointerModel::setDisplaySize(Size size) {
  displaySize_ = size;
  clampPosition();
}

PointerModel::Fractions PointerModel::normalized() const {
  // Written as a negation so that a NaN size also takes the default.
  if (!(displaySize_.width > 0 && displaySize_.height > 0)) return {};
  return {static_cast<float>(position_.x / displaySize_.width),
          static_cast<float>(position_.y / displaySize_.height)};
}

void PointerModel::clampPosition() {
  position_.x = clampedCoordinate(position_.x, displaySize_.width);
  position_.y = clampedCoordinate(position_.y, displaySize_.height);
}

}  // namespace qs

/*
 * Checks how relative movement becomes a position on a display: the gain grows with speed, scales
 * the delta, and the result is held inside the display. Positions run from 0 to size minus 1,
 * while the reported fractions divide by the full size. Displays without area are covered too.
 */
#include "kit/wire/pointer_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qs {
namespace {

using Point = PointerModel::Point;
using Size = PointerModel::Size;

TEST(PointerModel, GainRisesFromRestToFullSpeed) {
  EXPECT_EQ(PointerModel::gain(0), 0.9);
  EXPECT_EQ(PointerModel::gain(-20), 0.9);
  // NaN falls back to the rest gain, so it cannot spread into the position.
  EXPECT_EQ(PointerModel::gain(std::numeric_limits<double>::quiet_NaN()), 0.9);
  EXPECT_EQ(PointerModel::gain(1500), 0.9 + 2.5);
  EXPECT_EQ(PointerModel::gain(1e9), 0.9 + 2.5);
  // Half of 1500 gives t = 0.5, and t * t * (3 - 2t) = 0.25 * 2 = 0.5, so the gain is 0.9 + 1.25 =
  // 2.15.
  EXPECT_DOUBLE_EQ(PointerModel::gain(750), 0.9 + 2.5 * 0.25 * 2.0);
  double previous = 0;
  for (double v = 0; v <= 1600; v += 50) {
    // Equality is allowed because the curve is flat from 1500 on.
    EXPECT_GE(PointerModel::gain(v), previous) << v;
    previous = PointerModel::gain(v);
  }
}

// A slow move of 10 gives 10 * 0.9 = 9, hence 509. Moving 1500 in one second has gain 3.4, so 5100
// is added and the edge at 999 holds it.
TEST(PointerModel, MovesWithAccelerationAndStaysInside) {
  struct Case {
    const char* name;
    double dx, dy, interval, speed;
    Point expected;
  };
  // Display 1000 x 800: the pointer starts at (500, 400).
  const Case cases[] = {
      {"slow move at rest gain", 10, 0, 0, 1.0, {509, 400}},
      {"interval of zero counts as no speed", 0, -10, 0, 1.0, {500, 391}},
      {"full speed reaches the right edge", 1500, 0, 1.0, 1.0, {999, 400}},
      {"past the left and top edges", -2000, -2000, 0, 1.0, {0, 0}},
      {"speed multiplies the move", 10, 10, 0, 2.0, {518, 418}},
      {"endless interval", 10, 0, std::numeric_limits<double>::infinity(), 1.0, {509, 400}},
  };
  for (const Case& c : cases) {
    PointerModel model(Size{1000, 800});
    model.speed = c.speed;
    model.applyDelta(c.dx, c.dy, c.interval);
    EXPECT_EQ(model.position(), c.expected) << c.name;
  }
}

TEST(PointerModel, StartsAtTheCentreAndReportsFractions) {
  PointerModel model(Size{1000, 800});
  EXPECT_EQ(model.position(), (Point{500, 400}));
  EXPECT_EQ(model.speed, 1.0);
  EXPECT_EQ(model.normalized(), (PointerModel::Fractions{0.5f, 0.5f}));
  // 1.5 * 800 = 1200 lies outside, so y stops at 799 and its fraction is 799 / 800, just below 1.
  model.moveTo(0.25, 1.5);
  EXPECT_EQ(model.position(), (Point{250, 799}));
  EXPECT_EQ(model.normalized(), (PointerModel::Fractions{0.25f, static_cast<float>(799.0 / 800.0)}));
  model.moveTo(-1, 0);
  EXPECT_EQ(model.position(), (Point{0, 0}));
}

TEST(PointerModel, ResizingTheDisplayPullsThePointerBackInside) {
  PointerModel model(Size{1000, 800});
  model.moveTo(0.9, 0.9);
  model.setDisplaySize(Size{500, 300});
  EXPECT_EQ(model.position(), (Point{499, 299}));
  // Size minus 1 would be -1 here; the position must still be 0.
  model.setDisplaySize(Size{0, 0});
  EXPECT_EQ(model.position(), (Point{0, 0}));
}

TEST(PointerModel, DisplayWithoutAreaReportsTheCentre) {
  // One missing dimension is enough for both fractions to fall back to 0.5, whatever movement came
  // before.
  for (const Size size : {Size{0, 0}, Size{100, 0}, Size{0, 100}, Size{-5, 100}}) {
    PointerModel model(size);
    model.applyDelta(3, 3, 0.01);
    EXPECT_EQ(model.normalized(), (PointerModel::Fractions{0.5f, 0.5f})) << size.width << "x" << size.height;
  }
}

}  // namespace
}  // namespace qs

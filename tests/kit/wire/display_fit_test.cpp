/*
 * Checks how a viewport, a hiDPI flag, a density and a pixel cap become two pairs of sizes. The
 * second pair equals the first, or is half of it with hiDPI. One table holds ordinary viewports,
 * the other holds input that could overflow or has no meaning.
 */
#include "kit/wire/display_fit.h"

#include <gtest/gtest.h>

#include <limits>

namespace qs {
namespace {

TEST(DisplayFit, ViewportsBecomeStreamSizesToThePixel) {
  struct Case {
    const char* name;
    std::int64_t width, height;
    bool hiDPI;
    double density;
    DisplayFit::Result expected;
  };
  // With hiDPI, sizes are lowered to multiples of 4, so that their halves are still even; without
  // it, to multiples of 2. Traced: 3000 by 2000 at 1.5 is 4500 by 3000, and capping the longer
  // side to 3840 makes the other 2560.
  const Case cases[] = {
      {"full HD as it is", 1920, 1080, false, 1.0, {1920, 1080, 1920, 1080}},
      {"tiny viewport raised to 320x240, then to the minimum width", 100, 100, false, 1.0, {800, 600, 800, 600}},
      {"high-density tablet", 2732, 2048, true, 1.0, {2732, 2048, 1366, 1024}},
      {"height lowered to a multiple of 4", 2556, 1179, true, 1.0, {2556, 1176, 1278, 588}},
      {"scaled up, then capped to 3840", 3000, 2000, true, 1.5, {3840, 2560, 1920, 1280}},
      {"tall and narrow: widened after the cap", 1179, 2556, true, 1.0, {1600, 3468, 800, 1734}},
      {"density 3 acts as 2", 1000, 700, false, 3.0, {2000, 1400, 2000, 1400}},
      {"density 0.1 acts as 0.5", 2000, 1400, false, 0.1, {1000, 700, 1000, 700}},
      {"density exactly 0.5", 2000, 1400, false, 0.5, {1000, 700, 1000, 700}},
      {"odd sizes lowered to multiples of 2", 1921, 1081, false, 1.0, {1920, 1080, 1920, 1080}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayFit::fit(c.width, c.height, c.hiDPI, c.density, 3840), c.expected) << c.name;
  }
}

TEST(DisplayFit, ExtremeRequestsGiveDefinedSizes) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::int64_t width, height;
    double density;
    std::int64_t maxPixels;
    DisplayFit::Result expected;
  };
  // A hair-thin viewport is widened to 1600 after the cap, which pushes its height far beyond the
  // 64-bit range: it saturates instead of overflowing.
  const std::int64_t saturated = kMax / 4 * 4;
  // The negative viewport is raised to 320 by 240 and then widened to 1600, which makes the height
  // 240 * 5 = 1200.
  const Case cases[] = {
      {"negative viewport", -5, -5, 1.0, 3840, {1600, 1200, 800, 600}},
      {"hair-thin and endless", 320, kMax, 2.0, 3840, {1600, saturated, 800, saturated / 2}},
      {"no density", 1920, 1080, kNaN, 3840, {4, 4, 2, 2}},
      {"no room at all", 1920, 1080, 1.0, 0, {4, 4, 2, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayFit::fit(c.width, c.height, true, c.density, c.maxPixels), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qs

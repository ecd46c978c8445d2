/*
 * Checks the geometry of zooming a remote picture inside a view. The state is a scale and a centre
 * given as fractions of the picture, and all results follow from fitting a 1920 by 1080 picture
 * into a 400 by 800 view. Zooming, panning and keeping a point visible each change that state and
 * then have to respect the same limits.
 */
#include "kit/device/view_zoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qs {
namespace {

const ViewSize picture{1920, 1080};
const ViewSize view{400, 800};

TEST(ViewZoom, Rectangles) {
  // Width is the tighter side: 1080 * 400 / 1920 gives a height of 225, and (800 - 225) / 2 leaves
  // 287.5 above and below.
  EXPECT_EQ(ViewZoom::fittedRect(picture, view), (ViewRect{0, 287.5, 400, 225}));
  EXPECT_EQ(ViewZoom{}.zoomedRect(picture, view), ViewZoom::fittedRect(picture, view));
  ViewZoom twice{2, {0.5, 0.5}};
  // Doubled, the picture is 800 by 450. With its centre at the view's centre (200, 400) it starts
  // at 200 - 400 = -200 and 400 - 225 = 175.
  EXPECT_EQ(twice.zoomedRect(picture, view), (ViewRect{-200, 175, 800, 450}));
  // A side of zero would make the fit divide by zero, so the whole view is returned instead.
  EXPECT_EQ(ViewZoom::fittedRect(ViewSize{0, 1080}, view), (ViewRect{0, 0, 400, 800}));
  EXPECT_EQ(ViewZoom::fittedRect(picture, ViewSize{0, 0}), (ViewRect{0, 0, 0, 0}));
  EXPECT_EQ(ViewZoom{}.contentPoint({10, 10}, ViewSize{}, view), (ViewPoint{0.5, 0.5}));

  // A point outside maps to the nearest edge and is not on the picture.
  EXPECT_EQ(ViewZoom{}.contentPoint({200, 10}, picture, view), (ViewPoint{0.5, 0}));
  EXPECT_FALSE(ViewZoom{}.contains({200, 10}, picture, view));
  EXPECT_TRUE(ViewZoom{}.contains({200, 400}, picture, view));
  EXPECT_EQ(twice.viewPoint({0, 1}, picture, view), (ViewPoint{-200, 625}));
}

TEST(ViewZoom, ZoomFactors) {
  ViewZoom z;
  // Ten times is more than allowed; the scale stops at 5.
  z.zoom(10, {200, 400}, picture, view);
  EXPECT_EQ(z.scale, 5);
  ViewZoom two{2, {0.5, 0.5}};
  // 2 * 0.1 falls below 1, so the scale returns to 1 and the centre to the middle, whatever the
  // anchor was.
  two.zoom(0.1, {100, 100}, picture, view);
  EXPECT_EQ(two, ViewZoom::identity());

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  for (double factor : {0.0, -2.0, inf, nan}) {
    // At scale 2 the centre may lie between 0.25 and 0.75, so 0.6 is a legal value that clamping
    // would leave alone. A change could then come only from the bad factor.
    ViewZoom same{2, {0.6, 0.5}};
    same.zoom(factor, {200, 400}, picture, view);
    EXPECT_EQ(same, (ViewZoom{2, {0.6, 0.5}})) << factor;
  }
  for (ViewPoint anchor : {ViewPoint{nan, 400}, ViewPoint{200, inf}, ViewPoint{-inf, nan}}) {
    ViewZoom same{2, {0.6, 0.5}};
    same.zoom(2, anchor, picture, view);
    EXPECT_EQ(same, (ViewZoom{2, {0.6, 0.5}}));
  }
}

TEST(ViewZoom, ClampingKeepsThePictureCovering) {
  // Vertically the picture (225 high at scale 1) covers the 800-point view only past 800 / 225.
  for (double scale : {2.0, 3.5, 3.55, 3.56, 4.0, 5.0}) {
    SCOPED_TRACE(scale);
    for (ViewPoint anchor : {ViewPoint{0, 0}, ViewPoint{400, 800}, ViewPoint{13, 700}, ViewPoint{5000, -300}}) {
      ViewZoom z;
      z.zoom(scale, anchor, picture, view);
      const ViewRect r = z.zoomedRect(picture, view);
      EXPECT_LE(r.minX(), 1e-9);
      EXPECT_GE(r.maxX(), 400 - 1e-9);
      if (scale * 225 > 800) {
        EXPECT_LE(r.minY(), 1e-9);
        EXPECT_GE(r.maxY(), 800 - 1e-9);
      } else {
        // While the picture is lower than the view it must stay centred vertically, even for
        // anchors far outside.
        EXPECT_EQ(z.center.y, 0.5);
      }
    }
  }
}

TEST(ViewZoom, ZoomKeepsTheAnchorsPoint) {
  ViewZoom z;
  // The anchor is a quarter of the way across before the zoom and must still be there afterwards.
  // The centre moves to a third, which is inside the limits, so clamping does not disturb the
  // result.
  z.zoom(3, {100, 400}, picture, view);
  EXPECT_NEAR(z.contentPoint({100, 400}, picture, view).x, 0.25, 1e-12);
}

TEST(ViewZoom, PanAndKeepVisible) {
  ViewZoom z{2, {0.5, 0.5}};
  z.pan({100, 0}, picture, view);
  // Dragging right moves the picture right and so the centre left, by 100 points of its 800 width.
  EXPECT_DOUBLE_EQ(z.center.x, 0.5 - 100.0 / 800);
  z.pan({std::nan(""), 0}, picture, view);
  EXPECT_DOUBLE_EQ(z.center.x, 0.5 - 100.0 / 800);
  z.pan({10000, 0}, picture, view);
  // The centre stops at 200 / 800 = 0.25, where the picture's left edge meets the view's left
  // edge.
  EXPECT_DOUBLE_EQ(z.center.x, 0.25);

  ViewZoom unzoomed;
  // At scale 1 there is no room to scroll, so even a corner point moves nothing.
  unzoomed.keepVisible({0, 0}, picture, view, 0.1);
  EXPECT_EQ(unzoomed, ViewZoom::identity());

  ViewZoom zoomed{2, {0.5, 0.5}};
  zoomed.keepVisible({0.5, 0.5}, picture, view, 0.1);
  EXPECT_EQ(zoomed, (ViewZoom{2, {0.5, 0.5}}));
  zoomed.keepVisible({0.95, 0.5}, picture, view, 0.1);  // at x 560, beyond 360
  // The margin is 0.1 of 400, so points belong between 40 and 360. The picture shifts by 200,
  // which puts the centre at 0.75, the furthest that scale 2 permits.
  EXPECT_NEAR(zoomed.viewPoint({0.95, 0.5}, picture, view).x, 360, 1e-9);
}

}  // namespace
}  // namespace qs

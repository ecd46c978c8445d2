/*
 * Maps between view points and picture points of a scaled picture, and moves that picture within
 * bounds. The fitted rectangle is the base: zoomedRect() scales it and places it so that the
 * centre point falls on the middle of the view, and the other methods work from these two. zoom()
 * and pan() compute a new centre and then let clamp() restore the limits; keepVisible() goes
 * through pan().
 */
#include "kit/device/view_zoom.h"

#include <algorithm>
#include <cmath>

namespace qs {

ViewRect ViewZoom::fittedRect(ViewSize content, ViewSize view) {
  // Written as !(x > 0) so that NaN is refused along with zero and negative sizes, before the
  // divisions below.
  if (!(content.width > 0) || !(content.height > 0) || !(view.width > 0) || !(view.height > 0)) {
    return ViewRect{0, 0, view.width, view.height};
  }
  // The smaller ratio fits both sides: a 1600x900 picture in an 800x600 view has ratios 0.5 and
  // 0.667, so it becomes 800x450 at (0, 75).
  const double factor = std::min(view.height / content.height, view.width / content.width);
  const double width = content.width * factor;
  const double height = content.height * factor;
  return ViewRect{(view.width - width) / 2, (view.height - height) / 2, width, height};
}

ViewRect ViewZoom::zoomedRect(ViewSize content, ViewSize view) const {
  const ViewRect fitted = fittedRect(content, view);
  const double width = fitted.width * scale;
  const double height = fitted.height * scale;
  return ViewRect{view.width * 0.5 - center.x * width, view.height * 0.5 - center.y * height, width, height};
}

ViewPoint ViewZoom::contentPoint(ViewPoint p, ViewSize content, ViewSize view) const {
  // Without a picture (or a view) there is no picture point under any view point: the centre.
  const bool empty = !(content.width > 0) || !(content.height > 0) || !(view.width > 0) || !(view.height > 0);
  const ViewRect r = zoomedRect(content, view);
  ViewPoint out{0.5, 0.5};
  if (!empty && r.width > 0 && r.height > 0) out = {(p.x - r.minX()) / r.width, (p.y - r.minY()) / r.height};
  return ViewPoint{std::clamp(out.x, 0.0, 1.0), std::clamp(out.y, 0.0, 1.0)};
}

ViewPoint ViewZoom::viewPoint(ViewPoint p, ViewSize content, ViewSize view) const {
  const ViewRect r = zoomedRect(content, view);
  return ViewPoint{r.minX() + p.x * r.width, r.minY() + p.y * r.height};
}

bool ViewZoom::contains(ViewPoint p, ViewSize content, ViewSize view) const {
  return zoomedRect(content, view).contains(p);
}

void ViewZoom::clamp(ViewSize content, ViewSize view) {
  if (scale <= 1) {
    *this = identity();
    return;
  }
  const ViewRect fitted = fittedRect(content, view);
  const auto axis = [&](double& c, double fittedLength, double viewLength) {
    const double zoomed = fittedLength * scale;
    if (viewLength < zoomed && zoomed > 0) {
      // h is half the view's share of the zoomed length. A centre outside h..1-h would open a gap
      // at one edge: a view of 800 over a length of 1600 allows 0.25 to 0.75. An axis that does
      // not overflow the view is centred instead.
      const double h = viewLength / (2 * zoomed);
      c = std::min(std::max(c, h), 1 - h);
    } else {
      c = 0.5;
    }
  };
  axis(center.x, fitted.width, view.width);
  axis(center.y, fitted.height, view.height);
}

void ViewZoom::zoom(double factor, ViewPoint anchor, ViewSize content, ViewSize view) {
  if (!std::isfinite(factor) || !(factor > 0)) return;
  // A non-finite anchor would leave a centre that clamping cannot repair (max(NaN, h) is NaN).
  if (!std::isfinite(anchor.x) || !std::isfinite(anchor.y)) return;
  // Must be taken before the scale changes, as it tells which picture point the anchor lies on
  // now.
  const ViewRect r = zoomedRect(content, view);
  ViewPoint under{0.5, 0.5};
  if (r.width > 0 && r.height > 0) under = {(anchor.x - r.minX()) / r.width, (anchor.y - r.minY()) / r.height};
  const double newScale = std::clamp(scale * factor, minScale, maxScale);
  const ViewRect fitted = fittedRect(content, view);
  scale = newScale;
  if (fitted.width * newScale > 0 && fitted.height * newScale > 0) {
    // Solves the placement for the centre. With a fitted width and view of 800, going from scale 1
    // to 2 at x = 200: 0.25 + (400 - 200) / 1600 = 0.375, which puts the left edge at -200 and the
    // point back at 200.
    center = {under.x + (view.width * 0.5 - anchor.x) / (fitted.width * newScale),
              under.y + (view.height * 0.5 - anchor.y) / (fitted.height * newScale)};
  }
  clamp(content, view);
}

void ViewZoom::pan(ViewPoint translation, ViewSize content, ViewSize view) {
  const ViewRect fitted = fittedRect(content, view);
  const double width = scale * fitted.width;
  const double height = scale * fitted.height;
  if (!(width > 0) || !(height > 0) || !std::isfinite(translation.x) || !std::isfinite(translation.y)) return;
  // The centre moves against the translation: 160 to the right over a width of 1600 lowers it by
  // 0.1.
  center = {center.x - translation.x / width, center.y - translation.y / height};
  clamp(content, view);
}

void ViewZoom::keepVisible(ViewPoint contentPoint, ViewSize content, ViewSize view, double margin) {
  if (!isZoomed()) return;
  const ViewPoint p = viewPoint(contentPoint, content, view);
  const double mx = view.width * margin;
  const double my = view.height * margin;
  // Gives the signed shift to the nearer bound, or 0 inside. With bounds 80 and 720, a point at
  // 760 gives -40, a move to the left.
  const auto push = [](double at, double low, double high) {
    if (at < low) return low - at;
    if (at > high) return high - at;
    return 0.0;
  };
  const double dx = push(p.x, mx, view.width - mx);
  const double dy = push(p.y, my, view.height - my);
  if (dx != 0 || dy != 0) pan(ViewPoint{dx, dy}, content, view);
}

}  // namespace qs

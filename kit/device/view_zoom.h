#pragma once
// The zoom of the device's view of the computer's picture: a scale from 1 to 5 over the fitted
// picture and the picture point shown at the view's centre (0..1 per axis from the top left), with
// the mapping between view points and picture points and the rules that keep a zoomed picture
// covering the view. Non-finite factors, anchors and translations change nothing. A plain value;
// any thread.

#include "kit/device/view_geometry.h"

namespace qs {

struct ViewZoom {
  static constexpr double minScale = 1.0;
  static constexpr double maxScale = 5.0;

  double scale = 1.0;
  ViewPoint center{0.5, 0.5};

  static ViewZoom identity() { return {}; }
  bool isZoomed() const { return scale > 1.001; }

  // The whole picture at scale 1, centred; the whole view when either size is not positive.
  static ViewRect fittedRect(ViewSize content, ViewSize view);
  ViewRect zoomedRect(ViewSize content, ViewSize view) const;
  // Clamped to 0..1; (0.5, 0.5) while the zoomed picture is empty.
  ViewPoint contentPoint(ViewPoint viewPoint, ViewSize content, ViewSize view) const;
  ViewPoint viewPoint(ViewPoint contentPoint, ViewSize content, ViewSize view) const;
  bool contains(ViewPoint viewPoint, ViewSize content, ViewSize view) const;

  // Keeps the picture point under the anchor in place.
  void zoom(double factor, ViewPoint anchor, ViewSize content, ViewSize view);
  // A positive translation moves the picture right or down.
  void pan(ViewPoint translation, ViewSize content, ViewSize view);
  void clamp(ViewSize content, ViewSize view);
  // Pans just enough that the picture point lies inside the view less a margin (a fraction of the
  // view's size); only while zoomed.
  void keepVisible(ViewPoint contentPoint, ViewSize content, ViewSize view, double margin);

  friend bool operator==(const ViewZoom&, const ViewZoom&) = default;
};

}  // namespace qs

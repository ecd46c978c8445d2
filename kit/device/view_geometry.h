#pragma once
// Points, sizes and rectangles of a device's view, in points, origin at the top left, y downwards.

namespace qs {

struct ViewPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ViewPoint&, const ViewPoint&) = default;
};

struct ViewSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const ViewSize&, const ViewSize&) = default;
};

struct ViewRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return width < 0 ? x + width : x; }
  double minY() const { return height < 0 ? y + height : y; }
  double maxX() const { return width < 0 ? x : x + width; }
  double maxY() const { return height < 0 ? y : y + height; }
  // The left and top edges belong to the rectangle, the right and bottom ones do not.
  bool contains(ViewPoint p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }

  friend bool operator==(const ViewRect&, const ViewRect&) = default;
};

}  // namespace qs

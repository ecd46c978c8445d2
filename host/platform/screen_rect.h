#pragma once
// A rectangle in global screen pixels with a top-left origin, as the window list, the accessibility
// interface and the window manager's requests all measure it.

namespace qs {

struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

}  // namespace qs

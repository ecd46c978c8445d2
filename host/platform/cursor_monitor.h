#pragma once
// Watches this computer's current pointer shape and hands each new shape to onShape as a PNG picture
// with its hot spot and size, so the device can draw the pointer the capture leaves out. start()
// forgets the last shape, so a new stream always gets the current shape first; a shape whose PNG
// exceeds maxPngBytes is never handed on (nor tried again until the shape changes).
//
// setOnShape, start and stop belong to the main thread; onShape may be called on another thread
// (the monitor's own), never after stop() has returned. location() may be called from any thread.

#include <cstddef>
#include <functional>
#include <optional>

#include "kit/base/bytes.h"

namespace qs {

class CursorMonitor {
 public:
  static constexpr std::size_t maxPngBytes = 0x7FFFF;

  struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };
  struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };
  // PNG bytes, hot spot and size, both in pixels of the cursor image.
  using OnShape = std::function<void(const Bytes& png, Point hotSpot, Size size)>;

  virtual ~CursorMonitor() = default;

  // Set before start(); kept across stop().
  virtual void setOnShape(OnShape onShape) = 0;
  // (Re)starts watching and hands the current shape on at once.
  virtual void start() = 0;
  virtual void stop() = 0;
  // The pointer's current location in global screen pixels, top-left origin; absent when it cannot
  // be read.
  virtual std::optional<Point> location() = 0;
};

}  // namespace qs

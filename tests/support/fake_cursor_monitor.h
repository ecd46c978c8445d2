#pragma once
// A CursorMonitor the test drives: showShape() hands a shape on like a real change of the pointer
// (only while started, and only when it differs from the last one), start() hands the current shape
// on again, and location() answers what the test set.
// Keeps of the XFixes monitor: shapes only while started and only on change, and the current shape
// again at each start.

#include <optional>

#include "host/platform/cursor_monitor.h"

namespace qs {

class FakeCursorMonitor : public CursorMonitor {
 public:
  struct Shape {
    Bytes png;
    Point hotSpot;
    Size size;
    friend bool operator==(const Shape&, const Shape&) = default;
  };

  std::optional<Point> pointerLocation;
  int startCalls = 0;
  int stopCalls = 0;

  bool running() const { return running_; }

  void showShape(Shape shape) {
    current_ = std::move(shape);
    if (running_) handOn();
  }

  void setOnShape(OnShape onShape) override { onShape_ = std::move(onShape); }
  void start() override {
    ++startCalls;
    running_ = true;
    last_.reset();
    handOn();
  }
  void stop() override {
    ++stopCalls;
    running_ = false;
  }
  std::optional<Point> location() override { return pointerLocation; }

 private:
  void handOn() {
    if (!current_ || current_ == last_) return;
    last_ = current_;
    if (current_->png.size() > maxPngBytes) return;
    if (onShape_) onShape_(current_->png, current_->hotSpot, current_->size);
  }

  OnShape onShape_;
  bool running_ = false;
  std::optional<Shape> current_;
  std::optional<Shape> last_;
};

}  // namespace qs

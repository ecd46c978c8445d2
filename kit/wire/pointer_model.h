#pragma once
// The device's relative, trackpad-like pointer over the streamed display: finger movements move it
// with speed-dependent acceleration, it stays inside the display, and its position goes out as the
// two fractions of a pointer datagram. A plain value. The arithmetic runs in double precision in a
// fixed order so that both sides agree exactly.

namespace qs {

class PointerModel {
 public:
  struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
  };
  struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
  };
  // What a pointer datagram carries.
  struct Fractions {
    float x = 0.5f;
    float y = 0.5f;
    bool operator==(const Fractions&) const = default;
  };

  // The pointer starts at the display's centre with speed 1.0.
  explicit PointerModel(Size displaySize);

  // Acceleration factor: 0.9 at rest rising smoothly to 3.4 at 1500 points per second and above.
  static double gain(double speed);

  // Moves by a finger delta in points that took `interval` seconds, then keeps the pointer inside.
  void applyDelta(double dx, double dy, double interval);
  // Puts the pointer at fractions of the display's width and height, kept inside.
  void moveTo(double normalizedX, double normalizedY);

  Point position() const { return position_; }
  Size displaySize() const { return displaySize_; }
  // Moves the pointer back inside the new size.
  void setDisplaySize(Size size);

  // The position as fractions of the display size; (0.5, 0.5) unless both sides are positive.
  Fractions normalized() const;

  // Multiplies every movement.
  double speed = 1.0;

 private:
  void clampPosition();

  Point position_;
  Size displaySize_;
};

}  // namespace qs

#pragma once
// A display made to the device's own size. This platform offers none: create() answers false and
// the stream shows the chosen physical display instead.

#include <cstdint>

namespace qs {

class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;

  // Replaces any current virtual display with one of a single mode; false when none can be made.
  virtual bool create(std::uint32_t maxPixelsWide, std::uint32_t maxPixelsHigh, int modeWidth, int modeHeight,
                      bool hiDPI, bool mirrorOthers, double refreshRate) = 0;
  // Undoes the mirroring and drops the display; nothing without one.
  virtual void destroy() = 0;
  // The display's id; 0 without a display.
  virtual std::uint32_t displayID() const = 0;
};

// The one this platform has.
class NoVirtualDisplay final : public VirtualDisplay {
 public:
  bool create(std::uint32_t, std::uint32_t, int, int, bool, bool, double) override { return false; }
  void destroy() override {}
  std::uint32_t displayID() const override { return 0; }
};

}  // namespace qs

#pragma once
// KernelGamma on libdrm: every primary node in /dev/dri ("card0", "card1", …) is opened, asked
// read-only for its connectors, the CRTC each drives and whether that CRTC has a gamma table
// (GAMMA_LUT_SIZE or the legacy gamma size), and closed again. Connectors are read as they are, never
// probed (a probe can take a monitor's EDID over its cable). Reading needs no master: an open that
// made this process the card's master (no display server holds it) hands mastership back at once.
// A card that cannot be opened or read is reported with why. Any thread; nothing is kept between
// reads.

#include <string>

#include "platform/linux/kernel_gamma.h"

namespace qs {

class DrmKernelGamma final : public KernelGamma {
 public:
  explicit DrmKernelGamma(std::string folder = "/dev/dri") : folder_(std::move(folder)) {}
  KernelConnectors read() override;

 private:
  std::string folder_;
};

}  // namespace qs

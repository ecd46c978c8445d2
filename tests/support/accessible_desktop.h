#pragma once
// A virtual screen with a window manager and an accessibility bus of its own: what the tests of
// windows read through AT-SPI need. Made once per test suite (the services take seconds to start);
// error() says what did not start.

#include <optional>
#include <string>

#include "tests/support/atspi_session.h"
#include "tests/support/openbox_wm.h"
#include "tests/support/xvfb_display.h"

namespace qs {

class AccessibleDesktop {
 public:
  explicit AccessibleDesktop(const std::string& geometry = "1280x800x24") : xvfb_(geometry) {
    if (!xvfb_.running()) return;
    openbox_.emplace(xvfb_.name());
    accessibility_.emplace(xvfb_.name());
  }

  const std::string& name() const { return xvfb_.name(); }
  std::string error() const {
    if (!xvfb_.running()) return "Xvfb: " + xvfb_.error();
    if (!openbox_->error().empty()) return "openbox: " + openbox_->error();
    if (!accessibility_->error().empty()) return "accessibility bus: " + accessibility_->error();
    return {};
  }

 private:
  // Stopped in the reverse order: the bus and the window manager before their display.
  XvfbDisplay xvfb_;
  std::optional<OpenboxWm> openbox_;
  std::optional<AtspiSession> accessibility_;
};

}  // namespace qs

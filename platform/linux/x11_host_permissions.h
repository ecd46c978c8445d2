#pragma once
// What the host may do on this X11 desktop, read fresh at every call:
// - screen capture: a display opens, the session is not a Wayland one (there X11 sees only its own
//   windows), and MIT-SHM is present or a GetImage of the root window works;
// - posting input: the XTEST extension is present;
// - accessibility: desktop accessibility is switched on (A11yStatus).
// The panel's accessibility flag, and the host's request to switch it on, follow accessibility().

#include <string>

#include "host/platform/host_permissions.h"

namespace qs {

class X11HostPermissions final : public HostPermissions {
 public:
  // An empty name means $DISPLAY.
  explicit X11HostPermissions(std::string displayName = {}) : displayName_(std::move(displayName)) {}

  bool screenCapture() const override;
  bool inputPosting() const override;
  bool accessibility() const override;

  // Whether the session the process runs in is a Wayland one, from its environment.
  static bool isWaylandSession();

 private:
  std::string displayName_;
};

}  // namespace qs

#include "platform/linux/x11_host_permissions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <string_view>

#include "platform/linux/a11y_status.h"
#include "platform/linux/x_connection.h"

namespace qs {

bool X11HostPermissions::isWaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && std::string_view(type) == "wayland") return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland && *wayland;
}

bool X11HostPermissions::screenCapture() const {
  if (isWaylandSession()) return false;
  auto connection = XConnection::create(displayName_);
  Display* display = connection->display();
  if (!display) return false;
  if (XShmQueryExtension(display)) return true;
  XImage* image = nullptr;
  const int error = connection->checked([&](Display* d) {
    image = XGetImage(d, DefaultRootWindow(d), 0, 0, 1, 1, AllPlanes, ZPixmap);
  });
  const bool works = image && error == Success;
  if (image) XDestroyImage(image);
  return works;
}

bool X11HostPermissions::inputPosting() const {
  auto connection = XConnection::create(displayName_);
  Display* display = connection->display();
  if (!display) return false;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
}

bool X11HostPermissions::accessibility() const { return A11yStatus::isEnabled().value_or(false); }

}  // namespace qs

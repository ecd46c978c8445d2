/*
 * Answers what the host may do by probing the X server and the accessibility status at each call.
 * Both X reads take mutex_, get a connection from liveConnection() and hold the lock until their
 * probe is done, since the connection is shared. A failed step reads as not granted.
 */
#include "platform/linux/x11_host_permissions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <string_view>

#include "platform/linux/x_connection.h"

namespace qs {

X11HostPermissions::X11HostPermissions(std::string displayName) : displayName_(std::move(displayName)) {}

X11HostPermissions::~X11HostPermissions() = default;

// The second pass serves only a kept connection found lost during the round trip. A new connection
// that fails is not retried, so a call opens at most one.
std::shared_ptr<XConnection> X11HostPermissions::liveConnection() const {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A connection that never opened or was lost is replaced: the server may be back.
    const bool fresh = !connection_ || connection_->display() == nullptr;
    if (fresh) connection_ = XConnection::create(displayName_);
    if (connection_->display() == nullptr) return nullptr;
    // Xlib caches extension answers; only a round trip tells whether the server is still there.
    if (connection_->checked([](Display*) {}) == Success) return connection_;
    if (fresh || !connection_->lost()) return nullptr;
  }
  return nullptr;
}

// Either variable is enough: a non-empty WAYLAND_DISPLAY counts even when XDG_SESSION_TYPE says
// otherwise.
bool X11HostPermissions::isWaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && std::string_view(type) == "wayland") return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland && *wayland;
}

bool X11HostPermissions::screenCapture() const {
  if (isWaylandSession()) return false;
  const std::lock_guard guard(mutex_);
  const auto connection = liveConnection();
  if (!connection) return false;
  Display* display = connection->display();
  if (!display) return false;
  if (XShmQueryExtension(display)) return true;
  // Without MIT-SHM, a one-pixel read of the root window's corner is the test; it must give an
  // image and raise no X error.
  XImage* image = nullptr;
  const int error = connection->checked([&](Display* d) {
    image = XGetImage(d, DefaultRootWindow(d), 0, 0, 1, 1, AllPlanes, ZPixmap);
  });
  const bool works = image && error == Success;
  if (image) XDestroyImage(image);
  return works;
}

bool X11HostPermissions::inputPosting() const {
  const std::lock_guard guard(mutex_);
  const auto connection = liveConnection();
  if (!connection) return false;
  Display* display = connection->display();
  if (!display) return false;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
}

// An unknown status counts as off. No X connection is involved, so mutex_ is not taken.
bool X11HostPermissions::accessibility() const { return status_.isEnabled().value_or(false); }

}  // namespace qs

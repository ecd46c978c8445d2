#pragma once
// What the host may do on this X11 desktop, read at every call:
// - screen capture: a display opens, the session is not a Wayland one (there X11 sees only its own
//   windows), and MIT-SHM is present or a GetImage of the root window works;
// - posting input: the XTEST extension is present;
// - accessibility: desktop accessibility is switched on (A11yStatus).
// The panel's "Accessibility (mouse & keyboard)" row follows inputPosting(); accessibility() is what
// reading assistant windows needs besides, and what the host asks the person to switch on.
//
// The sessions ask every half second, so the reads reuse one X connection and one session-bus
// connection for the object's life: a read costs a round trip on each, not a connection. A round
// trip notices an X server that went away, and the read then tries a new connection, so a server
// that came back is seen at once and one still away reads as nothing granted. Any thread; the X
// reads take turns.

#include <memory>
#include <mutex>
#include <string>

#include "host/platform/host_permissions.h"
#include "platform/linux/a11y_status_reader.h"

namespace qs {

class XConnection;

class X11HostPermissions final : public HostPermissions {
 public:
  // An empty name means $DISPLAY.
  explicit X11HostPermissions(std::string displayName = {});
  ~X11HostPermissions() override;

  bool screenCapture() const override;
  bool inputPosting() const override;
  bool accessibility() const override;

  // Whether the session the process runs in is a Wayland one, from its environment.
  static bool isWaylandSession();

 private:
  // The open connection after a round trip that found the server there; null when there is none.
  // Called under mutex_ by the X reads, which then use the connection still holding it.
  std::shared_ptr<XConnection> liveConnection() const;

  std::string displayName_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<XConnection> connection_;  // guarded by mutex_
  mutable A11yStatusReader status_;
};

}  // namespace qs

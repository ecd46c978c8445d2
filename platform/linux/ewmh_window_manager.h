#pragma once
// The WindowManager over the window manager's EWMH properties and requests: the list comes from
// _NET_CLIENT_LIST_STACKING (front to back), focusing is _NET_ACTIVE_WINDOW followed by one
// _NET_MOVERESIZE_WINDOW, and layouts are saved and restored as window frames (client geometry grown
// by _NET_FRAME_EXTENTS), so that a save and a restore do not drift by the title bar.
//
// A window counts as an application window when its type is NORMAL or DIALOG (no type counts as
// NORMAL), it is not marked to skip the task bar and its process is known: from _NET_WM_PID, or,
// for clients that set none (Tk, older X11 programs), from the X server through the X-Resource
// extension; windows of this process are left out. The front application is the one of
// _NET_ACTIVE_WINDOW, this process's own included. The application is named by the one rule of
// window_text.h.
//
// Its own connection, opened at the first call. Main thread, except cachedWindow (any thread).

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/platform/window_manager.h"
#include "platform/linux/x_connection.h"

namespace qs {

class EwmhWindowManager final : public WindowManager {
 public:
  // Empty: $DISPLAY.
  explicit EwmhWindowManager(std::string displayName = {});
  ~EwmhWindowManager() override;

  std::vector<MacWindow> windows() override;
  std::optional<FrontApplication> frontApplication() override;
  std::optional<CachedWindow> cachedWindow(std::uint32_t id) const override;
  bool focus(std::uint32_t windowID, std::uint32_t displayID) override;
  std::vector<SavedFrame> savedFrames() override;
  int restore(const std::vector<SavedFrame>& frames) override;

 private:
  Display* display();

  std::string displayName_;
  std::shared_ptr<XConnection> connection_;
  mutable std::mutex lock_;
  std::map<std::uint32_t, CachedWindow> cache_;
};

}  // namespace qs

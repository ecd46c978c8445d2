#pragma once
// Which session has taken the desktop over for its stream, and the window layout to put back when
// that session ends: the layout is remembered at the first takeover and restored in two attempts
// (0.9 s and 2.2 s after the hand-back, since windows may still be moving then). One per process.
//
// Every call belongs to the main executor; the restore attempts run there too.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/virtual_display.h"
#include "host/platform/window_manager.h"
#include "kit/base/executor.h"

namespace qs {

class DesktopTakeover : public std::enable_shared_from_this<DesktopTakeover> {
 public:
  static constexpr std::chrono::microseconds firstRestoreDelay{900'000};
  static constexpr std::chrono::microseconds secondRestoreDelay{2'200'000};

  static std::shared_ptr<DesktopTakeover> create(std::shared_ptr<Executor> main,
                                                 std::shared_ptr<WindowManager> windows,
                                                 std::shared_ptr<VirtualDisplay> display);

  // The session now owns the desktop; pending restores are cancelled and the layout is remembered
  // unless one already is (it stays across owners until restored).
  void takeOver(const std::string& sessionID);
  // Only for the owner: drops the virtual display; with restoreWindows also gives up ownership and
  // schedules the restore, without it owner and layout stay.
  void handBack(const std::string& sessionID, bool restoreWindows);

  VirtualDisplay& display() { return *display_; }
  const std::optional<std::string>& owner() const { return owner_; }
  bool remembersLayout() const { return savedFrames_.has_value(); }

 private:
  DesktopTakeover(std::shared_ptr<Executor> main, std::shared_ptr<WindowManager> windows,
                  std::shared_ptr<VirtualDisplay> display);
  void restore(const std::vector<WindowManager::SavedFrame>& frames, int attempt);

  std::shared_ptr<Executor> main_;
  std::shared_ptr<WindowManager> windows_;
  std::shared_ptr<VirtualDisplay> display_;
  std::optional<std::string> owner_;
  std::optional<std::vector<WindowManager::SavedFrame>> savedFrames_;
  std::vector<TimerHandle> pendingRestores_;
};

}  // namespace qs

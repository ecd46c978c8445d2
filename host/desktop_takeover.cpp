/*
 * Keeps one remembered window layout across changes of owner and puts it back through two timers
 * once the owner lets go. A takeover cancels the timers still pending but keeps the layout, so a
 * session that follows quickly does not replace the original positions with half-restored ones.
 */
#include "host/desktop_takeover.h"

#include "kit/base/diagnostic_log.h"

namespace qs {

std::shared_ptr<DesktopTakeover> DesktopTakeover::create(std::shared_ptr<Executor> main,
                                                         std::shared_ptr<WindowManager> windows,
                                                         std::shared_ptr<VirtualDisplay> display) {
  return std::shared_ptr<DesktopTakeover>(
      new DesktopTakeover(std::move(main), std::move(windows), std::move(display)));
}

DesktopTakeover::DesktopTakeover(std::shared_ptr<Executor> main, std::shared_ptr<WindowManager> windows,
                                 std::shared_ptr<VirtualDisplay> display)
    : main_(std::move(main)), windows_(std::move(windows)), display_(std::move(display)) {}

void DesktopTakeover::takeOver(const std::string& sessionID) {
  for (const TimerHandle& pending : pendingRestores_) pending.cancel();
  pendingRestores_.clear();
  owner_ = sessionID;
  if (!savedFrames_) {
    savedFrames_ = windows_->savedFrames();
    diagnosticLog("remembered " + std::to_string(savedFrames_->size()) + " window positions");
  }
}

void DesktopTakeover::handBack(const std::string& sessionID, bool restoreWindows) {
  // A late call from a session that has since been replaced must not destroy the new owner's
  // display.
  if (!owner_ || *owner_ != sessionID) return;
  display_->destroy();
  if (!restoreWindows) return;
  owner_.reset();
  if (!savedFrames_) return;
  const std::chrono::microseconds delays[] = {firstRestoreDelay, secondRestoreDelay};
  // Each timer holds its own copy of the frames and only a weak reference, so a pending restore
  // does not keep this object alive.
  for (int attempt = 0; attempt < 2; ++attempt) {
    pendingRestores_.push_back(main_->postAfter(
        delays[attempt], [weak = weak_from_this(), frames = *savedFrames_, attempt] {
          if (auto self = weak.lock()) self->restore(frames, attempt);
        }));
  }
}

void DesktopTakeover::restore(const std::vector<WindowManager::SavedFrame>& frames, int attempt) {
  const int moved = windows_->restore(frames);
  diagnosticLog("restored window layout: " + std::to_string(moved) + " of " + std::to_string(frames.size()) +
                " windows moved back");
  // The layout outlives the first attempt, so a takeover between the two still has it to restore
  // later.
  if (attempt == 1) {
    savedFrames_.reset();
    pendingRestores_.clear();
  }
}

}  // namespace qs

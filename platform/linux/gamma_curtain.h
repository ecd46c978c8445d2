#pragma once
// PrivacyCurtain for X11: the screens go dark by zeroing every CRTC's gamma ramps, which changes
// what the monitors show but not the framebuffer, so the capture still sees the real screen. Nothing
// is drawn (a drawn notice would be captured too). The local key combination is Ctrl+Alt+Shift+Esc,
// grabbed on the root window in every Lock/NumLock variant.
//
// The ramps are saved to a state file (0600) before they are zeroed and restored from it by hide,
// by the destructor, and at the next start after a crash (create() restores each CRTC whose id and
// ramp size still match and that still reads zero). After SIGKILL the displays stay dark until the
// host starts again.
//
// Every call belongs to the main executor; X events arrive on the strand given to create() and are
// moved to the main executor. While raised the ramps are checked every 0.5 s and on display changes
// and zeroed again (night-light programs reset them).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/privacy_curtain.h"
#include "kit/base/asio_executor.h"
#include "kit/base/executor.h"
#include "platform/linux/saved_ramps.h"
#include "platform/linux/x_connection.h"

namespace qs {

class GammaCurtain final : public PrivacyCurtain, public std::enable_shared_from_this<GammaCurtain> {
 public:
  static constexpr std::chrono::microseconds recheckInterval{500'000};

  // Restores ramps left dark by an earlier run first.
  static std::shared_ptr<GammaCurtain> create(std::shared_ptr<XConnection> connection, std::shared_ptr<Executor> main,
                                              AsioExecutor::Strand events, std::string stateFile);
  ~GammaCurtain() override;

  bool canCover() override;
  bool show(const std::string& owner, std::function<void()> onLocalEnd,
            std::function<void()> onWindowsChanged) override;
  void raise(const std::string& owner) override;
  void hide(const std::string& owner) override;
  bool isOn() const override { return owner_.has_value(); }

 private:
  GammaCurtain(std::shared_ptr<XConnection> connection, std::shared_ptr<Executor> main, std::string stateFile);
  void recoverAfterCrash();
  bool armKey();
  void disarmKey();
  bool saveRamps();
  bool zeroAll();
  void restoreSaved();
  void recheck(bool screensChanged);
  void scheduleRecheck();
  void keyPressed();

  std::shared_ptr<XConnection> connection_;
  std::shared_ptr<Executor> main_;
  std::string stateFile_;
  std::optional<std::string> owner_;
  std::function<void()> onLocalEnd_;
  std::function<void()> onWindowsChanged_;
  bool shown_ = false;
  std::vector<SavedRamp> saved_;
  TimerHandle recheckTimer_;
  int handler_ = 0;
  int keycode_ = 0;
  unsigned modifiers_ = 0;
  std::vector<unsigned> variants_;
};

}  // namespace qs

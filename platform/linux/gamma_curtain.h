#pragma once
// PrivacyCurtain for X11: the screens go dark by zeroing every CRTC's gamma ramps, which changes
// what the monitors show but not the framebuffer, so the capture still sees the real screen. Nothing
// is drawn (a drawn notice would be captured too). The local key combination is Ctrl+Alt+Shift+Esc,
// grabbed on the root window in every Lock/NumLock variant.
//
// The ramps are saved to a state file (0600) before they are zeroed and restored from it by hide,
// by the destructor, and at the next start after a crash (create() restores each CRTC whose id and
// ramp size still match and that still reads zero). While they are zero a guardian process holds them
// too (gamma_guardian.h) and puts them back within moments of the host's death, whatever the cause;
// the state file covers a guardian that was killed first.
//
// Every screen or none: a CRTC that drives a screen but has no gamma ramp (some USB docks and virtual
// GPUs) cannot be darkened, so with one of them the curtain is not offered and show refuses; one that
// appears while raised is reported once through onFailed, as is a ramp that does not read back zero.
//
// Every call belongs to the main executor; X events arrive on the strand given to create() and are
// moved to the main executor. While raised the ramps are checked every 0.5 s and on display changes
// and zeroed again (night-light programs reset them).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/privacy_curtain.h"
#include "kit/base/asio_executor.h"
#include "kit/base/executor.h"
#include "platform/linux/gamma_guardian.h"
#include "platform/linux/saved_ramps.h"
#include "platform/linux/x_connection.h"

namespace qs {

// One CRTC as the curtain judges it: whether it drives a screen, and the size of its gamma ramp (0:
// the driver has none).
struct CrtcGamma {
  std::uint32_t crtc = 0;
  bool active = false;
  int gammaSize = 0;
};

enum class GammaCoverage {
  everyScreen,     // at least one screen, and every screen has a ramp
  noScreen,        // no CRTC drives a screen: nothing to darken, nothing lit
  notEveryScreen,  // some screen has no ramp: it would stay lit
};
GammaCoverage gammaCoverage(const std::vector<CrtcGamma>& crtcs);

// The CRTCs of the display as its X server reports them.
std::vector<CrtcGamma> serverCrtcGammas(Display* display);

struct GammaCurtainOptions {
  // Lists the CRTCs with their gamma-ramp sizes. Tests stand in with it for drivers without a ramp,
  // which Xvfb cannot imitate.
  std::function<std::vector<CrtcGamma>(Display*)> crtcs = serverCrtcGammas;
  // The guardian program; empty: none (the state file alone brings the ramps back).
  std::string guardian;
};

class GammaCurtain final : public PrivacyCurtain, public std::enable_shared_from_this<GammaCurtain> {
 public:
  static constexpr std::chrono::microseconds recheckInterval{500'000};

  using Options = GammaCurtainOptions;

  // Restores ramps left dark by an earlier run first.
  static std::shared_ptr<GammaCurtain> create(std::shared_ptr<XConnection> connection, std::shared_ptr<Executor> main,
                                              AsioExecutor::Strand events, std::string stateFile,
                                              Options options = {});
  ~GammaCurtain() override;

  bool canCover() override;
  bool show(const std::string& owner, std::function<void()> onLocalEnd, std::function<void()> onWindowsChanged,
            std::function<void(Failure)> onFailed) override;
  bool raise(const std::string& owner) override;
  void hide(const std::string& owner) override;
  bool isOn() const override { return owner_.has_value(); }

 private:
  GammaCurtain(std::shared_ptr<XConnection> connection, std::shared_ptr<Executor> main, std::string stateFile,
               Options options);
  std::vector<CrtcGamma> crtcs(Display* d) const { return options_.crtcs(d); }
  void reportFailure(Failure failure);
  void recoverAfterCrash();
  bool armKey();
  void disarmKey();
  bool saveRamps();
  std::optional<Failure> darken();
  void startGuardian(Display* d);
  void restoreSaved();
  void recheck(bool screensChanged);
  void scheduleRecheck();
  void keyPressed();

  std::shared_ptr<XConnection> connection_;
  std::shared_ptr<Executor> main_;
  std::string stateFile_;
  Options options_;
  std::optional<std::string> owner_;
  std::function<void()> onLocalEnd_;
  std::function<void()> onWindowsChanged_;
  std::function<void(Failure)> onFailed_;
  bool shown_ = false;
  bool failureReported_ = false;  // since the last raise
  std::vector<SavedRamp> saved_;
  std::unique_ptr<GammaGuardian> guardian_;  // while the ramps are saved and may be zero
  TimerHandle recheckTimer_;
  int handler_ = 0;
  int keycode_ = 0;
  unsigned modifiers_ = 0;
  std::vector<unsigned> variants_;
};

}  // namespace qs

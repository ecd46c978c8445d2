#pragma once
// PrivacyCurtain for X11: the screens go dark by zeroing the gamma ramps of every CRTC of every X
// screen of the display, which changes what the monitors show but not the framebuffer, so the
// capture still sees the real screen. Nothing is drawn (a drawn notice would be captured too). The
// local key combination is Ctrl+Alt+Shift+Esc, grabbed on every screen's root window in every
// Lock/NumLock variant.
//
// A CRTC's ramp is saved before it is first darkened, also one that appears while dark (a dock or a
// GPU provider plugged in), to a state file (0600), and restored from it by hide, by the destructor,
// and at the next start after a crash (create() restores each CRTC whose id still exists and that
// still reads zero). A restore writes the saved curve at the ramp size the CRTC has then. While the
// ramps are zero a guardian process holds them too (gamma_guardian.h) and puts them back within
// moments of the host's death, whatever the cause; the curtain watches it, and a guardian that ends
// while the screens are dark is replaced (three ends in a row that came early, or failed starts, and
// it is given up, with a line in the diagnostic log). The state file covers a guardian that was
// killed with the host.
//
// Every screen or none: a CRTC that drives a screen but cannot be darkened is not offered, and show
// refuses; one that appears while raised is reported once through onFailed, as is a ramp that does
// not read back zero. Cannot be darkened: the X server gives it no gamma ramp, or the kernel says its
// CRTC has no gamma table (kernel_gamma.h). Where the kernel cannot be asked about a monitor (no
// card, a card not readable, an output matched to no connector, an X server on another computer),
// the X server's ramp alone decides, and the diagnostic log says so once.
//
// Every call belongs to the main executor; X events arrive on the strand given to create() and are
// moved to the main executor. While raised the ramps and the guardian are checked every 0.5 s and on
// display changes (screens, CRTCs, outputs, resources and providers), and the ramps zeroed again
// (night-light programs reset them).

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
#include "platform/linux/kernel_gamma.h"
#include "platform/linux/saved_ramps.h"
#include "platform/linux/x_connection.h"

namespace qs {

// One CRTC as the curtain judges it: whether it drives a screen, the size of its gamma ramp (0:
// it cannot be darkened), and the outputs it drives.
struct CrtcGamma {
  std::uint32_t crtc = 0;
  bool active = false;
  int gammaSize = 0;
  std::vector<OutputName> outputs;
};

enum class GammaCoverage {
  everyScreen,     // at least one screen, and every screen has a ramp
  noScreen,        // no CRTC drives a screen: nothing to darken, nothing lit
  notEveryScreen,  // some screen has no ramp: it would stay lit
};
GammaCoverage gammaCoverage(const std::vector<CrtcGamma>& crtcs);

// The CRTCs of every screen of the display as its X server reports them, with their outputs' names
// and CONNECTOR_ID properties.
std::vector<CrtcGamma> serverCrtcGammas(Display* display);

// The CRTCs with the kernel's word added: an active CRTC with an output whose kernel CRTC has no
// gamma table reads as having no ramp. `unchecked` says why some active output could not be asked
// about (empty when every one could).
struct KernelJudgement {
  std::vector<CrtcGamma> crtcs;
  std::string unchecked;
};
KernelJudgement judgedByKernel(std::vector<CrtcGamma> crtcs, const KernelConnectors& kernel);

// Whether the X server behind this connection runs on this computer (a Unix socket): only then are
// this computer's cards the ones that drive its monitors.
bool onThisComputer(int connectionSocket);

struct GammaCurtainOptions {
  // Lists the CRTCs with their gamma-ramp sizes and outputs. Tests stand in with it for drivers
  // without a ramp and for CRTCs that come and go, which Xvfb cannot imitate.
  std::function<std::vector<CrtcGamma>(Display*)> crtcs = serverCrtcGammas;
  // Asks the kernel whether a monitor's CRTC has a gamma table; null: the X server's ramps alone.
  std::shared_ptr<KernelGamma> kernel;
  // The guardian program; empty: none (the state file alone brings the ramps back).
  std::string guardian;
};

class GammaCurtain final : public PrivacyCurtain, public std::enable_shared_from_this<GammaCurtain> {
 public:
  static constexpr std::chrono::microseconds recheckInterval{500'000};
  // A guardian that ends sooner than this after its start ended early; this many early ends or failed
  // starts in a row and no other is started until the next raise.
  static constexpr std::chrono::microseconds guardianSteadyTime{1'000'000};
  static constexpr int maxGuardianFailures = 3;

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
  // As the X server reports them: what is saved, zeroed and restored.
  std::vector<CrtcGamma> serverCrtcs(Display* d) const { return options_.crtcs(d); }
  // As the curtain judges them, with the kernel's word.
  std::vector<CrtcGamma> judged(Display* d, std::vector<CrtcGamma> crtcs);
  void sayUnchecked(const std::string& why);
  void reportFailure(Failure failure);
  void recoverAfterCrash();
  bool armKey();
  void disarmKey();
  // Saves the ramps of CRTCs not saved yet; true when there were any.
  bool rememberRamps(Display* d, const std::vector<CrtcGamma>& crtcs);
  bool writeStateFile();
  std::optional<Failure> darken();
  void startGuardian();
  // While raised: a guardian that ended (or could not take new ramps) is replaced, within bounds.
  void keepGuardian(bool gone);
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
  bool uncheckedSaid_ = false;    // the kernel's silence is told once
  std::vector<SavedRamp> saved_;
  std::unique_ptr<GammaGuardian> guardian_;  // while the ramps are saved and may be zero
  std::uint64_t guardianStartedAt_ = 0;      // main executor's clock
  int guardianFailures_ = 0;                 // early ends and failed starts in a row, since the raise
  TimerHandle recheckTimer_;
  int handler_ = 0;
  int keycode_ = 0;
  unsigned modifiers_ = 0;
  std::vector<unsigned> variants_;
};

}  // namespace qs

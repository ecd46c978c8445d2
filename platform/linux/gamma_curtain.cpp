#include "platform/linux/gamma_curtain.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "kit/base/diagnostic_log.h"
#include "kit/trust/privacy_screen.h"

namespace qs {

namespace {

const std::string keyText(PrivacyScreen::endKeysPC);
const std::string notArmedLine =
    "privacy screen: " + keyText + " could not be armed (another program holds the combination): not switched on";
const std::string pressedLine = "privacy screen: " + keyText + " pressed at this computer";
constexpr std::string_view notDarkenedLine = "privacy screen: the displays could not be darkened";
constexpr std::string_view uncoverableLine = "privacy screen: a screen that cannot be darkened was connected";
constexpr std::string_view notKeptDarkLine = "privacy screen: a display could not be kept dark";
constexpr std::string_view noGuardianLine =
    "privacy screen: the guardian could not be started: if the host dies now, the displays stay dark until it starts "
    "again";
constexpr std::string_view guardianGoneLine =
    "privacy screen: the guardian has ended: if the host dies now, the displays stay dark until it starts again";

// The modifier bit that carries a key (Alt, NumLock), from the server's modifier map.
unsigned modifierOf(Display* d, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(d);
  unsigned mask = 0;
  for (int m = 0; m < 8 && mask == 0; ++m) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[m * map->max_keypermod + k] == code) mask = 1u << m;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

struct Crtcs {
  Display* display;
  XRRScreenResources* resources;
  explicit Crtcs(Display* d) : display(d), resources(XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d))) {}
  ~Crtcs() {
    if (resources != nullptr) XRRFreeScreenResources(resources);
  }
  int count() const { return resources != nullptr ? resources->ncrtc : 0; }
  RRCrtc at(int i) const { return resources->crtcs[i]; }
  // Drives a screen: it has a mode and an output.
  bool active(int i) const {
    XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
    if (info == nullptr) return false;
    const bool on = info->mode != None && info->noutput > 0;
    XRRFreeCrtcInfo(info);
    return on;
  }
};

void writeRamp(Display* d, const SavedRamp& r) {
  XRRCrtcGamma* gamma = XRRAllocGamma(static_cast<int>(r.red.size()));
  std::copy(r.red.begin(), r.red.end(), gamma->red);
  std::copy(r.green.begin(), r.green.end(), gamma->green);
  std::copy(r.blue.begin(), r.blue.end(), gamma->blue);
  XRRSetCrtcGamma(d, r.crtc, gamma);
  XRRFreeGamma(gamma);
}

bool isZero(const SavedRamp& r) {
  for (const auto* channel : {&r.red, &r.green, &r.blue})
    for (std::uint16_t v : *channel)
      if (v != 0) return false;
  return true;
}

std::optional<SavedRamp> readRamp(Display* d, const CrtcGamma& c) {
  if (c.gammaSize <= 0) return std::nullopt;
  XRRCrtcGamma* gamma = XRRGetCrtcGamma(d, c.crtc);
  if (gamma == nullptr) return std::nullopt;
  SavedRamp r;
  r.crtc = c.crtc;
  r.red.assign(gamma->red, gamma->red + gamma->size);
  r.green.assign(gamma->green, gamma->green + gamma->size);
  r.blue.assign(gamma->blue, gamma->blue + gamma->size);
  XRRFreeGamma(gamma);
  return r;
}

// True when the ramp reads back zero.
bool zeroRamp(Display* d, const CrtcGamma& c) {
  XRRCrtcGamma* gamma = XRRAllocGamma(c.gammaSize);
  std::fill(gamma->red, gamma->red + c.gammaSize, 0);
  std::fill(gamma->green, gamma->green + c.gammaSize, 0);
  std::fill(gamma->blue, gamma->blue + c.gammaSize, 0);
  XRRSetCrtcGamma(d, c.crtc, gamma);
  XRRFreeGamma(gamma);
  auto back = readRamp(d, c);
  return back && isZero(*back);
}

const CrtcGamma* find(const std::vector<CrtcGamma>& crtcs, std::uint32_t id) {
  for (const CrtcGamma& c : crtcs) {
    if (c.crtc == id) return &c;
  }
  return nullptr;
}

}  // namespace

GammaCoverage gammaCoverage(const std::vector<CrtcGamma>& crtcs) {
  bool screen = false;
  for (const CrtcGamma& c : crtcs) {
    if (!c.active) continue;
    if (c.gammaSize <= 0) return GammaCoverage::notEveryScreen;
    screen = true;
  }
  return screen ? GammaCoverage::everyScreen : GammaCoverage::noScreen;
}

std::vector<CrtcGamma> serverCrtcGammas(Display* display) {
  Crtcs all(display);
  std::vector<CrtcGamma> out;
  for (int i = 0; i < all.count(); ++i) {
    out.push_back(CrtcGamma{static_cast<std::uint32_t>(all.at(i)), all.active(i),
                            XRRGetCrtcGammaSize(display, all.at(i))});
  }
  return out;
}

std::shared_ptr<GammaCurtain> GammaCurtain::create(std::shared_ptr<XConnection> connection,
                                                   std::shared_ptr<Executor> main, AsioExecutor::Strand events,
                                                   std::string stateFile, Options options) {
  auto curtain = std::shared_ptr<GammaCurtain>(
      new GammaCurtain(std::move(connection), std::move(main), std::move(stateFile), std::move(options)));
  curtain->recoverAfterCrash();
  Display* d = curtain->connection_->display();
  int rrEvent = 0, rrError = 0;
  if (d != nullptr && XRRQueryExtension(d, &rrEvent, &rrError)) {
    XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    std::weak_ptr<GammaCurtain> weak = curtain;
    auto mainExecutor = curtain->main_;
    curtain->handler_ = curtain->connection_->addEventHandler([weak, mainExecutor, rrEvent](const XEvent& event) {
      if (event.type == KeyPress) {
        auto self = weak.lock();
        if (!self) return;
        const unsigned state = event.xkey.state;
        const auto keycode = static_cast<int>(event.xkey.keycode);
        mainExecutor->post([weak, state, keycode] {
          auto s = weak.lock();
          if (s && keycode == s->keycode_ && (state & s->modifiers_) == s->modifiers_) s->keyPressed();
        });
      } else if (event.type == rrEvent + RRScreenChangeNotify || event.type == rrEvent + RRNotify) {
        XEvent copy = event;
        XRRUpdateConfiguration(&copy);
        mainExecutor->post([weak] {
          if (auto s = weak.lock()) s->recheck(true);
        });
      }
    });
    curtain->connection_->watch(std::move(events));
  }
  return curtain;
}

GammaCurtain::GammaCurtain(std::shared_ptr<XConnection> connection, std::shared_ptr<Executor> main, std::string stateFile,
                           Options options)
    : connection_(std::move(connection)),
      main_(std::move(main)),
      stateFile_(std::move(stateFile)),
      options_(std::move(options)) {}

GammaCurtain::~GammaCurtain() {
  recheckTimer_.cancel();
  if (handler_ != 0) connection_->removeEventHandler(handler_);
  if (shown_) restoreSaved();
  if (owner_) disarmKey();
}

bool GammaCurtain::canCover() {
  Display* d = connection_->display();
  if (d == nullptr) return false;
  int base = 0, error = 0;
  if (!XRRQueryExtension(d, &base, &error)) return false;
  return gammaCoverage(crtcs(d)) == GammaCoverage::everyScreen;
}

void GammaCurtain::recoverAfterCrash() {
  std::ifstream in(stateFile_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  Display* d = connection_->display();
  if (d == nullptr) return;  // keep the file for a start that has a display
  if (auto ramps = readSavedRamps(text.str())) {
    const auto all = crtcs(d);
    for (const SavedRamp& r : *ramps) {
      const CrtcGamma* c = find(all, r.crtc);
      const auto now = c != nullptr ? readRamp(d, *c) : std::nullopt;
      // A CRTC that was reconfigured or lit again by someone else is left as it is.
      if (now && now->red.size() == r.red.size() && isZero(*now)) writeRamp(d, r);
    }
    XSync(d, False);
    diagnosticLog("privacy screen: display brightness restored after an unclean exit");
  }
  ::unlink(stateFile_.c_str());
}

bool GammaCurtain::show(const std::string& owner, std::function<void()> onLocalEnd,
                        std::function<void()> onWindowsChanged, std::function<void(Failure)> onFailed) {
  if (!owner_) {
    if (!canCover()) return false;
    if (!armKey()) {
      diagnosticLog(notArmedLine);
      return false;
    }
    shown_ = false;
  }
  owner_ = owner;
  onLocalEnd_ = std::move(onLocalEnd);
  onWindowsChanged_ = std::move(onWindowsChanged);
  onFailed_ = std::move(onFailed);
  return true;
}

bool GammaCurtain::armKey() {
  Display* d = connection_->display();
  if (d == nullptr) return false;
  keycode_ = XKeysymToKeycode(d, XK_Escape);
  const unsigned alt = modifierOf(d, XK_Alt_L) != 0 ? modifierOf(d, XK_Alt_L) : Mod1Mask;
  const unsigned numLock = modifierOf(d, XK_Num_Lock);
  modifiers_ = ControlMask | ShiftMask | alt;
  variants_ = {modifiers_, modifiers_ | LockMask};
  if (numLock != 0) {
    variants_.push_back(modifiers_ | numLock);
    variants_.push_back(modifiers_ | numLock | LockMask);
  }
  const int error = connection_->checked([&](Display* dd) {
    for (unsigned v : variants_) XGrabKey(dd, keycode_, v, DefaultRootWindow(dd), False, GrabModeAsync, GrabModeAsync);
  });
  if (error != Success) {
    disarmKey();
    return false;
  }
  return true;
}

void GammaCurtain::disarmKey() {
  Display* d = connection_->display();
  if (d == nullptr) return;
  // Ungrabbing a grab that another client holds does nothing, so every variant can be released.
  connection_->checked([&](Display* dd) {
    for (unsigned v : variants_) XUngrabKey(dd, keycode_, v, DefaultRootWindow(dd));
  });
}

bool GammaCurtain::saveRamps() {
  Display* d = connection_->display();
  if (d == nullptr) return false;
  for (const CrtcGamma& c : crtcs(d)) {
    bool known = false;
    for (const SavedRamp& r : saved_) known = known || r.crtc == c.crtc;
    if (known) continue;
    if (auto r = readRamp(d, c)) saved_.push_back(std::move(*r));
  }
  // Written whole and renamed into place, so a crash never leaves half a file to restore from.
  const std::string temporary = stateFile_ + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = writeSavedRamps(saved_);
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), stateFile_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Darkens every CRTC that has a ramp, also when another screen stays lit, so that as little as
// possible shows until the owner ends it. The failure when a screen stays lit.
std::optional<PrivacyCurtain::Failure> GammaCurtain::darken() {
  Display* d = connection_->display();
  if (d == nullptr) return Failure::notDarkened;
  const auto all = crtcs(d);
  bool dark = true;
  for (const CrtcGamma& c : all) {
    if (c.gammaSize > 0) dark = zeroRamp(d, c) && dark;
  }
  connection_->drain();
  if (gammaCoverage(all) == GammaCoverage::notEveryScreen) return Failure::uncoverableScreen;
  if (!dark) return Failure::notDarkened;
  return std::nullopt;
}

void GammaCurtain::restoreSaved() {
  if (Display* d = connection_->display()) {
    const auto all = crtcs(d);
    for (const SavedRamp& r : saved_) {
      const CrtcGamma* c = find(all, r.crtc);
      if (c != nullptr && c->gammaSize == static_cast<int>(r.red.size())) writeRamp(d, r);
    }
    XSync(d, False);
  }
  saved_.clear();
  ::unlink(stateFile_.c_str());
  // Only once the ramps are back: a host that dies before then still has them put back.
  guardian_.reset();
}

bool GammaCurtain::raise(const std::string& owner) {
  if (!owner_ || *owner_ != owner || shown_) return true;
  // Saved first: whatever happens next, the ramps can be put back.
  if (!saveRamps()) {
    restoreSaved();
    diagnosticLog(notDarkenedLine);
    return false;
  }
  startGuardian(connection_->display());
  if (darken()) {
    restoreSaved();
    diagnosticLog(notDarkenedLine);
    return false;
  }
  shown_ = true;
  failureReported_ = false;
  scheduleRecheck();
  return true;
}

void GammaCurtain::startGuardian(Display* d) {
  if (options_.guardian.empty() || d == nullptr) return;
  guardian_ = GammaGuardian::start(options_.guardian, DisplayString(d), saved_);
  if (!guardian_) diagnosticLog(noGuardianLine);
}

void GammaCurtain::scheduleRecheck() {
  recheckTimer_ = main_->postAfter(recheckInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->recheck(false);
  });
}

void GammaCurtain::recheck(bool screensChanged) {
  if (!shown_) return;
  if (screensChanged) {
    // New CRTCs get their ramps saved before they go dark too.
    saveRamps();
    if (guardian_ && !guardian_->hold(saved_)) {
      diagnosticLog(guardianGoneLine);
      guardian_.reset();
    }
  }
  if (auto failure = darken()) reportFailure(*failure);
  if (!screensChanged) {
    scheduleRecheck();
  } else if (onWindowsChanged_) {
    onWindowsChanged_();
  }
}

void GammaCurtain::hide(const std::string& owner) {
  if (!owner_ || *owner_ != owner) return;
  owner_.reset();
  onLocalEnd_ = nullptr;
  onWindowsChanged_ = nullptr;
  onFailed_ = nullptr;
  recheckTimer_.cancel();
  if (shown_) restoreSaved();
  shown_ = false;
  disarmKey();
}

void GammaCurtain::reportFailure(Failure failure) {
  if (failureReported_) return;
  failureReported_ = true;
  diagnosticLog(failure == Failure::uncoverableScreen ? uncoverableLine : notKeptDarkLine);
  if (auto onFailed = onFailed_) main_->post([onFailed, failure] { onFailed(failure); });
}

void GammaCurtain::keyPressed() {
  if (!owner_) return;
  diagnosticLog(pressedLine);
  if (onLocalEnd_) onLocalEnd_();
}

}  // namespace qs

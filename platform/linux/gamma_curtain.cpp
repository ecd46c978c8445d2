/*
 * Blanks the monitors by writing zero gamma ramps to their CRTCs and later puts the saved ramps
 * back. show takes an owner and grabs the end key, raise saves the ramps (memory, state file,
 * guardian process) and then darkens, and hide undoes both. While the curtain is up, a timer and
 * RandR events lead to recheck, which keeps the guardian running and darkens again; create first
 * restores from a state file that an earlier process left. saved_ is the shared state: a CRTC's
 * ramp must be in it before that CRTC is darkened. X events are passed on to the main_ executor
 * before they touch the curtain.
 */
#include "platform/linux/gamma_curtain.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "kit/base/diagnostic_log.h"
#include "kit/trust/privacy_screen.h"
#include "platform/linux/x_properties.h"

namespace qs {

namespace {

// Must stay above the lines built from it: these strings are initialised at program start in the
// order they are defined.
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
constexpr std::string_view guardianEndedLine = "privacy screen: the guardian has ended: another is started";
constexpr std::string_view guardianGivenUpLine =
    "privacy screen: the guardian keeps ending: if the host dies now, the displays stay dark until it starts again";
constexpr std::string_view uncheckedPrefix = "privacy screen: the kernel could not be asked whether every monitor can be "
                                             "darkened (";
constexpr std::string_view uncheckedSuffix = "): such a monitor is judged by its X server's gamma ramp alone";

// The modifier bit that carries a key (Alt, NumLock), from the server's modifier map.
unsigned modifierOf(Display* d, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(d);
  unsigned mask = 0;
  // The map has eight rows of max_keypermod keycodes, one row per modifier bit. With 4 keys per
  // row, a match at index 13 lies in row 3 and gives 1 << 3 = 8, which is Mod1Mask. The result is
  // 0 when no row holds the key.
  for (int m = 0; m < 8 && mask == 0; ++m) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[m * map->max_keypermod + k] == code) mask = 1u << m;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

// The CRTCs of one X screen.
struct Crtcs {
  Display* display;
  XRRScreenResources* resources;
  // Asks for the configuration the server already knows, without making it probe the outputs
  // again, which matters because the recheck timer comes through here repeatedly.
  Crtcs(Display* d, Window root) : display(d), resources(XRRGetScreenResourcesCurrent(d, root)) {}
  ~Crtcs() {
    if (resources != nullptr) XRRFreeScreenResources(resources);
  }
  // A copy would free the same resources twice.
  Crtcs(const Crtcs&) = delete;
  Crtcs& operator=(const Crtcs&) = delete;
  // Counts 0 when the resources could not be read, which keeps the loop in serverCrtcGammas from
  // calling at on a null pointer.
  int count() const { return resources != nullptr ? resources->ncrtc : 0; }
  // Drives a screen (it has a mode and an output): with the outputs it drives, else without.
  CrtcGamma at(int i, Atom connectorId) const {
    const RRCrtc crtc = resources->crtcs[i];
    CrtcGamma out{static_cast<std::uint32_t>(crtc), false, XRRGetCrtcGammaSize(display, crtc), {}};
    XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, crtc);
    if (info == nullptr) return out;
    out.active = info->mode != None && info->noutput > 0;
    for (int k = 0; out.active && k < info->noutput; ++k) out.outputs.push_back(outputName(info->outputs[k], connectorId));
    XRRFreeCrtcInfo(info);
    return out;
  }
  OutputName outputName(RROutput output, Atom connectorId) const {
    OutputName out;
    if (XRROutputInfo* info = XRRGetOutputInfo(display, resources, output)) {
      out.name.assign(info->name, static_cast<std::size_t>(info->nameLen));
      XRRFreeOutputInfo(info);
    }
    const auto property = readOutputProperty(display, output, connectorId, 4);
    const auto values = property && property->type == XA_INTEGER ? property->values() : std::vector<unsigned long>{};
    // Accepts exactly one positive value that fits 32 bits; otherwise connectorId keeps its
    // default.
    if (values.size() == 1 && values[0] > 0 && values[0] <= 0xFFFFFFFFUL) {
      out.connectorId = static_cast<std::uint32_t>(values[0]);
    }
    return out;
  }
};

// The ramp of a CRTC the curtain judges to have one.
std::optional<SavedRamp> readRamp(Display* d, const CrtcGamma& c) {
  return c.gammaSize > 0 ? readCrtcRamp(d, c.crtc) : std::nullopt;
}

// True when the ramp reads back zero.
bool zeroRamp(Display* d, const CrtcGamma& c) {
  XRRCrtcGamma* gamma = XRRAllocGamma(c.gammaSize);
  std::fill(gamma->red, gamma->red + c.gammaSize, 0);
  std::fill(gamma->green, gamma->green + c.gammaSize, 0);
  std::fill(gamma->blue, gamma->blue + c.gammaSize, 0);
  XRRSetCrtcGamma(d, c.crtc, gamma);
  XRRFreeGamma(gamma);
  // Setting a ramp has no reply that tells whether the driver took it, so success is judged by
  // what the server reads back. Callers must have ruled out a gammaSize of 0 or less.
  auto back = readRamp(d, c);
  return back && isDark(*back);
}

// The pointer leads into the vector and is valid only until that vector changes.
const SavedRamp* find(const std::vector<SavedRamp>& ramps, std::uint32_t crtc) {
  for (const SavedRamp& r : ramps) {
    if (r.crtc == crtc) return &r;
  }
  return nullptr;
}

}  // namespace

// CRTCs that drive no screen are ignored, and one active CRTC without a ramp decides the answer.
// Active sizes 256 and 0 give notEveryScreen, 256 alone gives everyScreen, and a list with no
// active CRTC gives noScreen.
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
  // Only where a driver made it; CRTC ids are the server's own, unique across screens.
  const Atom connectorId = XInternAtom(display, "CONNECTOR_ID", True);
  std::vector<CrtcGamma> out;
  for (int screen = 0; screen < ScreenCount(display); ++screen) {
    const Crtcs all(display, RootWindow(display, screen));
    for (int i = 0; i < all.count(); ++i) out.push_back(all.at(i, connectorId));
  }
  return out;
}

bool onThisComputer(int connectionSocket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(connectionSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  // A TCP connection counts as elsewhere even on the loopback address, since a display forwarded
  // from another machine can look like that too.
  return address.ss_family == AF_UNIX;
}

// The kernel can only lower the X server's word: noTable sets the size to 0, which gammaCoverage
// then reads as a screen without a ramp, while the other answers leave the size alone. One such
// output is enough for a CRTC that drives several. Of the outputs that could not be checked, only
// the first reason is kept.
KernelJudgement judgedByKernel(std::vector<CrtcGamma> crtcs, const KernelConnectors& kernel) {
  KernelJudgement out;
  for (CrtcGamma& c : crtcs) {
    if (!c.active) continue;
    for (const OutputName& output : c.outputs) {
      switch (kernelAnswer(output, kernel)) {
        case KernelAnswer::table:
          break;
        case KernelAnswer::noTable:
          c.gammaSize = 0;
          break;
        case KernelAnswer::unmatched:
          if (out.unchecked.empty()) {
            out.unchecked = kernel.connectors.empty() ? std::string("no DRM card here")
                                                      : "output " + output.name + " matches no one kernel connector";
          }
          break;
        case KernelAnswer::unreadable:
          if (out.unchecked.empty()) out.unchecked = kernel.unreadable.front();
          break;
      }
    }
  }
  out.crtcs = std::move(crtcs);
  return out;
}

std::shared_ptr<GammaCurtain> GammaCurtain::create(std::shared_ptr<XConnection> connection,
                                                   std::shared_ptr<Executor> main, AsioExecutor::Strand events,
                                                   std::string stateFile, Options options) {
  auto curtain = std::shared_ptr<GammaCurtain>(
      new GammaCurtain(std::move(connection), std::move(main), std::move(stateFile), std::move(options)));
  // Must come before the curtain can be raised, because raise replaces the state file and the
  // ramps left in it would be lost.
  curtain->recoverAfterCrash();
  Display* d = curtain->connection_->display();
  int rrEvent = 0, rrError = 0;
  // Without a display or RandR no handler is added. canCover fails on the same two conditions, so
  // show cannot take an owner then either.
  if (d != nullptr && XRRQueryExtension(d, &rrEvent, &rrError)) {
    // A dock or a GPU provider plugged in adds CRTCs: resource and provider changes count as well.
    for (int screen = 0; screen < ScreenCount(d); ++screen) {
      XRRSelectInput(d, RootWindow(d, screen),
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                         RRResourceChangeNotifyMask | RRProviderChangeNotifyMask);
    }
    // The connection holds the handler, so a strong pointer in it would keep the curtain alive;
    // the posted tasks hold weak ones too and do nothing once it is gone.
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
          // Compared here rather than in the handler, so the key fields are read on main_. Only
          // the required bits are tested, because the state also carries Caps Lock and NumLock
          // when they are on.
          if (s && keycode == s->keycode_ && (state & s->modifiers_) == s->modifiers_) s->keyPressed();
        });
      } else if (event.type == rrEvent + RRScreenChangeNotify || event.type == rrEvent + RRNotify) {
        XEvent copy = event;
        // Xlib caches the screen's size and configuration and refreshes them only when handed the
        // event; the call takes a non-const one, hence the copy.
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
  // The timer and the handler go first so that neither starts new work, then the ramps are
  // restored and the key released, each only if still held.
  recheckTimer_.cancel();
  if (handler_ != 0) connection_->removeEventHandler(handler_);
  if (shown_) restoreSaved();
  if (owner_) disarmKey();
}

std::vector<CrtcGamma> GammaCurtain::judged(Display* d, std::vector<CrtcGamma> crtcs) {
  if (!options_.kernel) return crtcs;
  // The kernel asked is the one of this machine, whose connectors say nothing about the monitors
  // of a remote X server.
  if (!onThisComputer(ConnectionNumber(d))) {
    sayUnchecked("the X server is not on this computer");
    return crtcs;
  }
  auto judgement = judgedByKernel(std::move(crtcs), options_.kernel->read());
  if (!judgement.unchecked.empty()) sayUnchecked(judgement.unchecked);
  return std::move(judgement.crtcs);
}

void GammaCurtain::sayUnchecked(const std::string& why) {
  // Said once in the curtain's lifetime; judged runs on each recheck and would otherwise repeat
  // the line.
  if (uncheckedSaid_) return;
  uncheckedSaid_ = true;
  diagnosticLog(std::string(uncheckedPrefix) + why + std::string(uncheckedSuffix));
}

bool GammaCurtain::canCover() {
  Display* d = connection_->display();
  if (d == nullptr) return false;
  int base = 0, error = 0;
  if (!XRRQueryExtension(d, &base, &error)) return false;
  // Having no active screen is refused as well: only everyScreen passes.
  return gammaCoverage(judged(d, serverCrtcs(d))) == GammaCoverage::everyScreen;
}

void GammaCurtain::recoverAfterCrash() {
  std::ifstream in(stateFile_, std::ios::binary);
  // restoreSaved deletes the file, so none is left after a curtain that was taken down in the
  // ordinary way.
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  Display* d = connection_->display();
  if (d == nullptr) return;  // keep the file for a start that has a display
  if (auto ramps = readSavedRamps(text.str())) {
    for (const SavedRamp& r : *ramps) {
      const auto now = readCrtcRamp(d, r.crtc);
      // A CRTC that was lit again by someone else is left as it is; one whose ramp size changed gets
      // the saved curve at its new size.
      if (now && isDark(*now)) restoreCrtcRamp(d, r);
    }
    // Waits until the server has handled the restoring requests, since the file that could repeat
    // them is deleted next.
    XSync(d, False);
    diagnosticLog("privacy screen: display brightness restored after an unclean exit");
  }
  ::unlink(stateFile_.c_str());
}

bool GammaCurtain::show(const std::string& owner, std::function<void()> onLocalEnd,
                        std::function<void()> onWindowsChanged, std::function<void(Failure)> onFailed) {
  // Only the first owner goes through the checks and the key grab. A later call while the curtain
  // is held replaces the owner and the callbacks and leaves shown_ as it is. Nothing is darkened
  // here; that is left to raise.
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
  // Falls back to Mod1, the usual place of Alt, when the map ties no modifier to the left Alt key.
  const unsigned alt = modifierOf(d, XK_Alt_L) != 0 ? modifierOf(d, XK_Alt_L) : Mod1Mask;
  const unsigned numLock = modifierOf(d, XK_Num_Lock);
  modifiers_ = ControlMask | ShiftMask | alt;
  // X matches a grab's modifiers exactly, so each state of the lock keys needs a grab of its own.
  // Control 4, Shift 1 and Alt on Mod1 8 make 13, and Caps Lock adds 2 for 15; NumLock on Mod2
  // adds 16, which gives 29 and 31 as well.
  variants_ = {modifiers_, modifiers_ | LockMask};
  if (numLock != 0) {
    variants_.push_back(modifiers_ | numLock);
    variants_.push_back(modifiers_ | numLock | LockMask);
  }
  // On every screen's root: the keyboard's focus may be on any of them.
  const int error = connection_->checked([&](Display* dd) {
    for (int screen = 0; screen < ScreenCount(dd); ++screen) {
      for (unsigned v : variants_) XGrabKey(dd, keycode_, v, RootWindow(dd, screen), False, GrabModeAsync, GrabModeAsync);
    }
  });
  if (error != Success) {
    // Some of the grabs may have succeeded before one failed; they are released so that no
    // half-armed key stays behind.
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
    for (int screen = 0; screen < ScreenCount(dd); ++screen) {
      for (unsigned v : variants_) XUngrabKey(dd, keycode_, v, RootWindow(dd, screen));
    }
  });
}

bool GammaCurtain::rememberRamps(Display* d, const std::vector<CrtcGamma>& crtcs) {
  bool added = false;
  for (const CrtcGamma& c : crtcs) {
    // A ramp is read once per curtain. Reading a CRTC again after it was darkened would save the
    // zero ramp in place of the real one.
    if (c.gammaSize <= 0 || find(saved_, c.crtc) != nullptr) continue;
    if (auto r = readRamp(d, c)) {
      saved_.push_back(std::move(*r));
      added = true;
    }
  }
  return added;
}

bool GammaCurtain::writeStateFile() {
  // Written whole and renamed into place, so a crash never leaves half a file to restore from.
  const std::string temporary = stateFile_ + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = writeSavedRamps(saved_);
  // The mode given to open applies only when it creates the file; a temporary file left from
  // before would keep its old mode.
  bool ok = ::fchmod(fd, 0600) == 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped; an error or
  // a count of 0 ends it as a failure.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The data must be on the disk before the rename, or a power loss could leave the final name on
  // an incomplete file.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), stateFile_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Darkens every CRTC that has a ramp, also when another screen stays lit, so that as little as
// possible shows until the owner ends it; a CRTC seen for the first time has its ramp saved (file
// and guardian) first, and one whose ramp could not be saved is left as it is. The failure when a
// screen stays lit.
std::optional<PrivacyCurtain::Failure> GammaCurtain::darken() {
  Display* d = connection_->display();
  if (d == nullptr) return Failure::notDarkened;
  const auto all = serverCrtcs(d);
  if (rememberRamps(d, all)) {
    // The memory and the guardian still put the new ramps back when the file cannot be written.
    writeStateFile();
    if (guardian_ && !guardian_->hold(saved_)) keepGuardian(true);
  }
  bool dark = true;
  for (const CrtcGamma& c : all) {
    // Goes by the size the X server gives, not by the kernel's judgement, so a CRTC the kernel
    // says has no table is still written to. That judgement counts only in the coverage check
    // below.
    if (c.gammaSize <= 0) continue;
    // dark stands last so that zeroRamp still runs for the CRTCs after one that failed.
    dark = find(saved_, c.crtc) != nullptr && zeroRamp(d, c) && dark;
  }
  connection_->drain();
  // A screen that cannot be covered is reported ahead of a ramp that did not turn dark. With no
  // active screen at all, as when the monitors are unplugged, this is no failure.
  if (gammaCoverage(judged(d, all)) == GammaCoverage::notEveryScreen) return Failure::uncoverableScreen;
  if (!dark) return Failure::notDarkened;
  return std::nullopt;
}

void GammaCurtain::restoreSaved() {
  if (Display* d = connection_->display()) {
    // At the size each CRTC has now, which may have changed while dark.
    for (const SavedRamp& r : saved_) restoreCrtcRamp(d, r);
    XSync(d, False);
  }
  // Emptied so that the next raise reads the ramps afresh, with whatever brightness or colour was
  // set in between.
  saved_.clear();
  ::unlink(stateFile_.c_str());
  // Only once the ramps are back: a host that dies before then still has them put back.
  guardian_.reset();
}

bool GammaCurtain::raise(const std::string& owner) {
  // A call from someone who is not the owner, or a repeated one, changes nothing and still answers
  // true.
  if (!owner_ || *owner_ != owner || shown_) return true;
  // Saved first: whatever happens next, the ramps can be put back.
  Display* d = connection_->display();
  if (d != nullptr) rememberRamps(d, serverCrtcs(d));
  // Here an unwritable state file stops the curtain, unlike in darken, where the displays are
  // already dark and new CRTCs are merely added.
  if (d == nullptr || !writeStateFile()) {
    restoreSaved();
    diagnosticLog(notDarkenedLine);
    return false;
  }
  guardianFailures_ = 0;
  // Started before the first ramp goes to zero, so the guardian already holds the ramps by then.
  // If it cannot be started, the curtain still goes up.
  startGuardian();
  // A value here is a failure. At this point any failure takes the whole curtain back, while in
  // recheck it is only reported and the screens stay dark.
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

void GammaCurtain::startGuardian() {
  Display* d = connection_->display();
  if (options_.guardian.empty() || d == nullptr) return;
  guardian_ = GammaGuardian::start(options_.guardian, DisplayString(d), saved_);
  // Noted even when the start failed, because keepGuardian measures the pause before the next try
  // from it.
  guardianStartedAt_ = main_->now();
  if (!guardian_) {
    ++guardianFailures_;
    diagnosticLog(noGuardianLine);
  }
}

void GammaCurtain::keepGuardian(bool gone) {
  if (options_.guardian.empty() || guardianFailures_ >= maxGuardianFailures) return;
  // The count is added as it is, so guardianSteadyTime has to be in the unit of main_->now().
  const bool early = main_->now() < guardianStartedAt_ + static_cast<std::uint64_t>(guardianSteadyTime.count());
  // gone is true when the guardian did not take the new ramps; it is then replaced even if it
  // still seems to run.
  if (guardian_ && !gone && !guardian_->ended()) {
    // One that has run steadily clears the count of failures before it.
    if (!early) guardianFailures_ = 0;
    return;
  }
  if (guardian_) {
    guardian_.reset();
    // Only an end soon after the start counts towards giving up; a guardian that ran past the
    // steady time is replaced without being counted.
    if (early) ++guardianFailures_;
    if (guardianFailures_ >= maxGuardianFailures) {
      diagnosticLog(guardianGivenUpLine);
      return;
    }
    diagnosticLog(guardianEndedLine);
  } else if (early) {
    // A start that failed is tried again once the steady time has passed.
    return;
  }
  startGuardian();
  // startGuardian may have just counted the last failure allowed, and no later call would get past
  // the check at the top to say so.
  if (guardianFailures_ >= maxGuardianFailures) diagnosticLog(guardianGivenUpLine);
}

void GammaCurtain::scheduleRecheck() {
  // Fires once; recheck(false) arms it again, so the chain stops by itself when shown_ is false or
  // the curtain is gone.
  recheckTimer_ = main_->postAfter(recheckInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->recheck(false);
  });
}

void GammaCurtain::recheck(bool screensChanged) {
  if (!shown_) return;
  keepGuardian(false);
  if (auto failure = darken()) reportFailure(*failure);
  // Only the timer's own call arms the next one. A call caused by a screen change leaves the
  // pending timer alone.
  if (!screensChanged) {
    scheduleRecheck();
  } else if (onWindowsChanged_) {
    onWindowsChanged_();
  }
}

void GammaCurtain::hide(const std::string& owner) {
  if (!owner_ || *owner_ != owner) return;
  owner_.reset();
  // Cleared so that what they captured is released with the owner.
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
  // Posted with a copy of the callback, so it runs outside darken and may itself call hide.
  // Because of the copy, it can still arrive after hide has cleared onFailed_.
  if (auto onFailed = onFailed_) main_->post([onFailed, failure] { onFailed(failure); });
}

void GammaCurtain::keyPressed() {
  // A press posted before hide can arrive after it and is dropped here. The curtain is not lowered
  // in this method; that is left to the owner's callback.
  if (!owner_) return;
  diagnosticLog(pressedLine);
  if (onLocalEnd_) onLocalEnd_();
}

}  // namespace qs

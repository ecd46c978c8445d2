// The privacy-screen effects the session carries out. Curtain and lock are never left without an
// owner: the effects act on them also after the end (the last effects of the end itself, and those
// of a cover that reports late); only what they would send is dropped then. A cover's report holds
// the session, so it always comes back; a curtain callback that finds its session gone takes the
// curtain away itself; a lock and the uncover waiting for it live in a watch of their own that holds
// the curtain and the owner id, not the session.
#include "kit/trust/privacy_screen.h"
#include "host/host_log.h"
#include "host/session/host_session.h"

namespace qs {

namespace {

constexpr std::string_view privacyOnLine = ": privacy screen on: this computer's displays are covered";
constexpr std::string_view lockedFirstText = ", the computer was locked first";
constexpr std::string_view notLockedLine = ": the computer could not be locked";
constexpr std::string_view lockingLinePrefix = "locking the screen: ";
constexpr std::string_view notAllowedPrefix = "Not allowed on this computer: ";
constexpr std::string_view coverReportReason = "a session that used the privacy screen ended";
constexpr std::string_view localEndReason = "the privacy screen was ended at this computer";
constexpr std::string_view uncoverableScreenReason = "a screen that cannot be darkened was connected";
constexpr std::string_view notDarkenedReason = "the screens could not be darkened";

// How long a lock's confirmation is waited for, counted from the first request (at quit no longer
// than quit allows); a refusal before then is asked again after the pause.
constexpr std::chrono::seconds lockConfirmLimit{10};
constexpr std::chrono::seconds lockRetryPause{1};

const char* flag(bool value) { return value ? "true" : "false"; }

std::uint64_t micros(std::chrono::microseconds duration) { return static_cast<std::uint64_t>(duration.count()); }

}  // namespace

// One lock effect's request and, when an uncover waits for it, that uncover. Lives on `queue`; its
// timers and the lock's completion hold it, so it finishes also when the session is gone. Its
// outcome is the lock's confirmation, or no lock at lockConfirmLimit without one (at once where this
// computer has no screen lock to ask). The uncover is recorded with the outcome; the cover comes down
// lockDelay after a confirmed lock, so the locker has had its time to show, and otherwise no earlier
// than lockDelay after the request: the person at the computer always gets the displays back. At
// quit the outcome is waited for no longer than quit allows, and quit waits for it.
struct HostSession::PrivacyLockWatch : std::enable_shared_from_this<PrivacyLockWatch> {
  struct Uncover {
    PrivacyScreen::OffCause cause = PrivacyScreen::OffCause::sessionEnd;
    bool logged = false;       // privacy.on was recorded and privacy.off not yet
    bool keepCurtain = false;  // a new cover of the same session took the curtain over meanwhile
  };
  using Step = void (PrivacyLockWatch::*)();

  std::weak_ptr<HostSession> session;
  // Weakly: the watch's own wake-ups wait in this queue.
  std::weak_ptr<Executor> queue;
  std::shared_ptr<Executor> main;
  // Weakly: a lock that holds its answer back holds this watch.
  std::weak_ptr<ScreenLock> screenLock;
  bool canLock = false;  // this computer has a screen lock to ask
  std::shared_ptr<PrivacyCurtain> curtain;
  std::shared_ptr<AccessLog> accessLog;
  std::optional<AccessLogDevice> device;
  std::string owner;
  std::string shortID;
  EndEffects::Token undecided;  // until the outcome is known (and recorded)
  std::uint64_t askedAt = 0;
  std::optional<std::uint64_t> quitDeadline;
  bool settled = false;
  bool locked = false;
  std::uint64_t settledAt = 0;
  std::optional<Uncover> uncover;
  std::vector<TimerHandle> timers;

  void start(Executor& on, EndEffects::Token token) {
    askedAt = on.now();
    undecided = std::move(token);
    // Without a screen lock here there is nothing to wait for.
    if (!canLock) {
      settle(false);
      return;
    }
    ask();
    wakeAt(on, askedAt + micros(lockConfirmLimit), &PrivacyLockWatch::check);
  }

  // Quit began: the outcome is waited for `limit` more at most.
  void quitting(std::chrono::microseconds limit) {
    auto on = queue.lock();
    if (settled || !on) return;
    quitDeadline = on->now() + micros(limit);
    wakeAt(*on, *quitDeadline, &PrivacyLockWatch::check);
  }

  std::uint64_t deadline() const {
    const std::uint64_t own = askedAt + micros(lockConfirmLimit);
    return quitDeadline ? std::min(own, *quitDeadline) : own;
  }

  void ask() {
    auto lock = screenLock.lock();
    if (settled || !lock) return;
    lock->lock([self = shared_from_this()](bool ok) {
      if (auto on = self->queue.lock()) on->post([self, ok] { self->answered(ok); });
    });
  }

  void answered(bool ok) {
    auto on = queue.lock();
    if (settled || !on) return;
    if (ok) {
      settle(true);
    } else if (on->now() + micros(lockRetryPause) < deadline()) {
      timers.push_back(on->postAfter(lockRetryPause, [self = shared_from_this()] { self->ask(); }));
    }
  }

  // A wake-up may come early: wait again for what is left.
  void wakeAt(Executor& on, std::uint64_t at, Step step) {
    const std::uint64_t now = on.now();
    timers.push_back(on.postAfter(std::chrono::microseconds(at > now ? at - now : 0),
                                  [self = shared_from_this(), at, step] {
                                    auto again = self->queue.lock();
                                    if (!again) return;
                                    if (again->now() < at) {
                                      self->wakeAt(*again, at, step);
                                      return;
                                    }
                                    ((*self).*step)();
                                  }));
  }

  void check() {
    auto on = queue.lock();
    if (settled || !on || on->now() < deadline()) return;
    settle(false);
  }

  void settle(bool confirmed) {
    auto on = queue.lock();
    settled = true;
    locked = confirmed;
    settledAt = on ? on->now() : askedAt;
    for (auto& timer : timers) timer.cancel();
    timers.clear();
    if (!locked) hostLog("session " + shortID + std::string(notLockedLine));
    record();
    scheduleHide();
    undecided.release();
  }

  void attach(PrivacyScreen::OffCause cause, bool logged) {
    uncover = Uncover{cause, logged, false};
    if (!settled) return;
    record();
    scheduleHide();
  }

  void record() {
    if (!uncover || !uncover->logged) return;
    uncover->logged = false;
    recordOff(accessLog, device, shortID, uncover->cause, locked);
  }

  void scheduleHide() {
    auto on = queue.lock();
    if (!uncover || !on) return;
    const std::uint64_t at = locked ? settledAt + micros(lockDelay) : std::max(settledAt, askedAt + micros(lockDelay));
    wakeAt(*on, at, &PrivacyLockWatch::hide);
  }

  void hide() {
    if (!uncover) return;
    const Uncover done = *uncover;
    uncover.reset();
    if (done.keepCurtain) return;
    if (curtain && main) main->post([curtain = curtain, owner = owner] { curtain->hide(owner); });
    if (auto alive = session.lock()) alive->hop([](HostSession& self) { self.stopExcluding(); });
  }

  static void recordOff(const std::shared_ptr<AccessLog>& accessLog, const std::optional<AccessLogDevice>& device,
                        const std::string& shortID, PrivacyScreen::OffCause cause, bool locked) {
    if (device && accessLog) accessLog->privacyScreen(false, shortID, *device, cause, locked);
    std::string line = "session " + shortID + ": privacy screen off (";
    line += rawValue(cause);
    if (locked) line += lockedFirstText;
    line += ")";
    hostLog(line);
  }
};

void HostSession::applyPrivacyEffects(const PrivacyScreenSession::Effects& effects, std::string_view reason) {
  using Kind = PrivacyScreenSession::Effect::Kind;
  for (const auto& effect : effects) {
    switch (effect.kind) {
      case Kind::tell: {
        if (!clientTakesPrivacy_) break;
        const std::string_view raw = rawValue(effect.reason);
        send(ControlMessage(ControlMessage::PrivacyState{effect.allowed, effect.on, std::string(raw)}));
        std::string line = "privacyState sent: allowed=";
        line += flag(effect.allowed);
        line += " on=";
        line += flag(effect.on);
        line += " reason=";
        line += raw.empty() ? std::string_view("none") : raw;
        hostLog(line);
        break;
      }
      case Kind::logOn:
        privacyLoggedOn_ = true;
        if (logDevice_) accessLog_->privacyScreen(true, shortID(), *logDevice_, std::nullopt, false);
        hostLog("session " + shortID() + std::string(privacyOnLine));
        emit(Privacy{true});
        break;
      case Kind::lock:
        lockForPrivacy(reason);
        break;
      case Kind::uncover:
        uncoverDisplays(effect);
        break;
      case Kind::cover:
        coverDisplays();
        break;
      case Kind::refused: {
        if (!noteDenied(DeviceRight::privacy)) break;
        std::string text(notAllowedPrefix);
        text += title(DeviceRight::privacy);
        text += ".";
        send(ControlMessage(ControlMessage::Error{std::move(text)}));
        break;
      }
    }
  }
}

void HostSession::privacyRequested(const ControlMessage::PrivacyScreen& message) {
  // As in hostCaps: the privacy screen is available where the curtain can cover.
  applyPrivacyEffects(privacy_.request(message.value, curtainCanCover_), {});
}

void HostSession::announcePrivacyState() {
  if (!clientTakesPrivacy_ || !curtainCanCover_) return;
  applyPrivacyEffects(privacy_.state(), {});
}

// ---- cover

void HostSession::coverDisplays() {
  {
    std::lock_guard guard(permissionsLock_);
    wantsExclusion_ = true;
  }
  // An uncover of this session still waiting for its lock must not take this cover away.
  if (privacyLock_ && privacyLock_->uncover) privacyLock_->uncover->keepCurtain = true;
  if (!services_.curtain || !services_.main) {
    hop([](HostSession& self) { self.coverReported(false); });
    return;
  }
  std::weak_ptr<HostSession> weak = weak_from_this();
  // The curtain keeps these callbacks, so they hold it weakly; with no session left to end the cover
  // properly, they take it away for this owner themselves.
  auto callback = [weak, curtain = std::weak_ptr<PrivacyCurtain>(services_.curtain), owner = id_](
                      void (HostSession::*action)()) {
    return [weak, curtain, owner, action] {
      if (auto self = weak.lock()) {
        self->hop([action](HostSession& session) { (session.*action)(); });
      } else if (auto held = curtain.lock()) {
        held->hide(owner);
      }
    };
  };
  auto onFailed = [weak, curtain = std::weak_ptr<PrivacyCurtain>(services_.curtain),
                   owner = id_](PrivacyCurtain::Failure failure) {
    if (auto self = weak.lock()) {
      self->hop([failure](HostSession& session) { session.curtainFailed(failure); });
    } else if (auto held = curtain.lock()) {
      held->hide(owner);
    }
  };
  services_.main->post([self = shared_from_this(), curtain = services_.curtain, owner = id_,
                        onLocalEnd = callback(&HostSession::privacyEndedHere),
                        onWindowsChanged = callback(&HostSession::curtainWindowsChanged),
                        onFailed = std::move(onFailed)] {
    if (!curtain->show(owner, onLocalEnd, onWindowsChanged, onFailed)) {
      self->hop([](HostSession& session) { session.coverReported(false); });
      return;
    }
    // The capture must leave the curtain out before the curtain turns opaque.
    self->hop([curtain, owner](HostSession& session) {
      auto excluded = [self = session.shared_from_this(), curtain, owner](bool ok) {
        self->services_.main->post([self, curtain, owner, ok] {
          if (!ok) {
            curtain->hide(owner);
            self->hop([](HostSession& s) { s.coverReported(false); });
          } else if (!curtain->raise(owner)) {
            // Nothing stayed dark, so only the key is released here; the failure locks.
            curtain->hide(owner);
            self->hop([](HostSession& s) { s.coverNotDarkened(); });
          } else {
            self->hop([](HostSession& s) { s.coverReported(true); });
          }
        });
      };
      if (session.capturer_) {
        session.capturer_->setExcluding(true, std::move(excluded));
      } else {
        excluded(true);
      }
    });
  });
}

// Also after the end: a cover that succeeded then is locked and taken away by the effects.
void HostSession::coverReported(bool ok) {
  if (!ok) {
    std::lock_guard guard(permissionsLock_);
    wantsExclusion_ = false;
  }
  applyPrivacyEffects(privacy_.covered(ok), coverReportReason);
}

// The capture goes back to showing everything, as at an uncover; what the device is told and whether
// the computer locks is the state machine's.
void HostSession::coverNotDarkened() {
  {
    std::lock_guard guard(permissionsLock_);
    wantsExclusion_ = false;
  }
  stopExcluding();
  applyPrivacyEffects(privacy_.curtainFailed(PrivacyScreen::OffCause::notDarkened), notDarkenedReason);
}

void HostSession::privacyEndedHere() {
  if (ended_) return;
  applyPrivacyEffects(privacy_.localKey(), localEndReason);
}

// Ended and locked as at the computer's own end, under a cause of its own.
void HostSession::curtainFailed(PrivacyCurtain::Failure failure) {
  switch (failure) {
    case PrivacyCurtain::Failure::uncoverableScreen:
      applyPrivacyEffects(privacy_.curtainFailed(PrivacyScreen::OffCause::uncoverableScreen), uncoverableScreenReason);
      return;
    case PrivacyCurtain::Failure::notDarkened:
      applyPrivacyEffects(privacy_.curtainFailed(PrivacyScreen::OffCause::notDarkened), notDarkenedReason);
      return;
  }
}

// The curtain added windows for a new screen: they are left out of the capture as well.
void HostSession::curtainWindowsChanged() {
  if (!privacy_.isOn) return;
  bool excluding = false;
  {
    std::lock_guard guard(permissionsLock_);
    excluding = wantsExclusion_;
  }
  if (excluding && capturer_) capturer_->setExcluding(true, [](bool) {});
}

void HostSession::stopExcluding() {
  bool excluding = false;
  {
    std::lock_guard guard(permissionsLock_);
    excluding = wantsExclusion_;
  }
  if (!excluding && capturer_) capturer_->setExcluding(false, [](bool) {});
}

// ---- lock and uncover

void HostSession::lockForPrivacy(std::string_view reason) {
  std::string line(lockingLinePrefix);
  line += reason;
  hostLog(line);
  // Set before the end's `ended` event leaves, so the server, reading it then, never asks for a
  // second lock of its own while this one waits for its confirmation.
  lockedForPrivacy_ = true;
  auto watch = std::make_shared<PrivacyLockWatch>();
  watch->session = weak_from_this();
  watch->queue = queue_;
  watch->main = services_.main;
  watch->screenLock = services_.screenLock;
  watch->canLock = services_.screenLock != nullptr;
  watch->curtain = services_.curtain;
  watch->accessLog = accessLog_;
  watch->device = logDevice_;
  watch->owner = id_;
  watch->shortID = shortID();
  privacyLock_ = watch;
  // Quit waits for the outcome, hurried to its own bound.
  auto hurry = [weak = std::weak_ptr<PrivacyLockWatch>(watch),
                on = std::weak_ptr<Executor>(queue_)](std::chrono::microseconds limit) {
    if (auto queue = on.lock()) {
      queue->post([weak, limit] {
        if (auto w = weak.lock()) w->quitting(limit);
      });
    }
  };
  watch->start(*queue_, beginEndEffect(std::move(hurry)));
}

void HostSession::uncoverDisplays(const PrivacyScreenSession::Effect& effect) {
  const bool logged = privacyLoggedOn_;
  privacyLoggedOn_ = false;
  {
    std::lock_guard guard(permissionsLock_);
    wantsExclusion_ = false;
  }
  if (effect.afterLock && privacyLock_) {
    // Recorded and taken away once the lock's outcome is known.
    privacyLock_->attach(effect.cause, logged);
  } else {
    if (logged) PrivacyLockWatch::recordOff(accessLog_, logDevice_, shortID(), effect.cause, false);
    if (services_.curtain && services_.main) {
      auto hide = [curtain = services_.curtain, owner = id_] { curtain->hide(owner); };
      if (effect.afterLock) {
        services_.main->postAfter(lockDelay, std::move(hide));
      } else {
        services_.main->post(std::move(hide));
      }
    }
    stopExcluding();
  }
  emit(Privacy{false});
}

void HostSession::lockScreen() {
  if (!services_.screenLock) {
    hostLog("session " + shortID() + ": the screen could not be locked: no screen lock here");
    return;
  }
  services_.screenLock->lock([shortID = shortID()](bool confirmed) {
    if (!confirmed) hostLog("session " + shortID + ": the screen lock was not confirmed");
  });
}

}  // namespace qs

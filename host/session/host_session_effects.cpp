// The privacy-screen effects the session carries out. Curtain and lock are never left without an
// owner: the effects act on them also after the end (the last effects of the end itself, and those
// of a cover that reports late); only what they would send is dropped then.
#include "kit/trust/privacy_screen.h"
#include "host/host_log.h"
#include "host/session/host_session.h"

namespace qs {

namespace {

constexpr std::string_view privacyOnLine = ": privacy screen on: this computer's displays are covered";
constexpr std::string_view lockedFirstText = ", the computer was locked first";

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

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
      case Kind::lock: {
        std::string line = "locking the screen: ";
        line += reason;
        hostLog(line);
        lockedForPrivacy_ = true;
        lockScreen();
        break;
      }
      case Kind::uncover: {
        if (privacyLoggedOn_) {
          privacyLoggedOn_ = false;
          if (logDevice_) accessLog_->privacyScreen(false, shortID(), *logDevice_, effect.cause, effect.afterLock);
          std::string line = "session " + shortID() + ": privacy screen off (";
          line += rawValue(effect.cause);
          if (effect.afterLock) line += lockedFirstText;
          line += ")";
          hostLog(line);
        }
        {
          std::lock_guard guard(permissionsLock_);
          wantsExclusion_ = false;
        }
        if (services_.curtain && services_.main) {
          // Holds the curtain, not the session; after a lock the cover stays until the lock has had
          // its time to come up.
          auto hide = [curtain = services_.curtain, owner = id_] { curtain->hide(owner); };
          if (effect.afterLock) {
            services_.main->postAfter(lockDelay, std::move(hide));
          } else {
            services_.main->post(std::move(hide));
          }
        }
        emit(Privacy{false});
        break;
      }
      case Kind::cover:
      case Kind::refused:
        // Only the device's requests give these; the dispatch work carries them out.
        break;
    }
  }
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

namespace qs {

void HostSession::privacyRequested(const ControlMessage::PrivacyScreen& message) { (void)message; }

void HostSession::announcePrivacyState() {}

}  // namespace qs

#pragma once
// Darkens every screen of the computer while a device works on it with the privacy screen on, and
// lets a person at the computer end it with a key combination. One curtain per process, owned by at
// most one session at a time; raise and hide act only for the owner.
//
// Covered means every screen: the curtain is offered, and shown, only while every active screen can
// be darkened, and it reports a screen that cannot be darkened appearing while it is raised.
//
// All calls belong to the main thread. onLocalEnd, onWindowsChanged and onFailed are posted to the
// main thread by the backend.

#include <functional>
#include <string>

namespace qs {

class PrivacyCurtain {
 public:
  // Why a raised curtain no longer keeps the screens dark. It reports each failure once and stays
  // raised, darkening what it still can, until the owner hides it.
  enum class Failure {
    uncoverableScreen,  // a screen that cannot be darkened was connected
    notDarkened,        // a screen did not stay dark
  };

  virtual ~PrivacyCurtain() = default;

  // Whether every active screen of this computer can be darkened (offered as a capability only then).
  virtual bool canCover() = 0;
  // Takes ownership for the session; the first owner arms the local key combination. False when the
  // key cannot be armed or the screens cannot all be covered; nothing is changed then. A second
  // session takes over ownership without re-arming.
  virtual bool show(const std::string& owner, std::function<void()> onLocalEnd,
                    std::function<void()> onWindowsChanged, std::function<void(Failure)> onFailed) = 0;
  // For the owner: the screens go dark and stay dark across display changes. False when they could
  // not all be darkened; they are then as before, and the curtain stays shown until hidden. Another
  // session's call changes nothing and answers true: nothing failed.
  virtual bool raise(const std::string& owner) = 0;
  // For the owner: the screens are restored and the key combination released.
  virtual void hide(const std::string& owner) = 0;
  // True while a session owns the curtain.
  virtual bool isOn() const = 0;
};

}  // namespace qs

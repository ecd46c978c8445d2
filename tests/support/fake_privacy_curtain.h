#pragma once
// A PrivacyCurtain with the real owner rule: the first show arms the key (it can be made to fail),
// a second session takes ownership over, raise and hide act only for the owner. The test presses the
// local key with pressLocalKey() and changes the screens with changeScreens(); connectUncoverableScreen()
// adds a screen that cannot be darkened and failDarkening() makes a screen light up again, which a
// raised curtain reports once, as the real one does. With darkenable false, raise fails.
// Keeps of the gamma curtain: one owner at a time and hides that act only for it, every screen
// covered or none, a failed darkening reported once.

#include <functional>
#include <optional>
#include <string>

#include "host/platform/privacy_curtain.h"

namespace qs {

class FakePrivacyCurtain : public PrivacyCurtain {
 public:
  // --- set up by the test ---
  bool coverable = true;
  bool keyArmable = true;
  bool darkenable = true;  // raise darkens; when false it fails and leaves nothing dark

  // --- observed by the test ---
  bool raised = false;
  bool keyArmed = false;
  int arms = 0;
  const std::optional<std::string>& owner() const { return owner_; }

  bool canCover() override { return coverable; }

  bool show(const std::string& owner, std::function<void()> onLocalEnd, std::function<void()> onWindowsChanged,
            std::function<void(Failure)> onFailed) override {
    if (!owner_) {
      if (!coverable || !keyArmable) return false;
      keyArmed = true;
      ++arms;
      raised = false;
    }
    owner_ = owner;
    onLocalEnd_ = std::move(onLocalEnd);
    onWindowsChanged_ = std::move(onWindowsChanged);
    onFailed_ = std::move(onFailed);
    return true;
  }
  bool raise(const std::string& owner) override {
    if (owner_ != owner || raised) return true;
    if (!darkenable) return false;
    raised = true;
    failed_ = false;
    return true;
  }
  void hide(const std::string& owner) override {
    if (owner_ != owner) return;
    owner_.reset();
    onLocalEnd_ = nullptr;
    onWindowsChanged_ = nullptr;
    onFailed_ = nullptr;
    raised = false;
    keyArmed = false;
  }
  bool isOn() const override { return owner_.has_value(); }

  // --- driven by the test ---
  void pressLocalKey() {
    if (owner_ && keyArmed && onLocalEnd_) onLocalEnd_();
  }
  void changeScreens() {
    if (owner_ && raised && onWindowsChanged_) onWindowsChanged_();
  }
  // From now on not every screen can be covered: show refuses, a raised curtain reports it.
  void connectUncoverableScreen() {
    coverable = false;
    fail(Failure::uncoverableScreen);
  }
  // A raised curtain's screen did not stay dark (a driver refused the ramp).
  void failDarkening() { fail(Failure::notDarkened); }

 private:
  // Once per raise, as the real curtain reports.
  void fail(Failure failure) {
    if (!owner_ || !raised || failed_) return;
    failed_ = true;
    if (onFailed_) onFailed_(failure);
  }

  std::optional<std::string> owner_;
  std::function<void()> onLocalEnd_;
  std::function<void()> onWindowsChanged_;
  std::function<void(Failure)> onFailed_;
  bool failed_ = false;
};

}  // namespace qs

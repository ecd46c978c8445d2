#pragma once
// A PrivacyCurtain with the real owner rule: the first show arms the key (it can be made to fail),
// a second session takes ownership over, raise and hide act only for the owner. The test presses the
// local key with pressLocalKey() and changes the screens with changeScreens().
// Keeps of the gamma curtain: one owner at a time and hides that act only for it.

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

  // --- observed by the test ---
  bool raised = false;
  bool keyArmed = false;
  int arms = 0;
  const std::optional<std::string>& owner() const { return owner_; }

  bool canCover() override { return coverable; }

  bool show(const std::string& owner, std::function<void()> onLocalEnd,
            std::function<void()> onWindowsChanged) override {
    if (!owner_) {
      if (!coverable || !keyArmable) return false;
      keyArmed = true;
      ++arms;
      raised = false;
    }
    owner_ = owner;
    onLocalEnd_ = std::move(onLocalEnd);
    onWindowsChanged_ = std::move(onWindowsChanged);
    return true;
  }
  void raise(const std::string& owner) override {
    if (owner_ != owner) return;
    raised = true;
  }
  void hide(const std::string& owner) override {
    if (owner_ != owner) return;
    owner_.reset();
    onLocalEnd_ = nullptr;
    onWindowsChanged_ = nullptr;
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

 private:
  std::optional<std::string> owner_;
  std::function<void()> onLocalEnd_;
  std::function<void()> onWindowsChanged_;
};

}  // namespace qs

#pragma once
// InputProbes whose answers the test sets; any thread.
// Keeps of the real probes: a layout and a focus that change under the host, read from any thread.

#include <atomic>
#include <mutex>
#include <string>

#include "host/platform/input_probes.h"

namespace qs {

class FakeInputProbes final : public InputProbes {
 public:
  std::string keyboardLanguage() const override {
    std::lock_guard guard(mutex_);
    return language_;
  }
  bool textFieldFocused() const override { return focused.load(); }

  void setKeyboardLanguage(std::string language) {
    std::lock_guard guard(mutex_);
    language_ = std::move(language);
  }
  std::atomic<bool> focused{false};

 private:
  mutable std::mutex mutex_;
  std::string language_;
};

}  // namespace qs

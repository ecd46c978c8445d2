/*
 * Answers the keyboard language from one shared reader under a mutex, and the focus question from
 * the injected function outside that lock.
 */
#include "platform/linux/linux_input_probes.h"

#include <utility>

namespace qs {

LinuxInputProbes::LinuxInputProbes(std::string displayName, std::function<bool()> textFieldFocused)
    : keyboard_(XConnection::create(std::move(displayName))), textFieldFocused_(std::move(textFieldFocused)) {}

std::string LinuxInputProbes::keyboardLanguage() const {
  const std::lock_guard guard(mutex_);
  return keyboard_.language();
}

// False when no function was given.
bool LinuxInputProbes::textFieldFocused() const { return textFieldFocused_ && textFieldFocused_(); }

}  // namespace qs

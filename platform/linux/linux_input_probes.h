#pragma once
// The session's input probes on this desktop: the keyboard language from the X server's first XKB
// layout (re-read only after the server announced a keyboard change), and the text-focus probe of
// the accessibility backend, handed in as a function.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/platform/input_probes.h"
#include "platform/linux/xkb_layout_reader.h"

namespace qs {

class LinuxInputProbes final : public InputProbes {
 public:
  // Empty display name: $DISPLAY. The keyboard's connection opens at the first question.
  LinuxInputProbes(std::string displayName, std::function<bool()> textFieldFocused);

  std::string keyboardLanguage() const override;
  bool textFieldFocused() const override;

 private:
  mutable std::mutex mutex_;
  mutable XkbLayoutReader keyboard_;
  std::function<bool()> textFieldFocused_;
};

}  // namespace qs

#pragma once
// Two facts about the desktop the session tells the device: the language of the keyboard layout in
// use and whether a text field has the keyboard focus.

#include <string>

namespace qs {

class InputProbes {
 public:
  virtual ~InputProbes() = default;
  // The first two letters of the current layout's language ("de"); empty when unknown. Main thread.
  virtual std::string keyboardLanguage() const = 0;
  // Any thread (the session polls it on the assistant queue).
  virtual bool textFieldFocused() const = 0;
};

}  // namespace qs

#pragma once
// The outcome of a connection confirmation, which the server hands to the session, and the text a
// device is shown when it was not allowed in.

#include <string>
#include <string_view>

namespace qs {

enum class ConfirmationAnswer {
  allow,
  deny,
  timeout,
  left,      // the person closed the prompt
  busy,      // another confirmation was open
  unpaired,  // the device was no longer paired when the answer came
};

// The case's name, also its label in end messages ("allow", "deny", ...).
std::string_view caseName(ConfirmationAnswer answer);

// "The connection was not confirmed on the computer" and the answer's reason.
std::string confirmRefusalText(ConfirmationAnswer answer);

}  // namespace qs

#pragma once
// Starting the host when the user logs in (an XDG autostart entry).

#include <optional>
#include <string>

namespace qs {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool isEnabled() const = 0;
  // Absent on success, else the reason to show.
  virtual std::optional<std::string> setEnabled(bool on) = 0;
};

}  // namespace qs

#pragma once
// Whether desktop accessibility is switched on: the property IsEnabled of org.a11y.Status on the
// AT-SPI bus launcher (org.a11y.Bus, /org/a11y/bus) on the session bus, read and set over sd-bus.
// The panel reads it through HostPermissions and sets it at the person's "Grant…"; the assistant
// bridge needs it on.

#include <optional>
#include <string>

namespace qs {

class A11yStatus {
 public:
  static constexpr const char* service = "org.a11y.Bus";
  static constexpr const char* path = "/org/a11y/bus";
  static constexpr const char* interface = "org.a11y.Status";
  static constexpr const char* property = "IsEnabled";

  // Absent when the session bus or the launcher cannot be reached; `error` then says why.
  static std::optional<bool> isEnabled(std::string* error = nullptr);
  // True once the launcher took the new value.
  static bool setEnabled(bool on, std::string* error = nullptr);
};

}  // namespace qs

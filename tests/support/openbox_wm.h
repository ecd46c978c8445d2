#pragma once
// Openbox as the EWMH window manager of a test display, with two desktops and no key or mouse
// bindings (its default configuration takes Alt+Tab and other keys the input tests send). Ready once
// openbox runs its start-up command; stopped and reaped when the object ends. A window manager that
// cannot start leaves error() saying why.

#include <sys/types.h>

#include <string>

namespace qs {

class OpenboxWm {
 public:
  explicit OpenboxWm(const std::string& displayName);
  ~OpenboxWm();
  OpenboxWm(const OpenboxWm&) = delete;
  OpenboxWm& operator=(const OpenboxWm&) = delete;

  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string folder_;
  std::string error_;
};

}  // namespace qs

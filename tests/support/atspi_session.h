#pragma once
// A private session bus with the accessibility bus on it and accessibility switched on
// (org.a11y.Status.IsEnabled), for one test process: DBUS_SESSION_BUS_ADDRESS points at it while the
// object lives, so libatspi and every program the test starts use it. Stopped when the object ends.
// A bus that cannot start leaves error() saying why.

#include <sys/types.h>

#include <string>

#include "tests/support/temp_folder.h"

namespace qs {

class AtspiSession {
 public:
  explicit AtspiSession(const std::string& displayName);
  ~AtspiSession();
  AtspiSession(const AtspiSession&) = delete;
  AtspiSession& operator=(const AtspiSession&) = delete;

  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

 private:
  TempFolder runtime_{"qs-a11y"};  // the launcher's XDG_RUNTIME_DIR
  pid_t bus_ = -1;
  pid_t launcher_ = -1;
  std::string address_;
  std::string error_;
};

}  // namespace qs

#pragma once
// DisplaySleepInhibitor on systemd-logind over sd-bus: a hold is logind's "idle" inhibitor lock,
// Inhibit("idle", "Quillspan Host", why, "block"), kept for exactly as long as the hold holds the
// descriptor logind returned. Activity is declared to the desktop's screen saver
// (org.freedesktop.ScreenSaver.SimulateUserActivity on the session bus), when there is one.
//
// The buses are those of DBUS_SYSTEM_BUS_ADDRESS / DBUS_SESSION_BUS_ADDRESS (else the standard
// sockets) at the time of each call. Both calls may be made on any thread; inhibit() waits for
// logind's answer (at most callTimeout), declareActivity() does not wait for one.

#include <chrono>
#include <memory>
#include <string_view>

#include "host/platform/display_sleep_inhibitor.h"

namespace qs {

class LogindIdleInhibitor final : public DisplaySleepInhibitor {
 public:
  LogindIdleInhibitor() = default;
  explicit LogindIdleInhibitor(std::chrono::milliseconds callTimeout) : callTimeout_(callTimeout) {}

  std::unique_ptr<Hold> inhibit(std::string_view why) override;
  void declareActivity() override;

 private:
  std::chrono::milliseconds callTimeout_{3000};
};

}  // namespace qs

#pragma once
// DisplaySleepInhibitor on systemd-logind over sd-bus: a hold is logind's "idle" inhibitor lock,
// Inhibit("idle", "Quillspan Host", why, "block"), kept for exactly as long as the hold holds the
// descriptor logind returned. Activity is declared to the desktop's screen saver
// (org.freedesktop.ScreenSaver.SimulateUserActivity on the session bus), when there is one.
//
// Both are called from the host queue at a stream's start, so neither waits for a bus: the calls run
// in order on a thread of the inhibitor's own, and inhibit() returns a hold at once. The hold takes
// logind's descriptor when the answer comes (at most callTimeout later); a hold released before that
// closes the descriptor as soon as it arrives, and a refusal leaves the hold holding nothing.
//
// The buses are those of DBUS_SYSTEM_BUS_ADDRESS / DBUS_SESSION_BUS_ADDRESS (else the standard
// sockets) at the time of each call. Any thread. The inhibitor's end waits for the call under way.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "host/platform/display_sleep_inhibitor.h"

namespace qs {

class LogindEventThread;

class LogindIdleInhibitor final : public DisplaySleepInhibitor {
 public:
  LogindIdleInhibitor();
  explicit LogindIdleInhibitor(std::chrono::milliseconds callTimeout);
  ~LogindIdleInhibitor() override;

  std::unique_ptr<Hold> inhibit(std::string_view why) override;
  void declareActivity() override;

  // Inhibit calls that have come back, with a descriptor or without.
  std::uint64_t answered() const { return answered_->load(); }

 private:
  std::chrono::milliseconds callTimeout_{3000};
  std::shared_ptr<std::atomic<std::uint64_t>> answered_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<LogindEventThread> calls_;  // last: its end runs the calls already asked for
};

}  // namespace qs

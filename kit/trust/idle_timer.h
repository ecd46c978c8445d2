#pragma once
// The idle limit of a session: a session that received no input for `limit` seconds is ended, and
// the device is shown notice(). The session creates it when the device is let in, touches it with
// every input that passes its rights check, sets the limit afresh from the settings and tests it in
// its one-second tick.
//
// Time is BootClock (CLOCK_BOOTTIME, kit/base/clock.h), which counts the time the computer sleeps: a
// session idle past its limit before or across a suspend ends at the first tick after waking. Setting
// the wall clock neither ends a session early nor keeps an idle one alive. A reading of the monotonic
// clock, which stands still during a suspend, is a different type and is not accepted.
//
// A plain value with no lock and no timer; the owner calls it from its own queue. A limit that is
// absent, zero, negative or not a number never expires.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/clock.h"

namespace qs {

namespace Wire {
// The beginning of every text that tells a device its session ended for lack of input.
inline constexpr std::string_view idleEndedPrefix = "Disconnected on the computer: no input for";
}  // namespace Wire

struct IdleTimer {
  using TimePoint = BootClock::time_point;

  IdleTimer(std::optional<double> limitSeconds, TimePoint now) : limit(limitSeconds), lastActivity(now) {}

  void noteActivity(TimePoint now) { lastActivity = now; }
  // True once `limit` seconds or more have passed since the last input (exactly the limit counts).
  bool isExpired(TimePoint now) const;
  // Seconds since the last input; never below zero.
  double idleTime(TimePoint now) const;

  // "Disconnected on the computer: no input for 5 minutes. Connect again to continue." ("minute"
  // without "s" for exactly 1).
  static std::string notice(long long minutes);

  std::optional<double> limit;  // seconds; absent for no limit
  TimePoint lastActivity;

  friend bool operator==(const IdleTimer&, const IdleTimer&) = default;
};

}  // namespace qs

/*
 * Measures the time since the last input against an optional limit and words the text shown when a
 * session ends.
 */
#include "kit/trust/idle_timer.h"

#include <algorithm>

namespace qs {

namespace {

constexpr std::string_view noticeEnd = ". Connect again to continue.";

double secondsSince(IdleTimer::TimePoint then, IdleTimer::TimePoint now) {
  return std::chrono::duration<double>(now - then).count();
}

}  // namespace

bool IdleTimer::isExpired(TimePoint now) const {
  // The negated comparison also catches a limit that is not a number, which a plain <= 0 would let
  // through.
  if (!limit || !(*limit > 0)) return false;
  return secondsSince(lastActivity, now) >= *limit;
}

double IdleTimer::idleTime(TimePoint now) const { return std::max(0.0, secondsSince(lastActivity, now)); }

std::string IdleTimer::notice(long long minutes) {
  std::string text(Wire::idleEndedPrefix);
  text += ' ';
  text += std::to_string(minutes);
  text += minutes == 1 ? " minute" : " minutes";
  text += noticeEnd;
  return text;
}

}  // namespace qs

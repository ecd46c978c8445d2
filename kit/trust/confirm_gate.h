#pragma once
// At most one pending confirmation at the computer, with a deadline. The server opens the gate when
// a paired device asks to connect and every connection must be confirmed, closes it with the
// person's answer, with expire() once the deadline has passed (it asks every 0.25 s), or when the
// connection goes away, and tells the session the outcome.
//
// Time is BootClock (CLOCK_BOOTTIME, kit/base/clock.h), which counts the time the computer sleeps, so
// a deadline that passed during a suspend has passed on waking; setting the wall clock neither closes
// a prompt early nor keeps it open past its deadline. A reading of the monotonic clock is a different
// type and is not accepted. An answer given at or after the deadline counts as a time-out, whatever
// it was.
//
// A plain value with no lock and no timer; the owner calls it from its own queue. `Id` is the type
// of what is confirmed (the host uses session identifiers) and needs only ==.

#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "kit/base/clock.h"

namespace qs {

namespace Wire {
// The beginning of every text that tells a device its connection was refused at the confirmation
// gate; the caller appends a colon and the reason.
inline constexpr std::string_view notConfirmedPrefix = "The connection was not confirmed on the computer";
}  // namespace Wire

namespace ConfirmGateTypes {
enum class Request { prompt, busy };
// The gate itself never produces `left`: the owner uses it for a confirmation that ended without an
// answer of its own.
enum class Outcome { allowed, denied, timedOut, left };
}  // namespace ConfirmGateTypes

template <typename Id>
class ConfirmGate {
 public:
  using TimePoint = BootClock::time_point;
  using Request = ConfirmGateTypes::Request;
  using Outcome = ConfirmGateTypes::Outcome;

  static constexpr double defaultTimeout = 60;
  // Longer times are cut to this; a day is more than any prompt waits, and it keeps the deadline
  // far from the clock's end.
  static constexpr double maxTimeout = 86400;

  struct Pending {
    Id id;
    TimePoint deadline;
    friend bool operator==(const Pending&, const Pending&) = default;
  };

  struct Expired {
    Id id;
    Outcome outcome;
    friend bool operator==(const Expired&, const Expired&) = default;
  };

  // A timeout below zero counts as zero; one that is not a number is the default.
  explicit ConfirmGate(double timeoutSeconds = defaultTimeout)
      : timeout_(std::isnan(timeoutSeconds) ? defaultTimeout
                                            : timeoutSeconds < 0 ? 0
                                            : timeoutSeconds > maxTimeout ? maxTimeout
                                                                          : timeoutSeconds) {}

  double timeout() const { return timeout_; }
  const std::optional<Pending>& open() const { return open_; }

  // busy, changing nothing, when a confirmation is pending or the owner is busy with another prompt;
  // otherwise the gate opens for `id` until now + timeout.
  Request request(const Id& id, TimePoint now, bool otherPromptOpen) {
    if (open_ || otherPromptOpen) return Request::busy;
    open_ = Pending{id, now + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(timeout_))};
    return Request::prompt;
  }

  // Nothing, changing nothing, for a stale answer (nothing pending, or another id). Otherwise the
  // gate closes: timedOut at or after the deadline, else allowed or denied.
  std::optional<Outcome> answer(const Id& id, bool allow, TimePoint now) {
    if (!open_ || !(open_->id == id)) return std::nullopt;
    const bool late = now >= open_->deadline;
    open_.reset();
    if (late) return Outcome::timedOut;
    return allow ? Outcome::allowed : Outcome::denied;
  }

  // The pending confirmation with timedOut once its deadline has come; it is then closed.
  std::optional<Expired> expire(TimePoint now) {
    if (!open_ || now < open_->deadline) return std::nullopt;
    Expired expired{std::move(open_->id), Outcome::timedOut};
    open_.reset();
    return expired;
  }

  // True, closing the gate, when the pending confirmation is the one of this connection.
  bool connectionEnded(const Id& id) {
    if (!open_ || !(open_->id == id)) return false;
    open_.reset();
    return true;
  }

 private:
  double timeout_;
  std::optional<Pending> open_;
};

}  // namespace qs

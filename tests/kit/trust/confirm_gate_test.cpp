/*
 * Drives ConfirmGate, which holds at most one pending prompt together with its deadline. A request
 * opens the prompt, and an answer, an expiry or the end of its connection closes it and frees the
 * gate. The tests pass the time in with each call, mostly as offsets from a fixed t0, so deadlines
 * can be checked to the nanosecond without waiting.
 */
#include "kit/trust/confirm_gate.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <type_traits>

#include "tests/support/as_if_suspended.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using Gate = ConfirmGate<std::string>;
using TimePoint = Gate::TimePoint;
using Outcome = Gate::Outcome;
using Request = Gate::Request;

const TimePoint t0 = TimePoint(std::chrono::microseconds(1'000'000'000'000));

// Neither a wall-clock nor a monotonic reading (which stands still while the computer sleeps) can
// be handed to the gate.
static_assert(!std::is_invocable_v<decltype(&Gate::expire), Gate&, std::chrono::system_clock::time_point>);
// These checks fail the build, not a test run, if a parameter type ever starts to accept another
// clock.
static_assert(!std::is_invocable_v<decltype(&Gate::expire), Gate&, std::chrono::steady_clock::time_point>);
static_assert(!std::is_invocable_v<decltype(&Gate::request), Gate&, const std::string&,
                                   std::chrono::steady_clock::time_point, bool>);
static_assert(!std::is_invocable_v<decltype(&Gate::answer), Gate&, const std::string&, bool,
                                   std::chrono::steady_clock::time_point>);

TEST(ConfirmGate, OneConfirmationAtATime) {
  Gate gate;
  EXPECT_EQ(gate.timeout(), 60);
  EXPECT_EQ(gate.request("a", t0, false), Request::prompt);
  EXPECT_EQ(gate.open(), (Gate::Pending{"a", t0 + 60s}));
  EXPECT_EQ(gate.request("b", t0 + 10s, false), Request::busy);
  // Repeating the pending id is busy too and does not extend the deadline, so a peer can't keep a
  // prompt alive by asking again.
  EXPECT_EQ(gate.request("a", t0 + 10s, false), Request::busy);
  EXPECT_EQ(gate.open(), (Gate::Pending{"a", t0 + 60s})) << "the first deadline stays";

  Gate other;
  // The last argument reports a prompt outside the gate. It turns the request away although
  // nothing is pending here, and leaves no entry behind.
  EXPECT_EQ(other.request("a", t0, true), Request::busy) << "the owner is busy with another prompt";
  EXPECT_FALSE(other.open());
}

// The deadline itself is already too late: with 60 seconds, an answer at 60s - 1ns counts and one
// at 60s is timedOut. Lateness also outranks the choice, so a late denial is not reported as
// denied. An answer for another id returns nothing and leaves the prompt open.
TEST(ConfirmGate, AnswersAroundTheDeadline) {
  struct Case {
    const char* name;
    const char* id;
    bool allow;
    std::chrono::nanoseconds after;
    std::optional<Outcome> outcome;
    bool stillOpen;
  } cases[] = {
      {"allow in time", "a", true, 59s, Outcome::allowed, false},
      {"deny in time", "a", false, 1s, Outcome::denied, false},
      {"allow just before the deadline", "a", true, 60s - 1ns, Outcome::allowed, false},
      {"allow at exactly the deadline", "a", true, 60s, Outcome::timedOut, false},
      {"deny after the deadline", "a", false, 61s, Outcome::timedOut, false},
      {"another id", "b", true, 1s, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    ASSERT_EQ(gate.request("a", t0, false), Request::prompt);
    EXPECT_EQ(gate.answer(c.id, c.allow, t0 + c.after), c.outcome);
    EXPECT_EQ(gate.open().has_value(), c.stillOpen);
  }
  Gate empty;
  EXPECT_EQ(empty.answer("a", true, t0), std::nullopt) << "nothing pending";
}

TEST(ConfirmGate, ExpiryAndTheEndOfTheConnection) {
  Gate gate(30);
  EXPECT_EQ(gate.expire(t0), std::nullopt);
  ASSERT_EQ(gate.request("a", t0, false), Request::prompt);
  EXPECT_EQ(gate.expire(t0 + 30s - 1ns), std::nullopt);
  EXPECT_TRUE(gate.open());
  EXPECT_EQ(gate.expire(t0 + 30s), (Gate::Expired{"a", Outcome::timedOut}));
  EXPECT_FALSE(gate.open());
  // The time given lies before the old deadline, but the expiry has already removed the prompt, so
  // there is nothing left to answer.
  EXPECT_EQ(gate.answer("a", true, t0 + 1s), std::nullopt) << "an answer after the expiry is stale";

  ASSERT_EQ(gate.request("b", t0 + 40s, false), Request::prompt);
  // The end of a connection closes the prompt only if the id is the pending one, and the result
  // tells whether it did.
  EXPECT_FALSE(gate.connectionEnded("a"));
  EXPECT_TRUE(gate.open());
  EXPECT_TRUE(gate.connectionEnded("b"));
  EXPECT_FALSE(gate.open());
  EXPECT_FALSE(gate.connectionEnded("b"));
  EXPECT_EQ(gate.request("c", t0 + 41s, false), Request::prompt) << "the gate is free again";
}

TEST(ConfirmGate, APromptLeftOpenWhileTheComputerSleptHasTimedOut) {
  Gate gate;
  ASSERT_EQ(gate.request("a", BootClock::now(), false), Request::prompt);
  EXPECT_EQ(gate.expire(BootClock::now()), std::nullopt);
  // The clock is read inside the callback, so the answer carries the time after the simulated two
  // hours. A reading taken before the call would still fall within the 60 seconds.
  EXPECT_TRUE(testing::asIfSuspended(2h, [&] {
    return gate.answer("a", true, BootClock::now()) == Outcome::timedOut;
  }));
}

TEST(ConfirmGate, TimeoutsOutsideTheRangeAreTakenIn) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Negative values become 0, not-a-number becomes the default 60, and huge or infinite values
  // stop at maxTimeout. Without that cap, 1e300 seconds would not fit the clock's integer duration
  // when the deadline is computed.
  const std::pair<double, double> cases[] = {{0.25, 0.25}, {-1, 0}, {nan, 60}, {inf, Gate::maxTimeout},
                                             {1e300, Gate::maxTimeout}};
  for (const auto& [given, taken] : cases) {
    Gate gate(given);
    EXPECT_EQ(gate.timeout(), taken) << given;
    ASSERT_EQ(gate.request("a", t0, false), Request::prompt);
    EXPECT_EQ(gate.open()->deadline,
              t0 + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(taken)));
  }
}

}  // namespace
}  // namespace qs

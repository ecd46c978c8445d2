// The privacy screen as the session carries it out over a real loopback connection, in virtual time:
// the cover and its order (opaque only after the capture leaves the curtain out), what the device is
// told, the access records, the lock before the cover comes down and its confirmation, the local
// off-shortcut, refusals, and the end of a session while a cover is still running.
#include <gtest/gtest.h>

#include "kit/trust/privacy_screen.h"
#include "tests/host/session/effects_harness.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::EffectsSession;
using test::messagesOf;
using M = ControlMessage;

constexpr DevicePermissions allRights{true, true, true, true, true};
constexpr DevicePermissions withoutPrivacy{true, true, true, true, false};
const std::vector<std::string> privacyCaps{"privacyScreen"};

M::PrivacyState state(bool allowed, bool on, std::string reason = {}) { return {allowed, on, std::move(reason)}; }

EffectsSession::Options privacyOptions(DevicePermissions rights = allRights,
                                       std::optional<std::vector<std::string>> caps = privacyCaps) {
  EffectsSession::Options options;
  options.rights = rights;
  options.caps = std::move(caps);
  return options;
}

// Turns the privacy screen on from the device and waits until the displays are covered.
void turnOn(EffectsSession& s) {
  s.send(M(M::PrivacyScreen{true}));
  ASSERT_TRUE(s.harness().pumpUntil([&] { return s.curtain().raised; }));
  s.settle();
}

TEST(PrivacyScreen, CoversOnlyAfterTheCaptureLeavesTheCurtainOutThenTellsTheDevice) {
  EffectsSession s(privacyOptions());
  EXPECT_EQ(messagesOf<M::PrivacyState>(s.capsAnswer()), std::vector{state(true, false)});
  s.doubles().exclusion->hold = true;

  s.send(M(M::PrivacyScreen{true}));
  ASSERT_TRUE(s.harness().pumpUntil([&] { return !s.doubles().exclusion->waiting.empty(); }));
  // Shown for this session, the key armed, but not opaque while the exclusion is open; the device is
  // told nothing yet.
  EXPECT_EQ(s.curtain().owner(), s.session().id());
  EXPECT_TRUE(s.curtain().keyArmed);
  EXPECT_FALSE(s.curtain().raised);
  EXPECT_TRUE(s.sync().empty());
  EXPECT_TRUE(s.records("privacy.on").empty());

  s.doubles().exclusion->release();
  s.settle();
  EXPECT_TRUE(s.curtain().raised);
  EXPECT_EQ(s.doubles().exclusion->calls, std::vector<bool>{true});
  EXPECT_EQ(messagesOf<M::PrivacyState>(s.sync()), std::vector{state(true, true)});
  const auto on = s.records("privacy.on");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].fields.at("session").text(), s.session().shortID());
  s.harness().main().runReady();
  EXPECT_EQ(s.harness().eventsOf<HostSession::Privacy>().size(), 1u);
}

TEST(PrivacyScreen, ACaptureThatCannotLeaveTheCurtainOutTakesItAwayAndSaysUnavailable) {
  EffectsSession s(privacyOptions());
  s.doubles().exclusion->answer = false;
  s.send(M(M::PrivacyScreen{true}));
  ASSERT_TRUE(s.harness().pumpUntil([&] { return !s.doubles().exclusion->calls.empty(); }));
  s.settle();
  EXPECT_FALSE(s.curtain().isOn());
  EXPECT_FALSE(s.curtain().raised);
  EXPECT_EQ(messagesOf<M::PrivacyState>(s.sync()), std::vector{state(true, false, "unavailable")});
  EXPECT_TRUE(s.records("privacy.on").empty());
}

TEST(PrivacyScreen, TurnedOffByTheDeviceComesDownAtOnceWithoutALock) {
  EffectsSession s(privacyOptions());
  turnOn(s);
  s.sync();

  s.send(M(M::PrivacyScreen{false}));
  EXPECT_EQ(messagesOf<M::PrivacyState>(s.sync()), std::vector{state(true, false)});
  s.settle();
  EXPECT_FALSE(s.curtain().isOn());
  EXPECT_EQ(s.screenLock().requests(), 0u);
  EXPECT_FALSE(s.session().lockedForPrivacy());
  const auto off = s.records("privacy.off");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].fields.at("reason").text(), "device");
  EXPECT_EQ(off[0].fields.at("locked").asBool(), false);
}

TEST(PrivacyScreen, ADeviceWithoutTheCapabilityIsToldNothingButTheComputerIsStillCoveredAndLocked) {
  EffectsSession s(privacyOptions(allRights, std::vector<std::string>{}));
  turnOn(s);
  EXPECT_TRUE(s.curtain().raised);
  s.onQueue([](HostSession& session) { session.rightsChanged(withoutPrivacy); });
  s.advance(HostSession::lockDelay);
  s.settle();
  EXPECT_FALSE(s.curtain().isOn());
  EXPECT_EQ(s.screenLock().requests(), 1u);
  EXPECT_TRUE(messagesOf<M::PrivacyState>(s.sync()).empty());
  EXPECT_EQ(s.records("privacy.off").size(), 1u);
}

// The right is withdrawn while the screen is on: the computer is locked; the record is written once
// the lock's outcome is known (its confirmation, or none by the 10 s bound), and the cover comes down
// 1.5 s after a confirmation, so the locker has had its time to show, else at the bound.
struct LockRow {
  const char* name;
  FakeScreenLock::Behaviour behaviour;
  std::optional<std::chrono::milliseconds> confirmAt;  // confirmLate: when the system confirms
  std::chrono::milliseconds decidedAt;
  std::chrono::milliseconds coverDownAt;
  bool locked;
};

void PrintTo(const LockRow& row, std::ostream* out) { *out << row.name; }

using B = FakeScreenLock::Behaviour;
const LockRow lockRows[] = {
    {"ConfirmedAtOnce", B::confirm, std::nullopt, 0ms, 1500ms, true},
    {"ConfirmedLate", B::confirmLate, 4000ms, 4000ms, 5500ms, true},
    {"Refused", B::refuse, std::nullopt, 10000ms, 10000ms, false},
    {"ConfirmedAfterTheBound", B::confirmLate, 12000ms, 10000ms, 10000ms, false},
};

class PrivacyLock : public ::testing::TestWithParam<LockRow> {};

TEST_P(PrivacyLock, TheCoverWaitsForTheLockThenTheRecordSaysWhetherItHeld) {
  const LockRow& row = GetParam();
  ScopedDiagnosticRecorder lines;
  EffectsSession s(privacyOptions());
  s.screenLock().setBehaviour(row.behaviour);
  turnOn(s);
  s.sync();

  s.onQueue([](HostSession& session) { session.rightsChanged(withoutPrivacy); });
  EXPECT_TRUE(lines.contains("locking the screen: the right to the privacy screen was taken away"));
  EXPECT_EQ(s.screenLock().requests(), 1u);
  // The device learns at once; the cover stays until the lock's outcome.
  EXPECT_EQ(messagesOf<M::PrivacyState>(s.sync()), std::vector{state(false, false, "not-allowed")});

  std::chrono::milliseconds at{0};
  auto moveTo = [&](std::chrono::milliseconds to) {
    s.advance(to - at);
    at = to;
    s.settle();
  };
  if (row.decidedAt > 0ms) {
    moveTo(row.decidedAt - 1ms);
    EXPECT_TRUE(s.records("privacy.off").empty()) << "recorded before the outcome was known";
  }
  moveTo(row.decidedAt);
  if (row.confirmAt == row.decidedAt) {
    s.screenLock().confirmWaiting();
    s.settle();
  }
  const auto off = s.records("privacy.off");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].fields.at("reason").text(), "right-removed");
  EXPECT_EQ(off[0].fields.at("locked").asBool(), row.locked);

  if (row.coverDownAt > row.decidedAt) {
    moveTo(row.coverDownAt - 1ms);
    EXPECT_TRUE(s.curtain().raised) << "the cover came down before its time";
    moveTo(row.coverDownAt);
  }
  EXPECT_FALSE(s.curtain().isOn());
  EXPECT_FALSE(s.curtain().keyArmed);
  // Asked for, whatever the answer: the server must not ask a second time.
  EXPECT_TRUE(s.session().lockedForPrivacy());
  EXPECT_EQ(lines.contains(", the computer was locked first"), row.locked);
  EXPECT_EQ(lines.contains("session " + s.session().shortID() + ": the computer could not be locked"), !row.locked);
  if (row.behaviour == B::refuse) {
    EXPECT_GT(s.screenLock().requests(), 1u) << "a refusal is asked again";
  }

  // A confirmation after the bound changes nothing that was decided.
  if (row.confirmAt && *row.confirmAt > row.decidedAt) {
    moveTo(*row.confirmAt);
    s.screenLock().confirmWaiting();
    s.settle();
    EXPECT_EQ(s.records("privacy.off").size(), 1u);
    EXPECT_FALSE(s.curtain().isOn());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PrivacyLock, ::testing::ValuesIn(lockRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(PrivacyScreen, TheLocalShortcutLocksUncoversAndKeepsTheDeviceFromTurningItOnAgain) {
  ScopedDiagnosticRecorder lines;
  EffectsSession s(privacyOptions());
  turnOn(s);
  s.sync();

  s.harness().main().post([&] { s.curtain().pressLocalKey(); });
  s.settle();
  EXPECT_TRUE(lines.contains("locking the screen: the privacy screen was ended at this computer"));
  EXPECT_EQ(messagesOf<M::PrivacyState>(s.sync()), std::vector{state(true, false, "ended-here")});
  s.advance(HostSession::lockDelay);
  s.settle();
  EXPECT_FALSE(s.curtain().isOn());
  const auto off = s.records("privacy.off");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].fields.at("reason").text(), "local-key");
  EXPECT_EQ(off[0].fields.at("locked").asBool(), true);

  s.send(M(M::PrivacyScreen{true}));
  EXPECT_EQ(messagesOf<M::PrivacyState>(s.sync()), std::vector{state(true, false, "ended-here")});
  s.settle();
  EXPECT_FALSE(s.curtain().isOn());
}

// The curtain stops keeping every screen dark while the device believes the computer covered: ended
// under a cause of its own and locked as at the computer's own end; the device hears "unavailable"
// and may ask again.
TEST(PrivacyScreen, ACurtainThatNoLongerKeepsTheScreensDarkEndsItAndLocks) {
  const struct {
    const char* name;
    void (FakePrivacyCurtain::*fail)();
    const char* lockReason;
    const char* cause;
    bool coversAgain;
  } cases[] = {
      {"a screen without a ramp", &FakePrivacyCurtain::connectUncoverableScreen,
       "a screen that cannot be darkened was connected", "uncoverable-screen", false},
      {"a ramp that did not stay dark", &FakePrivacyCurtain::failDarkening, "the screens could not be darkened",
       "not-darkened", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDiagnosticRecorder lines;
    EffectsSession s(privacyOptions());
    turnOn(s);
    s.sync();

    s.harness().main().post([&] { (s.curtain().*c.fail)(); });
    s.settle();
    EXPECT_TRUE(lines.contains(std::string("locking the screen: ") + c.lockReason));
    EXPECT_EQ(s.screenLock().requests(), 1u);
    EXPECT_EQ(messagesOf<M::PrivacyState>(s.sync()), std::vector{state(true, false, "unavailable")});
    EXPECT_TRUE(s.curtain().raised) << "the cover stays until the lock has had its time";
    s.advance(HostSession::lockDelay);
    s.settle();
    EXPECT_FALSE(s.curtain().isOn());
    EXPECT_TRUE(s.session().lockedForPrivacy());
    const auto off = s.records("privacy.off");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].fields.at("reason").text(), c.cause);
    EXPECT_EQ(off[0].fields.at("locked").asBool(), true);

    s.send(M(M::PrivacyScreen{true}));
    EXPECT_EQ(messagesOf<M::PrivacyState>(s.exchange()),
              std::vector{c.coversAgain ? state(true, true) : state(true, false, "unavailable")});
    EXPECT_EQ(s.curtain().raised, c.coversAgain);
  }
}

// The cover itself cannot darken the screens: the device is told so, never "on", and the computer
// is locked all the same; the capture shows everything again and nothing is recorded as on.
TEST(PrivacyScreen, ACoverThatCannotDarkenLocksAndSaysUnavailable) {
  ScopedDiagnosticRecorder lines;
  EffectsSession s(privacyOptions());
  s.curtain().darkenable = false;
  s.send(M(M::PrivacyScreen{true}));
  EXPECT_EQ(messagesOf<M::PrivacyState>(s.exchange()), std::vector{state(true, false, "unavailable")});
  EXPECT_TRUE(lines.contains("locking the screen: the screens could not be darkened"));
  EXPECT_EQ(s.screenLock().requests(), 1u);
  EXPECT_FALSE(s.curtain().isOn());
  EXPECT_FALSE(s.curtain().keyArmed);
  EXPECT_EQ(s.doubles().exclusion->calls, (std::vector<bool>{true, false}));
  EXPECT_TRUE(s.records("privacy.on").empty());
  EXPECT_TRUE(s.records("privacy.off").empty());
  s.harness().main().runReady();
  EXPECT_TRUE(s.harness().eventsOf<HostSession::Privacy>().empty());

  s.curtain().darkenable = true;
  s.send(M(M::PrivacyScreen{true}));
  EXPECT_EQ(messagesOf<M::PrivacyState>(s.exchange()), std::vector{state(true, true)});
}

TEST(PrivacyScreen, NewScreensAreLeftOutOfTheCaptureAsWell) {
  EffectsSession s(privacyOptions());
  turnOn(s);
  s.harness().main().post([&] { s.curtain().changeScreens(); });
  s.settle();
  EXPECT_EQ(s.doubles().exclusion->calls, (std::vector<bool>{true, true}));
}

TEST(PrivacyScreen, RefusalsWithoutTheRightAreReportedOncePerTenSeconds) {
  EffectsSession s(privacyOptions(withoutPrivacy));
  EXPECT_EQ(messagesOf<M::PrivacyState>(s.capsAnswer()), std::vector{state(false, false, "not-allowed")});
  const M::Error refusal{"Not allowed on this computer: privacy screen."};

  s.send(M(M::PrivacyScreen{true}));
  auto first = s.sync();
  EXPECT_EQ(messagesOf<M::Error>(first), std::vector{refusal});
  EXPECT_EQ(messagesOf<M::PrivacyState>(first), std::vector{state(false, false, "not-allowed")});

  s.advance(10s);
  s.send(M(M::PrivacyScreen{true}));
  auto second = s.sync();
  EXPECT_TRUE(messagesOf<M::Error>(second).empty());
  EXPECT_EQ(messagesOf<M::PrivacyState>(second), std::vector{state(false, false, "not-allowed")});

  s.advance(1ms);
  s.send(M(M::PrivacyScreen{true}));
  EXPECT_EQ(messagesOf<M::Error>(s.sync()), std::vector{refusal});
  EXPECT_EQ(s.records("action.refused").size(), 2u);
  s.settle();
  EXPECT_FALSE(s.curtain().isOn());
}

// The session ends while the cover is still being put up: its late success must not leave the
// displays dark with nobody to take them back, nor the computer unlocked.
TEST(PrivacyScreen, AnEndDuringACoverStillLocksAndTakesTheCoverAway) {
  ScopedDiagnosticRecorder lines;
  EffectsSession s(privacyOptions());
  s.doubles().exclusion->hold = true;
  s.send(M(M::PrivacyScreen{true}));
  ASSERT_TRUE(s.harness().pumpUntil([&] { return !s.doubles().exclusion->waiting.empty(); }));

  s.session().end(std::nullopt, std::nullopt, SessionEndCause::device);
  s.settle();
  ASSERT_TRUE(s.session().ended());
  EXPECT_EQ(s.screenLock().requests(), 0u);

  s.doubles().exclusion->release();
  s.settle();
  EXPECT_EQ(s.screenLock().requests(), 1u);
  EXPECT_TRUE(lines.contains("locking the screen: a session that used the privacy screen ended"));
  s.advance(HostSession::lockDelay);
  s.settle();
  EXPECT_FALSE(s.curtain().isOn());
  EXPECT_FALSE(s.curtain().raised);
  EXPECT_FALSE(s.curtain().keyArmed);
  EXPECT_TRUE(s.session().lockedForPrivacy());
}

TEST(PrivacyScreen, AnEndWhileOnLocksAndRecordsTheEnd) {
  EffectsSession s(privacyOptions());
  turnOn(s);
  s.session().end(std::nullopt, std::nullopt, SessionEndCause::device);
  s.settle();
  EXPECT_EQ(s.screenLock().requests(), 1u);
  EXPECT_TRUE(s.curtain().raised);
  s.advance(HostSession::lockDelay);
  s.settle();
  EXPECT_FALSE(s.curtain().isOn());
  const auto off = s.records("privacy.off");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].fields.at("reason").text(), "session-end");
  EXPECT_EQ(off[0].fields.at("locked").asBool(), true);
}

}  // namespace
}  // namespace qs

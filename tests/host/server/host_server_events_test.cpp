// Session events over recording sessions: lines, the active device and its takeover, published
// state, pictures, and the screen lock after the active session ended.

#include <gtest/gtest.h>

#include "kit/store/security_settings.h"
#include "host/server/host_server.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/recording_diagnostic_sink.h"

namespace qs::test {
namespace {

using Authenticated = HostSession::Authenticated;
using Ended = HostSession::Ended;
using PictureFailed = ClipImageChannel::Event::Failed;

// The log text that goes with a lock request; LockRuleTable expects it exactly in the rows where
// the session is asked to lock.
constexpr std::string_view lockLine = "locking the screen: the session ended";

// Each test gets its own harness, with the server already made before the test body runs. A test
// plays the sessions' part: it raises an event on a recording session, lets the harness settle so
// the server has handled it, then reads the server's published state, the log, or what the server
// asked of the session.
class Events : public ::testing::Test {
 protected:
  Events() { harness.make(); }

  // Accepts an idle connection and returns the session made for it, which is the newest one in
  // made(). It isn't authenticated yet, so the server doesn't treat it as the active device until
  // the test raises Authenticated.
  std::shared_ptr<RecordingSession> connect() {
    harness.server().accept(harness.idleConnection(), 47801);
    harness.settle();
    return harness.made().back();
  }
  // Settles after the event, so expectations may follow at once. Tests that call raise on the
  // session itself have to settle on their own.
  void raise(const std::shared_ptr<RecordingSession>& session, const ServerSession::Event& event) {
    session->raise(event);
    harness.settle();
  }
  // Builds the expected log line from the first eight characters of the session id, so a rest of
  // ": ended(nil) cause=host-quit" gives "session", a space, those eight characters and then the
  // rest.
  std::string line(const std::shared_ptr<RecordingSession>& session, std::string_view rest) {
    std::string out = "session " + session->id().substr(0, 8);
    out += rest;
    return out;
  }
  HostServer& server() { return harness.server(); }

  ServerHarness harness;
};

TEST_F(Events, AuthenticationMakesTheSessionTheActiveOne) {
  ScopedDiagnosticRecorder log;
  auto session = connect();
  // Added after the server was made, so the count of one further down shows that authentication
  // reads the store again.
  ASSERT_TRUE(PairedPeers(harness.defaults()).add(Bytes(32, 1), "Phone"));
  // Puts an error in place first; otherwise the empty lastError after authentication would prove
  // nothing.
  raise(session, HostSession::Refused{"An older device"});
  ASSERT_EQ(server().lastError(), "An older device");

  raise(session, Authenticated{"Phone", "AQEB", CipherSuite::pq1});
  EXPECT_EQ(server().activeSessionID(), session->id());
  EXPECT_EQ(server().status(), "Connected to Phone");
  EXPECT_EQ(server().clientName(), "Phone");
  EXPECT_EQ(server().connectedKey(), "AQEB");
  EXPECT_EQ(server().encryption(), "Hardened: X25519 + ML-KEM-1024, AES-256-GCM");
  EXPECT_TRUE(server().encryptionIsHardened());
  EXPECT_EQ(server().lastError(), std::nullopt);
  EXPECT_TRUE(server().unauthenticated().empty());
  EXPECT_EQ(server().pairedDevices().size(), 1u);  // re-read from the store
  EXPECT_TRUE(log.contains(line(session, ": authenticated Phone — Hardened: X25519 + ML-KEM-1024, AES-256-GCM")));
  EXPECT_TRUE(log.contains(line(session, ": An older device")));

  // A second device authenticates while the hardened one is active, so the published text and flag
  // have to switch to the newcomer's suite.
  auto classic = connect();
  raise(classic, Authenticated{"Pad", "AgIC", CipherSuite::classic});
  EXPECT_EQ(server().encryption(), "Standard: X25519, ChaCha20-Poly1305");
  EXPECT_FALSE(server().encryptionIsHardened());
}

// The takeover has two steps: the second authentication makes the server end the first session,
// and later the first session reports its own end. That late report must not disturb what is
// published for the second device.
TEST_F(Events, TakeoverEndsTheFirstDeviceAndItsLateEndLeavesTheSecond) {
  // Locking is switched on so that the zero lock requests at the end don't merely come from the
  // setting being off.
  SecuritySettings(harness.defaults()).setLockOnEnd(true);
  auto first = connect();
  auto second = connect();
  raise(first, Authenticated{"First", "AQ==", CipherSuite::classic});
  // Turned on by the first device, so the later false shows that the takeover resets it.
  raise(first, HostSession::Privacy{true});
  raise(second, Authenticated{"Second", "Ag==", CipherSuite::pq1});

  // The server ended the first session once, on its own. The recording session only notes the
  // request, which is why the test raises Ended by hand below.
  ASSERT_EQ(first->ends().size(), 1u);
  EXPECT_EQ(first->ends()[0].message, "Replaced by a new connection");
  EXPECT_EQ(first->ends()[0].detail, "Another device took over this computer.");
  EXPECT_EQ(first->ends()[0].cause, SessionEndCause::takenOver);
  EXPECT_FALSE(server().privacyScreenOn());
  EXPECT_TRUE(second->ends().empty());

  // Neither flag is set: the end doesn't count as one to lock for, and the privacy screen has not
  // locked.
  first->setEndFlags(false, false);
  raise(first, Ended{"Replaced by a new connection", SessionEndCause::takenOver});
  EXPECT_EQ(server().activeSessionID(), second->id());
  EXPECT_EQ(server().status(), "Connected to Second");
  EXPECT_EQ(server().clientName(), "Second");
  EXPECT_EQ(server().connectedKey(), "Ag==");
  EXPECT_TRUE(server().encryptionIsHardened());
  // The first session's end message stays off the panel, because the session was no longer the
  // active one when it ended.
  EXPECT_EQ(server().lastError(), std::nullopt);
  EXPECT_EQ(first->lockRequests(), 0);
  // The late end still has an effect: it removes the first session and leaves the second.
  EXPECT_EQ(server().sessionCount(), 1u);
}

// One row of the lock rule: what the session went through, what the store says, and whether a lock
// is expected.
struct LockCase {
  const char* name;
  bool authenticated;
  // Goes to setEndFlags together with lockedForPrivacy, in this order; both are bools, so swapping
  // them would compile.
  bool endedForLocking;
  bool lockedForPrivacy;
  bool storedLockOnEnd;
  SessionEndCause cause;
  std::optional<std::string> message;
  bool locks;
};

// In these rows a lock needs endedForLocking set, the stored setting on and lockedForPrivacy
// clear. The first row meets all three and locks once; the second differs only in the stored
// setting and doesn't lock, and the last has the privacy flag set and doesn't either.
TEST_F(Events, LockRuleTable) {
  const LockCase cases[] = {
      {"idle limit, lock-on-end on", true, true, false, true, SessionEndCause::idleTimeout, "Idle", true},
      {"idle limit, lock-on-end off", true, true, false, false, SessionEndCause::idleTimeout, "Idle", false},
      {"device stopped without a parting text", true, true, false, true, SessionEndCause::device, std::nullopt, true},
      {"parting text to the device", true, false, false, true, SessionEndCause::deviceForgotten, "Device removed", false},
      {"never authenticated, the only session", false, false, false, true, SessionEndCause::error, "Handshake timed out",
       false},
      {"the privacy screen locked already", true, true, true, true, SessionEndCause::device, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each row, so stored settings, lock counts and sessions don't carry over;
    // made(0) is then the row's only session.
    ServerHarness fresh;
    auto& server = fresh.make();
    ScopedDiagnosticRecorder log;
    // The stored setting decides; the published mirror is not reloaded and still reads off.
    ASSERT_TRUE(SecuritySettings(fresh.defaults()).setLockOnEnd(c.storedLockOnEnd));
    ASSERT_FALSE(server.lockOnEnd());
    // Taken before the device connects, as the status has to return to this text after an
    // authenticated session ends.
    const std::string statusBefore = server.status();
    server.accept(fresh.idleConnection(), 47801);
    fresh.settle();
    auto session = fresh.made(0);
    if (c.authenticated) session->raise(Authenticated{"Phone", "AQ==", CipherSuite::classic});
    // Stream line and stats are filled in first, so that finding them empty after the end shows
    // they were cleared.
    session->raise(HostSession::Streaming{StreamInfo{1920, 1080, 960, 540, 60}});
    session->raise(HostSession::Stats{"12 Mbit/s"});
    fresh.settle();
    // Set before Ended is raised, so the flags are in place when the server handles the end.
    session->setEndFlags(c.endedForLocking, c.lockedForPrivacy);
    session->raise(Ended{c.message, c.cause});
    fresh.settle();

    // The request and the log line are checked together: one without the other fails the row.
    EXPECT_EQ(session->lockRequests(), c.locks ? 1 : 0);
    EXPECT_EQ(log.contains(lockLine), c.locks);
    EXPECT_EQ(server.sessionCount(), 0u);
    // The end of the active session clears everything published about it except its message. In
    // the row without a message, lastError is expected to be empty too.
    if (c.authenticated) {
      EXPECT_EQ(server.status(), statusBefore);
      EXPECT_EQ(server.clientName(), std::nullopt);
      EXPECT_EQ(server.streamSummary(), std::nullopt);
      EXPECT_EQ(server.stats(), std::nullopt);
      EXPECT_EQ(server.connectedKey(), std::nullopt);
      EXPECT_EQ(server.encryption(), std::nullopt);
      EXPECT_EQ(server.lastError(), c.message);
      EXPECT_EQ(server.activeSessionID(), std::nullopt);
    } else {
      // Not the active one: only its stream line stays, and its end message is not shown.
      EXPECT_EQ(server.streamSummary(), "1920×1080 @ 60 Hz · HEVC · main display");
      EXPECT_EQ(server.lastError(), std::nullopt);
    }
  }
}

// While a device is connected its line stands; once its session ends the status says what the
// announcement says by then.
TEST(SessionEndStatus, FollowsTheAnnouncementMeanwhile) {
  using State = ServiceAdvertiser::State;
  // The fields are whether the service is registered, its name, and the problem text that ends up
  // after "Could not advertise: ".
  const State registered{true, "Test Computer", {}};
  struct Case {
    const char* name;
    State before;
    // Absent means the advertiser reports nothing more while the device is connected.
    std::optional<State> whileConnected;
    std::string after;
  };
  // In the second row the service is registered, then withdrawn while the phone is connected. The
  // status stays "Connected to Phone" until the session ends, and only then shows the daemon's
  // problem, not the ready text from before.
  const Case cases[] = {
      {"still registered", registered, std::nullopt, std::string(HostServer::readyText)},
      {"withdrawn meanwhile", registered, State{false, {}, "Daemon connection failed"},
       "Could not advertise: Daemon connection failed"},
      {"registered meanwhile", State{false, {}, "Daemon not running"}, registered, std::string(HostServer::readyText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness harness;
    auto& server = harness.make();
    server.start();
    harness.settle();
    // Reported and settled before the device connects, so this is the state an outdated status
    // would fall back to.
    harness.advertiser().report(c.before);
    harness.settle();
    server.accept(harness.idleConnection(), 47801);
    harness.settle();
    auto session = harness.made().back();
    session->raise(Authenticated{"Phone", "AQ==", CipherSuite::classic});
    harness.settle();
    if (c.whileConnected) harness.advertiser().report(*c.whileConnected);
    harness.settle();
    // Checked after the second report: a change in the announcement must not replace the connected
    // line.
    EXPECT_EQ(server.status(), "Connected to Phone");
    session->raise(Ended{std::nullopt, SessionEndCause::device});
    harness.settle();
    EXPECT_EQ(server.status(), c.after);
  }
}

// Stats and the privacy state are taken from the active session alone, while a stream line is
// published whichever session sends it.
TEST_F(Events, StatsAndPrivacyOnlyFromTheActiveSessionStreamingFromAny) {
  auto active = connect();
  auto other = connect();
  raise(active, Authenticated{"Phone", "AQ==", CipherSuite::classic});
  raise(active, HostSession::Stats{"active stats"});
  // Sent after the active session's stats, so a server that took them from any session would show
  // this text instead.
  raise(other, HostSession::Stats{"other stats"});
  EXPECT_EQ(server().stats(), "active stats");
  // Tried from the other session first, while the state is still off; once the active one had
  // turned it on, a wrongly accepted event would go unnoticed.
  raise(other, HostSession::Privacy{true});
  EXPECT_FALSE(server().privacyScreenOn());
  raise(active, HostSession::Privacy{true});
  EXPECT_TRUE(server().privacyScreenOn());

  raise(other, HostSession::Streaming{StreamInfo{2560, 1600, 1280, 800, 120, VideoCodec::h264,
                                                 DisplayMode::extendedVirtual, 48000, 2}});
  // The summary takes the pixel size, 2560×1600, not the point size of 1280×800.
  EXPECT_EQ(server().streamSummary(), "2560×1600 @ 120 Hz · H264 · extended virtual display");
}

// The same event yields two texts: a short summary for the panel and a log line that spells out
// each field.
TEST_F(Events, StreamingLineAndSummaryTexts) {
  struct Case {
    StreamInfo info;
    const char* summary;
    const char* dump;
  };
  // The values also pin the number format: 393.5 and 852.25 keep their fractions, 1e21 is written
  // as 1e+21, and 12000 gets no thousands separator.
  const Case cases[] = {
      {{1920, 1080, 960, 540, 60, VideoCodec::hevc, DisplayMode::mirrorMain, 48000, 2},
       "1920×1080 @ 60 Hz · HEVC · main display",
       "streaming(pixelWidth: 1920, pixelHeight: 1080, pointWidth: 960, pointHeight: 540, fps: 60, codec: hevc, "
       "displayMode: mirrorMain, audioSampleRate: 48000, audioChannels: 2)"},
      {{1179, 2556, 393.5, 852.25, 30, VideoCodec::h264, DisplayMode::matchedVirtual, 0, 0},
       "1179×2556 @ 30 Hz · H264 · matched virtual display",
       "streaming(pixelWidth: 1179, pixelHeight: 2556, pointWidth: 393.5, pointHeight: 852.25, fps: 30, codec: h264, "
       "displayMode: matchedVirtual, audioSampleRate: 0, audioChannels: 0)"},
      {{12000, 10, 0.1, 1e21, 240, VideoCodec::hevc, DisplayMode::extendedVirtual, 44100, 1},
       "12000×10 @ 240 Hz · HEVC · extended virtual display",
       "streaming(pixelWidth: 12000, pixelHeight: 10, pointWidth: 0.1, pointHeight: 1e+21, fps: 240, codec: hevc, "
       "displayMode: extendedVirtual, audioSampleRate: 44100, audioChannels: 1)"},
  };
  auto session = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    // Created after connect and anew for each row, so the streaming line has to be the only one
    // recorded.
    ScopedDiagnosticRecorder log;
    raise(session, HostSession::Streaming{c.info});
    EXPECT_EQ(server().streamSummary(), c.summary);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], line(session, std::string(": ") + c.dump));
  }
}

TEST_F(Events, EndLinesCarryTheCauseLabelAndTheMessage) {
  struct Case {
    SessionEndCause cause;
    std::optional<std::string> message;
    const char* rest;
  };
  // An absent message is written as nil. The label isn't always the name of the cause:
  // pairingTimeout is logged as "error".
  const Case cases[] = {
      {SessionEndCause::pairingTimeout, "Pairing timed out", ": ended(Pairing timed out) cause=error"},
      {SessionEndCause::connectionLost, std::nullopt, ": ended(nil) cause=connection-lost"},
      {SessionEndCause::hostQuit, std::nullopt, ": ended(nil) cause=host-quit"},
      {SessionEndCause::disconnectedHere, "Disconnected", ": ended(Disconnected) cause=disconnected-here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    ScopedDiagnosticRecorder log;
    // Each row needs a new session, since the previous one has ended. None is authenticated, so
    // the end line doesn't depend on being the active device.
    auto session = connect();
    raise(session, Ended{c.message, c.cause});
    EXPECT_TRUE(log.contains(line(session, c.rest)));
  }
}

// Only failures of outgoing pictures reach the problem line, and not even all of those: a replaced
// picture is passed over in silence.
TEST_F(Events, OutgoingPictureFailuresTable) {
  struct Case {
    const char* name;
    ClipImageChannel::Event event;
    // Picks the sender. The other session never authenticates, so its message says "the device"
    // where the active one's says "Phone".
    bool fromActive;
    std::optional<std::string> lastError;  // absent: unchanged
  };
  const std::string prefix = "The picture on the clipboard was not sent to ";
  // The first value in PictureFailed is true for an outgoing picture. With tooLarge, true gives
  // the size message, while false leaves the line as it was.
  const Case cases[] = {
      {"too large, active", {PictureFailed{true, ClipImage::Reason::tooLarge}}, true,
       prefix + "Phone: it is too large (at most 16 MB as PNG and 40 megapixels)."},
      {"not allowed, other session", {PictureFailed{true, ClipImage::Reason::notAllowed}}, false,
       prefix + "the device: the device may not use the clipboard."},
      {"not an image", {PictureFailed{true, ClipImage::Reason::notAnImage}}, true,
       prefix + "Phone: it could not be read as a picture."},
      {"timeout", {PictureFailed{true, ClipImage::Reason::timeout}}, true,
       prefix + "Phone: the device did not answer in time."},
      {"watch only", {PictureFailed{true, ClipImage::Reason::watchOnly}}, true,
       prefix + "Phone: the device is set to “watch only”."},
      {"failed", {PictureFailed{true, ClipImage::Reason::failed}}, true, prefix + "Phone: the transfer failed."},
      {"replaced", {PictureFailed{true, ClipImage::Reason::replaced}}, true, std::nullopt},
      {"incoming failure", {PictureFailed{false, ClipImage::Reason::tooLarge}}, true, std::nullopt},
      {"sent", {ClipImageChannel::Event::Sent{3}}, true, std::nullopt},
      {"refused without the right", {ClipImageChannel::Event::RefusedWithoutRight{}}, true, std::nullopt},
  };
  auto active = connect();
  auto other = connect();
  raise(active, Authenticated{"Phone", "AQ==", CipherSuite::classic});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the problem line to a known text before each row, so "unchanged" can be told apart
    // from a message left by the row before.
    raise(active, HostSession::Refused{"before"});
    raise(c.fromActive ? active : other, c.event);
    EXPECT_EQ(server().lastError(), c.lastError.value_or("before"));
  }
}

// Mouse and keyboard follow input posting alone; desktop accessibility is asked for (never switched)
// at most once per run, while it is off, whatever input posting says.
TEST_F(Events, TheRowsFollowInputPostingAndAccessibilityIsAskedForOncePerRun) {
  // The two permissions are the input; requests is the total expected after two devices have
  // authenticated.
  struct Case {
    const char* name;
    bool posting;
    bool accessible;
    int requests;
  };
  const Case cases[] = {
      {"neither", false, false, 1},
      {"input posting alone", true, false, 1},
      {"accessibility alone", false, true, 0},
      {"both", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness fresh;
    // Set before make(), because the expectations right after it already read both values from the
    // new server.
    fresh.permissions().accessible = c.accessible;
    fresh.permissions().posting = c.posting;
    auto& server = fresh.make();
    // accessibilityGranted follows input posting despite its name: with posting alone it is true
    // while desktopAccessibility is false.
    EXPECT_EQ(server.accessibilityGranted(), c.posting);
    EXPECT_EQ(server.desktopAccessibility(), c.accessible);
    ScopedDiagnosticRecorder log;
    // The second device shows the once-per-run limit: where accessibility is off, the count stays
    // at 1 rather than reaching 2.
    for (int i = 0; i < 2; ++i) {
      server.accept(fresh.idleConnection(), 47801);
      fresh.settle();
      fresh.made().back()->raise(Authenticated{"Phone", "AQ==", CipherSuite::classic});
      fresh.settle();
    }
    EXPECT_EQ(fresh.accessibilityRequests(), c.requests);
    EXPECT_EQ(log.contains("accessibility permission missing: asking the user"), c.requests > 0);
    // Read again after the devices came, to show that asking changed neither value.
    EXPECT_EQ(server.accessibilityGranted(), c.posting);
    EXPECT_EQ(server.desktopAccessibility(), c.accessible);
  }
}

// A lock that failed is said apart from the problem line, which a new device clears, and stays
// until a lock succeeds.
TEST_F(Events, ALockThatFailedStandsUntilALockSucceeds) {
  // The answer is handed to the server directly, with no session involved. The reason is placed
  // after a fixed opening and gets a full stop.
  server().screenLockAnswered(ScreenLock::Outcome::failed("nothing here could lock it"));
  EXPECT_EQ(server().lockProblem(), "The screen could not be locked: nothing here could lock it.");
  auto session = connect();
  raise(session, Authenticated{"Phone", "AQ==", CipherSuite::classic});
  raise(session, Ended{std::nullopt, SessionEndCause::device});
  // A device has come and gone without leaving an error, yet the lock problem still stands.
  EXPECT_EQ(server().lastError(), std::nullopt);
  EXPECT_EQ(server().lockProblem(), "The screen could not be locked: nothing here could lock it.");
  // A further failure replaces the reason instead of being added to it.
  server().screenLockAnswered(ScreenLock::Outcome::failed("the system did not confirm the lock in time"));
  EXPECT_EQ(server().lockProblem(), "The screen could not be locked: the system did not confirm the lock in time.");
  server().screenLockAnswered(ScreenLock::Outcome::locked());
  EXPECT_EQ(server().lockProblem(), std::nullopt);
}

// The session outlives the server because the test holds a shared pointer to it. An event raised
// after the server is gone must be dropped when the harness settles.
TEST_F(Events, EventsOfAGoneServerAreDropped) {
  auto session = connect();
  harness.serverPointer().reset();
  session->raise(Authenticated{"Phone", "AQ==", CipherSuite::classic});
  EXPECT_NO_FATAL_FAILURE(harness.settle());
}

}  // namespace
}  // namespace qs::test

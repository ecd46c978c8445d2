// The end of a session over real loopback connections: every cause, before and after the
// authenticated start, with and without a parting text, under both suites; the end asked for from
// several threads at once on the real executors; keys that run out; a seal that fails; faults in
// the writes of a fresh pairing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "kit/accesslog/access_log_verifier.h"
#include "kit/base/asio_executor.h"
#include "kit/base/diagnostic_log.h"
#include "kit/channel/session_ciphers.h"
#include "kit/store/security_settings.h"
#include "kit/trust/idle_timer.h"
#include "kit/wire/wire.h"
#include "tests/host/session/session_harness.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/test_device/test_device.h"

namespace qs {

// The sealed send path, as the engines and the dispatch reach it.
struct HostSessionTesting {
  // Calls straight into the session on the calling thread and posts nothing itself. A test that
  // needs the call to run on the host queue has to post it there, as KeysThatRunOutEndTheSession
  // does.
  static void sendSealed(HostSession& session, ByteView plaintext) { session.sendSealed(plaintext); }
  static void applyPrivacyEffects(HostSession& session, const PrivacyScreenSession::Effects& effects) {
    session.applyPrivacyEffects(effects, "a test");
  }
};

namespace {

using namespace std::chrono_literals;
using test::SessionHarness;
using test::TestDevice;

// Messages sent to the device by the authenticated start on a direct route.
constexpr int firstMessages = 6;
// Handshake frames, the verdict and the first messages.
constexpr int framesAtStart = 2 + 1 + firstMessages;

// Dereferences the result without a check, so it is only for messages that are known to encode.
Bytes messageBytes(const ControlMessage& message) { return *message.encoded(); }

// How far the connection is carried before the test body begins. Connected turns it into two
// stored facts: whether the device is already paired, and whether connections must be confirmed.
// Paired with confirmation off leads to authenticated, paired with confirmation on stops at
// awaitingConfirmation, and unpaired stops at awaitingPairing.
enum class Stage { awaitingPairing, awaitingConfirmation, authenticated };

// What the device does after its handshake.
using DeviceScript = std::function<void(TestDevice&, TestDevice::Outcome&)>;
void readEverything(TestDevice& device, TestDevice::Outcome& outcome) { device.readUntilClosed(outcome); }

// A device on a direct route, carried to `stage` and reading everything until the host closes.
struct Connected {
  // Pairing and the confirmation setting are stored before the device connects, because the
  // session goes by them once the handshake is done. The device then runs its side on its own
  // thread while this one pumps the host's queues. The expectations here do not stop the
  // constructor, so a failed setup shows up as further failures in the test.
  Connected(Stage stage, bool hardened, SessionHarness::Options options = {}, DeviceScript script = readEverything)
      : harness(std::move(options)) {
    if (stage != Stage::awaitingPairing) {
      EXPECT_TRUE(harness.peers().add(device.identity().publicKey(), "Phone"));
    }
    EXPECT_TRUE(SecuritySettings(harness.stores().defaults).setConfirmConnections(stage == Stage::awaitingConfirmation));
    TestDevice::Options deviceOptions;
    deviceOptions.hardened = hardened;
    EXPECT_TRUE(device.connect(harness.port()));
    EXPECT_TRUE(harness.acceptDirect());
    held = harness.session();
    // The script is captured by value because the device goes on running it after the constructor
    // has returned. The captured `this` means that a Connected must stay where it was built; the
    // destructor joins the device before the members go.
    device.run([this, deviceOptions, script](TestDevice& d) {
      if (d.handshake(deviceOptions, outcome)) script(d, outcome);
    });
    if (stage == Stage::authenticated) {
      // Waiting for all nine frames (two of the handshake, the verdict, six messages) gives the
      // tests a settled count: whatever arrives later was caused by the test itself.
      EXPECT_TRUE(harness.pumpUntil([this] { return device.framesReceived() >= framesAtStart; }));
      EXPECT_TRUE(session().authenticated());
    } else {
      // Without a decision there is no verdict yet, so only the two handshake frames can be
      // awaited. Work that the handshake left for the main thread runs next, before the test
      // begins.
      EXPECT_TRUE(harness.pumpUntil([this] { return session().handshakeDone() && device.framesReceived() >= 2; }));
      harness.main().runReady();
    }
  }
  // Ends the session even when the test already did, since a second end changes nothing. The host
  // has to be pumped until the device sees the close, or join() would wait for a device that is
  // still reading.
  ~Connected() {
    session().end(std::nullopt, std::nullopt, SessionEndCause::hostQuit);
    harness.pumpUntil([this] { return device.finished(); });
    device.join();
  }
  HostSession& session() { return *held; }

  std::vector<AccessLogRecord> sessionEnds() {
    std::vector<AccessLogRecord> out;
    for (const auto& record : harness.records()) {
      if (record.event == "session.end") out.push_back(record);
    }
    return out;
  }

  // Members are destroyed in reverse order: the outcome and the device go first, then the session,
  // and the harness with its queues and stores last. The device thread writes to the outcome,
  // which is why the destructor joins it before any of this starts.
  SessionHarness harness;
  std::shared_ptr<HostSession> held;  // read after the end as well
  TestDevice device{*DeviceIdentity::fresh()};
  TestDevice::Outcome outcome;
};

struct TeardownRow {
  const char* name;
  SessionEndCause cause;
  Stage stage;
  const char* detail;  // nullptr: none
  bool hardened;
  bool viaIdleLimit;   // the tick's idle limit ends it rather than a call of end()
  const char* label;   // of "session.end"; nullptr: no record
  // The expected session.endedForLocking(). In the table it is true for an authenticated session
  // ended by the device, a lost connection, the idle limit, the host quitting or used up keys. It
  // is false for the other causes and for both rows that never authenticated.
  bool endedForLocking;
};

// Without this, GoogleTest would print a row as raw bytes. It is found through the argument's
// type, so it has to stay in the same namespace as TeardownRow.
void PrintTo(const TeardownRow& row, std::ostream* out) { *out << row.name; }

// The table below keeps pointers into this string and removedText, so both must be defined above
// it, as objects in one file are initialised in order. The 5 has to match the idle minutes that
// the test sets.
const std::string idleNotice = IdleTimer::notice(5);
constexpr const char* partingText = "Parting text.";
const std::string removedText = std::string(Wire::endedByHostPrefix) + ": this device was removed there.";

using C = SessionEndCause;
// The rows spread the causes over both suites instead of crossing each cause with each suite. The
// two rows that end before authentication have no label, because only an authenticated session
// leaves a "session.end" record.
const TeardownRow teardownRows[] = {
    {"DeviceStop", C::device, Stage::authenticated, nullptr, false, false, "device", true},
    {"ConnectionLostHardened", C::connectionLost, Stage::authenticated, nullptr, true, false, "connection-lost", true},
    {"IdleLimitHardened", C::idleTimeout, Stage::authenticated, idleNotice.c_str(), true, true, "idle-timeout", true},
    {"DisconnectedHere", C::disconnectedHere, Stage::authenticated, partingText, false, false,
     "disconnected-here", false},
    {"TakenOverHardened", C::takenOver, Stage::authenticated, partingText, true, false, "taken-over", false},
    {"DeviceForgotten", C::deviceForgotten, Stage::authenticated, removedText.c_str(), false, false,
     "device-forgotten", false},
    {"HostQuitHardened", C::hostQuit, Stage::authenticated, nullptr, true, false, "host-quit", true},
    {"KeysUsedUp", C::keysUsedUp, Stage::authenticated, nullptr, false, false, "keys-used-up", true},
    {"ErrorWithTextHardened", C::error, Stage::authenticated, partingText, true, false, "error", false},
    {"PairingTimeoutBeforeTheStart", C::pairingTimeout, Stage::awaitingPairing, nullptr, false, false, nullptr, false},
    {"RemovedDuringConfirmation", C::deviceForgotten, Stage::awaitingConfirmation, removedText.c_str(), true, false,
     nullptr, false},
};

class Teardown : public ::testing::TestWithParam<TeardownRow> {};

TEST_P(Teardown, EndsOnceAndSaysGoodbye) {
  const TeardownRow& row = GetParam();
  ScopedDiagnosticRecorder lines;
  Connected c(row.stage, row.hardened);
  HostSession& session = c.session();
  // The baseline for the frames counted below: a row with a parting text must add exactly one
  // frame to it, a row without one must add none.
  const int before = c.device.framesReceived();

  if (row.viaIdleLimit) {
    ASSERT_TRUE(SecuritySettings(c.harness.stores().defaults).setIdleMinutes(5));
    // Five minutes are 300 s. At 299 s the session must still run, and the one second more brings
    // the limit, so an end that comes early fails here and one that comes late fails at the check
    // after the branch.
    c.harness.advance(299s);
    EXPECT_FALSE(session.ended());
    c.harness.advance(1s);
  } else {
    c.harness.advance(3700ms);  // "seconds" counts whole seconds
    session.end(std::string("the end"), row.detail ? std::optional<std::string>(row.detail) : std::nullopt,
                row.cause);
    // A second end, from anywhere, changes nothing.
    session.end(std::string("again"), std::nullopt, SessionEndCause::error);
  }
  // end() only takes effect once the host queue runs, and both calls above are waiting there by
  // now. They run in order, so the first one decides the cause and the message.
  c.harness.queue().runReady();
  ASSERT_TRUE(session.ended());

  if (row.detail) {
    // The parting text leaves (sealed: the ciphers exist in every row), the close comes 0.5 s later.
    ASSERT_TRUE(c.harness.pumpUntil([&] { return c.device.framesReceived() == before + 1; }));
    // The delay is on virtual time but the connection is real. One millisecond before the close is
    // due, the test therefore pumps for 50 ms of real time: a close that was sent too early would
    // get the chance to arrive and be noticed.
    c.harness.advance(HostSession::partingDelay - 1ms);
    c.harness.pumpUntil([] { return false; }, 50ms);
    EXPECT_FALSE(c.device.finished());
    c.harness.advance(1ms);
  }
  ASSERT_TRUE(c.harness.pumpUntil([&] { return c.device.finished(); }));
  EXPECT_TRUE(c.outcome.closed);
  EXPECT_EQ(c.device.framesReceived(), before + (row.detail ? 1 : 0));
  if (row.detail) {
    // The error, then the end of the connection.
    const ControlMessage parting = row.stage == Stage::authenticated
                                       ? c.outcome.messages.back()
                                       : *ControlMessage::decode(std::string_view(*c.outcome.verdict));
    // Before the authenticated start the device takes the first frame after the handshake as its
    // verdict, so the parting error is decoded from there instead of from the messages.
    ASSERT_TRUE(parting.as<ControlMessage::Error>());
    EXPECT_EQ(parting.as<ControlMessage::Error>()->value, row.detail);
  }

  c.harness.main().runReady();
  const auto ends = c.harness.eventsOf<HostSession::Ended>();
  // One event with the first call's cause and text also shows that the second end, with "again"
  // and the error cause, left no trace.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].cause, row.cause);
  EXPECT_EQ(ends[0].message, row.viaIdleLimit ? "Idle limit: no input for 300 s" : "the end");
  EXPECT_EQ(session.endedForLocking(), row.endedForLocking);

  const auto records = c.sessionEnds();
  if (row.label) {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields.at("reason").text(), row.label);
    EXPECT_EQ(records[0].fields.at("session").text(), session.shortID());
    // 3.7 s are cut to 3, not rounded to 4. The idle row ends exactly at its limit of 300 s.
    EXPECT_EQ(records[0].fields.at("seconds").asInt(), row.viaIdleLimit ? 300 : 3);
  } else {
    EXPECT_TRUE(records.empty());
  }
  // The comparison works both ways: the line must be there for a hardened session that was
  // authenticated and must be missing in the other rows. The epochs are 0 because the few messages
  // of this test bring no key rotation.
  const std::string epochs = "session " + session.shortID() + ": key epochs: control send 0 receive 0, datagrams send 0 receive 0";
  EXPECT_EQ(lines.contains(epochs), row.hardened && row.stage == Stage::authenticated);
  const auto verified = AccessLogVerifier::verifyDirectory(c.harness.accessLogFolder());
  EXPECT_TRUE(verified.isIntact()) << verified.summary();
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, Teardown, ::testing::ValuesIn(teardownRows),
                         [](const ::testing::TestParamInfo<TeardownRow>& row) { return std::string(row.param.name); });

TEST(Teardown, ASessionEndedBeforeTheLayoutWasReadSendsNoHostInfo) {
  SessionHarness harness;
  TestDevice device(*DeviceIdentity::fresh());
  ASSERT_TRUE(harness.peers().add(device.identity().publicKey(), "Phone"));
  ASSERT_TRUE(device.connect(harness.port()));
  ASSERT_TRUE(harness.acceptDirect());
  TestDevice::Outcome outcome;
  device.run([&](TestDevice& d) {
    if (d.handshake(TestDevice::Options{}, outcome)) d.readUntilClosed(outcome);
  });
  // Only the host queue runs: the main thread has not read the layout yet. The messages before
  // hostInfo reach the device.
  ASSERT_TRUE(harness.queue().pumpUntil([&] { return device.framesReceived() >= framesAtStart - 1; }));
  // The end is queued before the main thread gets to run. The harness's own pumpUntil below runs
  // the main thread too, so the layout is read then, but by that time the session has ended and
  // hostInfo, the last of the six messages, must not follow.
  harness.session()->end(std::nullopt, std::nullopt, SessionEndCause::device);
  harness.queue().runReady();
  ASSERT_TRUE(harness.pumpUntil([&] { return device.finished(); }));
  device.join();
  harness.queue().runReady();
  ASSERT_EQ(outcome.messages.size(), static_cast<std::size_t>(firstMessages - 1));
  for (const auto& message : outcome.messages) EXPECT_FALSE(message.as<ControlMessage::HostInfo>());
}

// A cover that reports after the end still locks and takes the curtain down (the curtain is never
// left without an owner); only the message to the device is dropped.
TEST(Teardown, PrivacyEffectsAfterTheEndActOnCurtainAndLock) {
  Connected c(Stage::authenticated, false);
  HostSession& session = c.session();
  // The curtain is shown and raised under the session's id before the end, so that there is a
  // cover left to take down when the late effects arrive.
  ASSERT_TRUE(c.harness.curtain().show(session.id(), nullptr, nullptr, nullptr));
  c.harness.curtain().raise(session.id());
  session.end(std::nullopt, std::nullopt, SessionEndCause::device);
  c.harness.queue().runReady();
  ASSERT_TRUE(session.ended());
  const int before = c.device.framesReceived();

  using Effect = PrivacyScreenSession::Effect;
  // Posted so that the effects run on the host queue, like a report that comes in after the end.
  // The tell effect would send a message, and the frame count at the bottom shows that it did not.
  c.harness.queue().post([&] {
    HostSessionTesting::applyPrivacyEffects(
        session, {Effect::tell(true, false, PrivacyScreen::Reason::none), Effect::lock(),
                  Effect::uncover(PrivacyScreen::OffCause::sessionEnd, true)});
  });
  c.harness.queue().runReady();
  EXPECT_EQ(c.harness.screenLock().requests(), 1u);
  EXPECT_TRUE(session.lockedForPrivacy());
  // The lock is requested at once, but the curtain stays up for lockDelay, so that the screen is
  // not uncovered before it is locked. The two steps check both sides of that limit, 1 ms before
  // it and at it.
  c.harness.advance(HostSession::lockDelay - 1ms);
  EXPECT_TRUE(c.harness.curtain().isOn()) << "the cover stays until the lock has had its time";
  c.harness.advance(1ms);
  EXPECT_FALSE(c.harness.curtain().isOn());
  ASSERT_TRUE(c.harness.pumpUntil([&] { return c.device.finished(); }));
  EXPECT_EQ(c.device.framesReceived(), before);
}

// The end fails a running transfer; the engine reports that after the session has ended, on its own
// queue, and it is still recorded and reported.
TEST(Teardown, ARunningTransferFailsAndIsRecordedAfterTheEnd) {
  SessionHarness harness;
  TestDevice device(*DeviceIdentity::fresh());
  const Bytes key = device.identity().publicKey();
  ASSERT_TRUE(harness.peers().add(key, "Phone"));
  // The right to transfer files is stored under the device's key before it connects, so that the
  // session has it from its start; session.files() is checked for that below.
  ASSERT_TRUE(PeerPermissions(harness.stores().defaults)
                  .set(DevicePermissions::standard().with(DeviceRight::files, true), PairedPeers::keyText(key)));
  ASSERT_TRUE(device.connect(harness.port()));
  ASSERT_TRUE(harness.acceptDirect());
  TestDevice::Outcome outcome;
  device.run([&](TestDevice& d) {
    if (d.handshake(TestDevice::Options{}, outcome)) d.readUntilClosed(outcome);
  });
  ASSERT_TRUE(harness.pumpUntil([&] { return device.framesReceived() >= framesAtStart; }));
  const auto held = harness.session();
  HostSession& session = *held;
  ASSERT_TRUE(session.files());

  TempFolder folder("qs-session-file");
  const std::string path = folder.path() + "/notes.txt";
  std::ofstream(path) << "a file the device never accepts\n";
  // The call returns once the file is offered. As the device only reads and never accepts, the
  // transfer is still open when the session ends on the next line.
  const auto offered = session.files()->sendAndWait(path);
  ASSERT_TRUE(offered.ok());
  session.end(std::nullopt, std::nullopt, SessionEndCause::device);
  harness.queue().runReady();
  ASSERT_TRUE(session.ended());

  const auto failedEvent = [&] {
    for (const auto& event : harness.eventsOf<FileTransferHub::Event>()) {
      if (event.kind == FileTransferHub::Event::Kind::failed) return true;
    }
    return false;
  };
  // The failure is reported on the engine's own queue after the end, so the test pumps until the
  // event is there. Reading the records sooner could miss the transfer.
  ASSERT_TRUE(harness.pumpUntil(failedEvent));
  ASSERT_TRUE(harness.pumpUntil([&] { return device.finished(); }));
  device.join();
  std::vector<AccessLogRecord> transfers;
  for (const auto& record : harness.records()) {
    if (record.event == "file.transfer") transfers.push_back(record);
  }
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].fields.at("result").text(), "failed");
  EXPECT_EQ(transfers[0].fields.at("reason").text(), FileTransferHub::connectionEndedText);
  EXPECT_EQ(transfers[0].fields.at("name").text(), "notes.txt");
  EXPECT_EQ(transfers[0].fields.at("session").text(), session.shortID());
}

// ---- keys and seals

TEST(SealedSending, KeysThatRunOutEndTheSession) {
  // Every seal is due to rotate (the clock moves a second per reading), so the last epoch comes
  // after 65535 messages.
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(0);
  SessionHarness::Options options;
  // fetch_add returns the value before the addition, so the same step is added again: the readings
  // are 1,000,000, then 2,000,000 and so on, in microseconds. The counter is shared and atomic
  // because the policy is copied and its clock may be read on more than one thread.
  options.rekeyPolicy = RekeyPolicy(RekeyPolicy::minInterval, RekeyPolicy::minMaxMessages, 0)
                            .withClock([clock] { return clock->fetch_add(1'000'000) + 1'000'000; });
  // The device takes its first messages and then only waits for the end: opening 65535 messages
  // would prove nothing more.
  Connected c(Stage::authenticated, true, options, [](TestDevice& d, TestDevice::Outcome&) {
    // Counting starts at 2 for the two handshake frames. The seven reads from 2 to 8 bring the
    // total to the nine frames that Connected waits for; with fewer its constructor would run into
    // its time limit.
    for (int i = 2; i < framesAtStart; ++i) d.receiveFrame();
    d.waitClosed();
  });
  HostSession& session = c.session();
  const Bytes message = messageBytes(ControlMessage::HostStatus{true, true});
  // The whole loop is one task on the host queue. Its bound of 70000 lies above the 65535 messages
  // that use up the epochs, so the keys must run out first; if they did not, the loop would still
  // finish and the test would fail instead of hanging.
  c.harness.queue().post([&] {
    for (int i = 0; i < 70000 && !session.ended(); ++i) {
      HostSessionTesting::sendSealed(session, message);
    }
  });
  c.harness.queue().runReady();
  ASSERT_TRUE(c.harness.pumpUntil([&] { return session.ended(); }, 120s));
  ASSERT_TRUE(c.harness.pumpUntil([&] { return c.device.finished(); }, 120s));
  c.harness.main().runReady();
  const auto ends = c.harness.eventsOf<HostSession::Ended>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].message, "Session keys used up");
  EXPECT_EQ(ends[0].cause, SessionEndCause::keysUsedUp);
  EXPECT_TRUE(session.endedForLocking());
  const auto records = c.sessionEnds();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fields.at("reason").text(), "keys-used-up");
}

TEST(SealedSending, AFailedSealKeepsTheHostInStepWithTheDevice) {
  for (const bool hardened : {false, true}) {
    SCOPED_TRACE(hardened ? "hardened" : "standard");
    Connected c(Stage::authenticated, hardened);
    const Bytes lost = messageBytes(ControlMessage::Error{"lost"});
    const Bytes next = messageBytes(ControlMessage::Error{"next"});
    {
      // Seals fail only while this object lives. The braces end its life before the next message,
      // which has to be sealed normally.
      const SessionCiphers::SealFailureForTesting failing;
      HostSessionTesting::sendSealed(c.session(), lost);
    }
    HostSessionTesting::sendSealed(c.session(), next);
    ASSERT_TRUE(c.harness.pumpUntil([&] { return c.device.framesReceived() == framesAtStart + 1; }));
    EXPECT_FALSE(c.session().ended());
    c.session().end(std::nullopt, std::nullopt, SessionEndCause::device);
    ASSERT_TRUE(c.harness.pumpUntil([&] { return c.device.finished(); }));
    // The device opened the message after the failed one: nothing under a spent nonce, nothing lost.
    ASSERT_EQ(c.outcome.messages.size(), static_cast<std::size_t>(firstMessages + 1));
    EXPECT_EQ(c.outcome.messages.back(), ControlMessage(ControlMessage::Error{"next"}));
  }
}

// ---- a fresh pairing's writes

// The preferences fail one step of the writes after the pairing prompt was accepted with a
// view-only grant, or the process stops there (and the power goes): afterwards the device is never
// paired with more than view-only, and it is let in only when everything was stored.
TEST(PairingWrites, AFaultAtAnyStepNeverLeavesTheDeviceWithMoreThanItsGrant) {
  // With `fail` one step returns an error and the process goes on. The two crash kinds stop the
  // file system at the step and differ in what the power cut leaves on disk: only what was synced,
  // or all entries.
  enum class Fault { fail, crashSyncedOnly, crashAllEntries };
  for (const auto fault : {Fault::fail, Fault::crashSyncedOnly, Fault::crashAllEntries}) {
    // No step count is written down here: the fault moves one step further each round until a
    // round ends without reaching it. That last round ran undisturbed, so the device must have
    // been let in, and the loop stops.
    for (int at = 1;; ++at) {
      SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)) + " at step " + std::to_string(at));
      auto files = std::make_shared<FaultFileSystem>();
      SessionHarness::Options options;
      options.files = files;
      Connected c(Stage::awaitingPairing, true, options);
      const Bytes key = c.device.identity().publicKey();
      ASSERT_TRUE(c.session().awaitingPairing());
      // The fault is set only after the session waits for pairing, so it hits the writes of the
      // answer and not those of the setup.
      if (fault == Fault::fail) {
        files->failStep(at);
      } else {
        files->stopAtStep(at);
      }
      c.session().pairingAnswered(true, DevicePermissions::viewOnly());
      c.harness.queue().runReady();
      const bool reached = fault == Fault::fail ? files->steps() >= at : files->stopped();
      const bool letIn = c.session().authenticated();
      if (letIn) {
        ASSERT_TRUE(c.harness.pumpUntil([&] { return c.device.framesReceived() >= framesAtStart; }));
        EXPECT_EQ(c.session().permissions(), DevicePermissions::viewOnly());
      } else {
        // Three frames are the two of the handshake and the "rejected" verdict. The close follows
        // after refusalDelay on virtual time, so the device would not finish without the advance.
        ASSERT_TRUE(c.harness.pumpUntil([&] { return c.device.framesReceived() >= 3; }));
        c.harness.advance(HostSession::refusalDelay);
        ASSERT_TRUE(c.harness.pumpUntil([&] { return c.device.finished(); }));
        EXPECT_EQ(c.outcome.verdict, std::optional<std::string>("rejected"));
        c.harness.main().runReady();
        const auto ends = c.harness.eventsOf<HostSession::Ended>();
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].message, "Pairing rejected");
      }

      // What the stores hold now, and after the next start when the process stopped.
      std::shared_ptr<PreferencesStore> defaults = c.harness.stores().defaults;
      std::shared_ptr<PreferencesStore> restarted;
      if (fault != Fault::fail) {
        // The power is cut before the new store is opened, so that it reads only what survived.
        // The secret comes from the same item store as before, as it would after a real restart.
        files->powerCut(fault == Fault::crashSyncedOnly ? FaultFileSystem::PowerCut::syncedOnly
                                                        : FaultFileSystem::PowerCut::allEntries);
        restarted = std::make_shared<PreferencesStore>(std::string(test::harnessPrefsPath), files);
        KeychainIntegritySecret secret(c.harness.items(), "host");
        ProtectedDefaults::start(restarted, ProtectedDefaults::Group::hostGroups(), secret);
        defaults = restarted;
      }
      // Checks the store of the running process as well as the one after the restart; with `fail`
      // both are the same. Not being paired is fine at any step, being paired with other rights
      // than view-only is not.
      for (const auto& store : {c.harness.stores().defaults, defaults}) {
        if (PairedPeers(store).isPaired(key)) {
          EXPECT_EQ(PeerPermissions(store).permissions(PairedPeers::keyText(key)), DevicePermissions::viewOnly())
              << "paired with rights that were not chosen";
        }
      }
      // Being let in promises that the pairing and the hardened mark were both stored. This is
      // asked only when the process went on, not after a power cut.
      if (letIn && fault == Fault::fail) {
        EXPECT_TRUE(PairedPeers(defaults).isPaired(key));
        EXPECT_TRUE(HardenedPeers(defaults).contains(key));
      }
      if (restarted) ProtectedDefaults::uninstall(*restarted);
      if (!reached) {
        EXPECT_TRUE(letIn);
        break;
      }
    }
  }
}

// ---- the end from several threads at once, on the real executors

TEST(ConcurrentEnd, FourThreadsGiveOneTeardownOneRecordOneEvent) {
  TempFolder folder("qs-session-threads");
  // Four real threads let the ends, the host queue and the main queue overlap, which the harness
  // with its hand-run queues cannot show.
  ExecutorPool pool(4);
  auto queue = pool.makeExecutor();
  auto main = pool.makeExecutor();
  auto defaults = std::make_shared<PreferencesStore>(folder.path() + "/config/preferences.json");
  HostStores stores = HostStores::make(HostStores::Sources{defaults, std::make_shared<FakeItemStore>(),
                                                           folder.path() + "/AccessLog", pool.makeExecutor(),
                                                           pool.makeExecutor(), std::make_shared<FakePasteboard>()});
  auto peers = std::make_shared<PairedPeers>(defaults);
  TestDevice device(*DeviceIdentity::fresh());
  ASSERT_TRUE(peers->add(device.identity().publicKey(), "Phone"));

  // Port 0 lets the system choose a free port. The device connects before accept() is called; the
  // listening socket holds the connection until then, so one thread can do both in turn.
  asio::ip::tcp::acceptor acceptor(queue->strand(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(device.connect(acceptor.local_endpoint().port()));
  auto socket = std::make_shared<asio::ip::tcp::socket>(queue->strand());
  acceptor.accept(*socket);

  HostSession::Services services;
  services.queue = queue;
  services.main = main;
  services.identity = std::make_shared<DeviceIdentity>(*DeviceIdentity::fresh());
  services.peers = peers;
  services.rights = std::make_shared<PeerPermissions>(defaults);
  services.marks = std::make_shared<HardenedPeers>(defaults);
  services.stores = stores;
  services.screenLock = std::make_shared<FakeScreenLock>();
  services.interfaces = [] { return std::optional<HostAddresses::Snapshot>(HostAddresses::Snapshot{}); };
  services.hostName = [] { return std::string("Threads"); };

  std::mutex eventsLock;
  int ended = 0;
  bool authenticated = false;
  auto session = HostSession::create(services, socket, [&](const std::shared_ptr<HostSession>&, const HostSession::Event& event) {
    // Events can arrive on a pool thread while the test thread reads the counters, so both sides
    // take this lock.
    std::lock_guard hold(eventsLock);
    if (std::holds_alternative<HostSession::Ended>(event)) ++ended;
    if (std::holds_alternative<HostSession::Authenticated>(event)) authenticated = true;
  });
  TestDevice::Outcome outcome;
  device.run([&](TestDevice& d) {
    if (d.handshake(TestDevice::Options{}, outcome)) d.readUntilClosed(outcome);
  });
  main->post([session] { session->start(); });
  // Polls on real time, as there is no virtual clock here. The condition is asked once more after
  // the loop, so the result is right even if it came true at the limit.
  const auto waitFor = [&](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard hold(eventsLock);
    return authenticated;
  }));

  // Holds the threads back until all four are there, so that their ends come as close together as
  // possible. The count must equal the number of causes: with fewer threads they would wait
  // forever.
  std::latch start(4);
  std::vector<std::thread> threads;
  const SessionEndCause causes[] = {SessionEndCause::device, SessionEndCause::hostQuit, SessionEndCause::takenOver,
                                    SessionEndCause::connectionLost};
  for (const SessionEndCause cause : causes) {
    // The cause is captured by value, because the loop variable has moved on or is gone when the
    // thread reads it.
    threads.emplace_back([&, cause] {
      start.arrive_and_wait();
      session->end(std::string(label(cause)), std::nullopt, cause);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(waitFor([&] { return device.finished(); }));
  device.join();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard hold(eventsLock);
    return ended > 0;
  }));
  // Anything still in flight has landed once the queue ran one more task.
  std::atomic<bool> drained{false};
  queue->post([&] { drained = true; });
  ASSERT_TRUE(waitFor([&] { return drained.load(); }));
  {
    std::lock_guard hold(eventsLock);
    EXPECT_EQ(ended, 1);
  }
  // The log writes on an executor of its own, so it is flushed before its entries are counted.
  // Which of the four causes won is left open; there must only be one record.
  stores.accessLog->flush();
  int records = 0;
  for (const auto& entry : stores.accessLog->recent(100)) {
    if (const auto* record = entry.record(); record && record->event == "session.end") ++records;
  }
  EXPECT_EQ(records, 1);
  const auto verified = AccessLogVerifier::verifyDirectory(folder.path() + "/AccessLog");
  EXPECT_TRUE(verified.isIntact()) << verified.summary();
  // The test's own reference to the session is dropped before the queues it works on are closed.
  session.reset();
  queue->close();
  main->close();
  ProtectedDefaults::uninstall(*defaults);
}

}  // namespace
}  // namespace qs

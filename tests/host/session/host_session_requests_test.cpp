// What the computer asks of a running session, over a real loopback connection: rights changed in
// the panel (held input released, the device told), the relay settings shared once per change, files
// offered from here (the refusal texts in their order, and an engine that stalls without holding up
// the host queue) and the idle limit of the 1 s tick on virtual time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "kit/base/asio_executor.h"
#include "kit/trust/idle_timer.h"
#include "kit/trust/privacy_screen.h"
#include "tests/host/session/dispatch_harness.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::DispatchSession;
using test::TestDevice;
using M = ControlMessage;

// The rows below switch single rights off starting from this value; `with` leaves it unchanged and
// gives back an altered copy.
constexpr DevicePermissions allRights{true, true, true, true, true};

// GoogleTest builds the test's name from this text, so each row's `name` must be unique in its
// table and hold letters and digits only, without spaces or dashes.
template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& param) {
  return param.param.name;
}

// Copies out the payloads of one message kind in the order they came. Other messages that arrive
// in the same `sync` are skipped, so a test can compare the whole result and still catch a
// duplicate.
template <typename Case>
std::vector<Case> messagesOf(const std::vector<ControlMessage>& messages) {
  std::vector<Case> out;
  for (const auto& message : messages) {
    if (const auto* m = message.as<Case>()) out.push_back(*m);
  }
  return out;
}

// ---- rights changed at the computer

TEST(RightsChanged, ControlWithdrawnWhileAButtonIsHeldReleasesItAtOnce) {
  DispatchSession s;
  s.send(M(M::MouseButton{MouseButton::left, true, 1}));
  // The press has to be handled before the rights change, or no button would be held. The recorded
  // calls are then cleared, so that the list checked below holds only what the withdrawal caused.
  EXPECT_TRUE(s.sync().empty());
  s.injector().clear();

  // What the device sent and the injector has not carried out yet is dropped first.
  const std::vector<std::string> withdrawn = {"discard", "releaseAll"};
  s.session().rightsChanged(DevicePermissions::standard().with(DeviceRight::control, false));
  EXPECT_EQ(s.injector().calls(), withdrawn);
  // The flags are control, clipboard, audio and files: the standard rights allow clipboard and
  // audio but not files, and control has just been taken away.
  EXPECT_EQ(s.sync(), std::vector<M>{M(M::Permissions{false, true, true, false})});

  // The release that follows is the device's, and it is refused now.
  s.send(M(M::MouseButton{MouseButton::left, false, 1}));
  // Without this wait the check could pass merely because the release had not been handled yet.
  s.sync();
  EXPECT_EQ(s.injector().calls(), withdrawn);
}

// One change of rights. `releases` is true only where control goes from on to off; losing other
// rights while control stays, or gaining control, leaves the injector alone.
struct RightsRow {
  const char* name;
  DevicePermissions before;
  DevicePermissions after;
  bool releases;
};

void PrintTo(const RightsRow& row, std::ostream* out) { *out << row.name; }

const RightsRow rightsRows[] = {
    {"ControlWithdrawn", allRights, allRights.with(DeviceRight::control, false), true},
    {"ControlGranted", DevicePermissions::viewOnly(), DevicePermissions::viewOnly().with(DeviceRight::control, true),
     false},
    {"ControlKeptOthersWithdrawn", allRights, DevicePermissions::viewOnly().with(DeviceRight::control, true), false},
    {"NothingChanged", allRights, allRights, false},
    {"EverythingWithdrawn", allRights, DevicePermissions::viewOnly(), true},
};

class RightsTable : public ::testing::TestWithParam<RightsRow> {};

// Each row starts a session with the `before` rights, changes them once, and checks the injector
// calls, the stored rights, the message to the device and the picture switch.
TEST_P(RightsTable, TellsTheDeviceAndSwitchesTheEngines) {
  const RightsRow& row = GetParam();
  DispatchSession::Options options;
  options.rights = row.before;
  DispatchSession s(options);

  s.session().rightsChanged(row.after);
  const std::vector<std::string> withdrawn = {"discard", "releaseAll"};
  EXPECT_EQ(s.injector().calls(), row.releases ? withdrawn : std::vector<std::string>{});
  EXPECT_EQ(s.session().permissions(), row.after);
  const auto sent = s.sync();
  // The privacy right is not part of the message.
  const M::Permissions told{row.after.control, row.after.clipboard, row.after.audio, row.after.files};
  // Exactly one message is expected in every row, NothingChanged included: the device is told even
  // when the new rights equal the old ones.
  EXPECT_EQ(messagesOf<M::Permissions>(sent), std::vector<M::Permissions>{told});
  // Pictures follow the clipboard right alone: they stay allowed in ControlWithdrawn and are
  // refused in EverythingWithdrawn.
  EXPECT_EQ(HostSessionTesting::picturesAllowed(s.session()), row.after.clipboard);
}

INSTANTIATE_TEST_SUITE_P(Rows, RightsTable, ::testing::ValuesIn(rightsRows), rowName<RightsRow>);

TEST(RightsChanged, PrivacyWithdrawnTellsADeviceThatTakesThePrivacyScreen) {
  DispatchSession::Options options;
  options.rights = allRights;
  DispatchSession s(options);
  // The capability must have been handled before the rights change, since it is what makes the
  // second message below expected.
  s.send(M(M::ClientCaps{{"privacyScreen"}}));
  s.sync();

  s.session().rightsChanged(allRights.with(DeviceRight::privacy, false));
  const auto sent = s.sync();
  ASSERT_EQ(sent.size(), 2u);
  // All four flags are still true, because only the privacy right was withdrawn and this message
  // has no field for it. The device learns of the loss from the `PrivacyState` that follows.
  EXPECT_EQ(sent[0], M(M::Permissions{true, true, true, true}));
  EXPECT_EQ(sent[1], M(M::PrivacyState{false, false,
                                       std::string(rawValue(PrivacyScreen::Reason::notAllowed))}));
}

TEST(RightsChanged, FilesGrantedLetTheEngineTakeAnOffer) {
  DispatchSession s;  // files refused
  s.session().rightsChanged(DevicePermissions::standard().with(DeviceRight::files, true));
  s.sync();
  s.send(M(M::FileOffer{5, "note.txt", 3}));
  // The engine answers from its own queue.
  std::vector<ControlMessage> answers;
  // Polls up to 200 times with 10 ms between tries, so about two seconds of sleeping at most. A
  // refusal ends the loop too, which makes a wrong answer fail at once with its reason instead of
  // as a timeout.
  for (int i = 0; i < 200 && answers.empty(); ++i) {
    for (auto& message : s.sync()) {
      if (message.is<M::FileAccept>() || message.is<M::FileCancel>()) answers.push_back(std::move(message));
    }
    if (answers.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], M(M::FileAccept{5})) << (answers[0].is<M::FileCancel>() ? answers[0].as<M::FileCancel>()->reason : "");
}

// ---- the relay settings shared with a direct device

TEST(RelaySettings, SentOncePerChangeAndNeverTheKeyInTheLog) {
  // Declared before the session so that it is destroyed after it and records throughout the
  // session's life.
  ScopedDiagnosticRecorder lines;
  DispatchSession s;
  // A distinctive text, so that the search of the log at the end cannot match something unrelated.
  const std::string key = "k3y-that-must-not-be-logged";
  const RelayConfig config = RelayConfig::unchecked("relay.example.org:443", key, false);
  const M::RelayConfig message{config.server, config.key, config.tls};

  // Shared before the device said it takes them: sent with its capabilities.
  s.session().shareRelay(config);
  EXPECT_TRUE(s.sync().empty());
  s.send(M(M::ClientCaps{{"relayConfig"}}));
  EXPECT_EQ(messagesOf<M::RelayConfig>(s.sync()), std::vector<M::RelayConfig>{message});
  EXPECT_TRUE(lines.contains("remote access settings sent to the connected device"));

  // The same again, by the server and by a repeated capability list: nothing.
  s.session().shareRelay(config);
  // Both ways of causing a repeat are tried before the single `sync`, so a resend by either one
  // would show up in it.
  s.send(M(M::ClientCaps{{"relayConfig"}}));
  EXPECT_TRUE(messagesOf<M::RelayConfig>(s.sync()).empty());

  // Another TLS flag is another setting.
  auto withTls = message;
  withTls.tls = true;
  s.session().shareRelay(RelayConfig::unchecked(config.server, config.key, true));
  EXPECT_EQ(messagesOf<M::RelayConfig>(s.sync()), std::vector<M::RelayConfig>{withTls});

  // Sharing switched off sends nothing; the device keeps what it has.
  s.session().shareRelay(std::nullopt);
  EXPECT_TRUE(s.sync().empty());
  EXPECT_FALSE(lines.contains(key));
}

TEST(RelaySettings, NeverSentToADeviceThatDidNotAskForThem) {
  DispatchSession s;
  // The device does declare capabilities, just not `relayConfig`, so the test shows that this
  // particular entry is required and not merely some list.
  s.send(M(M::ClientCaps{{"files", "displays"}}));
  s.sync();
  s.session().shareRelay(RelayConfig::unchecked("relay.example.org", "key", true));
  EXPECT_TRUE(messagesOf<M::RelayConfig>(s.sync()).empty());
}

// ---- files sent from the computer

struct FileRow {
  const char* name;
  bool filesRight;
  bool declaresFiles;
  bool ended;
  bool fileExists;
  // The expected refusal, or nothing when the file is offered.
  std::optional<std::string> text;
};

void PrintTo(const FileRow& row, std::ostream* out) { *out << row.name; }

// SwitchedOffComesFirst fails two conditions at once, the right and the capability, and expects
// the text about the right; this fixes the order of the checks.
const FileRow fileRows[] = {
    {"Offered", true, true, false, true, std::nullopt},
    {"SwitchedOffComesFirst", false, false, false, true, "File transfer is switched off for this device."},
    {"SwitchedOff", false, true, false, true, "File transfer is switched off for this device."},
    {"OlderApp", true, false, false, true, "This device cannot receive files: its app is older than file transfer."},
    {"Ended", true, true, true, true, "No device is connected."},
    {"EngineRefuses", true, true, false, false, std::string(description(FileTransferError::cannotRead))},
};

class SendFile : public ::testing::TestWithParam<FileRow> {};

TEST_P(SendFile, AnswersOnTheHostQueueWithTheFirstReasonThatApplies) {
  const FileRow& row = GetParam();
  DispatchSession::Options options;
  options.rights = DevicePermissions::standard().with(DeviceRight::files, row.filesRight);
  DispatchSession s(options);
  if (row.declaresFiles) s.send(M(M::ClientCaps{{"files"}}));
  s.sync();

  const std::string path = s.harness().accessLogFolder() + "/../report.pdf";
  // The temporary stream closes at the end of this statement, so all three bytes are on disk
  // before `sendFile` looks. EngineRefuses skips the write and leaves a path that cannot be read.
  if (row.fileExists) std::ofstream(path) << "pdf";
  if (row.ended) {
    s.session().end(std::nullopt, std::nullopt, SessionEndCause::hostQuit);
    // Waits for the end to be complete, so the request meets a session that has ended and not one
    // still ending.
    ASSERT_TRUE(s.harness().pumpUntil([&] { return s.session().ended(); }));
  }

  bool answered = false;
  bool onQueue = false;
  std::optional<std::string> text;
  s.session().sendFile(path, [&](std::optional<std::string> t) {
    answered = true;
    // Must be read inside the callback, the only place where it tells which queue the answer runs
    // on.
    onQueue = s.harness().queue().isCurrent();
    text = std::move(t);
  });
  ASSERT_TRUE(s.harness().pumpUntil([&] { return answered; }));
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(text, row.text);
  if (row.ended) return;

  const auto offers = messagesOf<M::FileOffer>(s.sync());
  if (row.text) {
    EXPECT_TRUE(offers.empty());
  } else {
    ASSERT_EQ(offers.size(), 1u);
    // Only the last part of the path goes to the device, and the size is that of "pdf", 3 bytes.
    EXPECT_EQ(offers[0].name, "report.pdf");
    EXPECT_EQ(offers[0].size, 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SendFile, ::testing::ValuesIn(fileRows), rowName<FileRow>);

// An engine queue whose tasks wait until the test opens the gate (or a bound passes), as on a mount
// that does not answer.
class GatedExecutor : public Executor {
 public:
  // Shared by the test and the queued tasks. Once opened it stays open, so tasks that arrive later
  // pass straight through.
  struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    void wait() {
      std::unique_lock guard(lock);
      // The predicate covers a gate opened before the wait began as well as spurious wakeups. The
      // 20 s bound lets the worker go on even if the test fails before opening the gate.
      opened.wait_for(guard, 20s, [this] { return open; });
    }
    void release() {
      {
        std::lock_guard guard(lock);
        open = true;
      }
      opened.notify_all();
    }
  };

  GatedExecutor(std::shared_ptr<Executor> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  void post(Task task) override {
    // The wait happens inside the posted task, on the inner executor, so `post` itself returns
    // without waiting for the gate. The task holds its own reference to the gate and can outlive
    // this object.
    inner_->post([gate = gate_, task = std::move(task)] {
      gate->wait();
      task();
    });
  }
  TimerHandle postAfter(std::chrono::microseconds delay, Task task) override {
    // The delay runs first and the gate is waited for afterwards, so a timer that is due still
    // stalls while the gate is closed.
    return inner_->postAfter(delay, [gate = gate_, task = std::move(task)] {
      gate->wait();
      task();
    });
  }
  std::uint64_t now() const override { return inner_->now(); }
  bool isCurrent() const override { return inner_->isCurrent(); }

 private:
  std::shared_ptr<Executor> inner_;
  std::shared_ptr<Gate> gate_;
};

TEST(SendFileStalled, AnotherDevicesHandshakeCompletesMeanwhile) {
  // The pool and the gate are declared before the session because the factory below captures them
  // by reference; they must outlive it.
  ExecutorPool enginePool(1);
  auto gate = std::make_shared<GatedExecutor::Gate>();
  DispatchSession::Options options;
  options.rights = allRights;
  options.harness.adjustServices = [&](HostSession::Services& services) {
    services.makeFileQueue = [&]() -> std::shared_ptr<Executor> {
      return std::make_shared<GatedExecutor>(enginePool.makeExecutor(), gate);
    };
  };
  DispatchSession s(options);
  s.send(M(M::ClientCaps{{"files"}}));
  s.sync();
  const std::string path = s.harness().accessLogFolder() + "/../slides.key";
  std::ofstream(path) << "keynote";

  std::vector<std::string> order;
  // Kept now, because after the second device is accepted the harness hands out that device's
  // session instead.
  const auto first = s.harness().session();
  first->sendFile(path, [&](std::optional<std::string> text) {
    order.push_back("answered");
    EXPECT_EQ(text, std::nullopt);
  });

  // A second device comes in on the same host queue while the first offer hangs.
  TestDevice second(*DeviceIdentity::fresh());
  // The key is registered before connecting, so that the host knows the device when it shakes
  // hands.
  ASSERT_TRUE(s.harness().peers().add(second.identity().publicKey(), "Second"));
  ASSERT_TRUE(second.connect(s.harness().port()));
  ASSERT_TRUE(s.harness().acceptDirect());
  const auto other = s.harness().session();
  TestDevice::Outcome outcome;
  // The device's side runs apart from the test thread, which has to keep pumping the host queue
  // for the handshake to advance.
  second.run([&outcome](TestDevice& d) {
    if (d.handshake(TestDevice::Options{}, outcome)) d.readUntilClosed(outcome);
  });
  ASSERT_TRUE(s.harness().pumpUntil([&] { return other->authenticated(); }));
  order.push_back("second device in");

  gate->release();
  ASSERT_TRUE(s.harness().pumpUntil([&] { return order.size() == 2; }));
  // The gate opens only after the second device is in. Had the file work run on the host queue, it
  // would have blocked there until the gate's bound passed, and "answered" would come first.
  EXPECT_EQ(order, (std::vector<std::string>{"second device in", "answered"}));

  other->end(std::nullopt, std::nullopt, SessionEndCause::hostQuit);
  // Pumps until the device has seen the close and only then joins; joining first would stop the
  // pumping that the close depends on.
  EXPECT_TRUE(s.harness().pumpUntil([&] { return second.finished(); }));
  second.join();
  first->end(std::nullopt, std::nullopt, SessionEndCause::hostQuit);
  EXPECT_TRUE(s.harness().pumpUntil([&] { return first->ended(); }));
}

// ---- the idle limit

struct IdleRow {
  const char* name;
  int minutes;
  std::optional<std::pair<std::chrono::seconds, int>> change;  // after this long, the new setting
  std::optional<std::chrono::seconds> inputAt;
  std::chrono::seconds horizon;                // how long the test watches
  std::optional<std::chrono::seconds> endsAt;  // after the start; absent: never
  // The limit in force when the session ends, as its messages quote it: 300 for five minutes.
  long long limitSeconds;
};

void PrintTo(const IdleRow& row, std::ostream* out) { *out << row.name; }

// The input at 200 s restarts the count, so that session ends at 200 + 300 = 500 s. When 15
// minutes become 5 at 360 s, the limit has already passed and the next tick, at 361 s, ends the
// session.
const IdleRow idleRows[] = {
    {"FiveMinutesAtTheFirstTickFromThreeHundredSeconds", 5, std::nullopt, std::nullopt, 400s, 300s, 300},
    {"FifteenToFiveWhileIdleForSixMinutes", 15, std::pair{360s, 5}, std::nullopt, 400s, 361s, 300},
    {"InputStartsTheCountAgain", 5, std::nullopt, 200s, 600s, 500s, 300},
    {"ZeroNever", 0, std::nullopt, std::nullopt, 7200s, std::nullopt, 0},
    {"FiveToZeroKeepsTheSession", 5, std::pair{200s, 0}, std::nullopt, 900s, std::nullopt, 0},
};

class IdleLimit : public ::testing::TestWithParam<IdleRow> {};

TEST_P(IdleLimit, EndsTheSessionAtTheTickThatFindsItExpired) {
  const IdleRow& row = GetParam();
  ScopedDiagnosticRecorder lines;
  DispatchSession::Options options;
  options.idleMinutes = row.minutes;
  DispatchSession s(options);
  const auto ended = [&] { return !s.harness().eventsOf<HostSession::Ended>().empty(); };

  std::chrono::seconds elapsed{0};
  std::optional<std::chrono::seconds> endedAt;
  // Each pass is one virtual second: the change or input due at `elapsed` is applied first, then
  // the clock moves and both queues run. The loop stops at the end of the session or at the
  // horizon.
  while (elapsed < row.horizon && !endedAt) {
    if (row.change && elapsed == row.change->first) {
      // Written to the stored settings and not passed to the session, so the row also shows that a
      // running session picks up a new value.
      ASSERT_TRUE(SecuritySettings(s.harness().stores().defaults).setIdleMinutes(row.change->second));
    }
    if (row.inputAt && elapsed == *row.inputAt) {
      s.send(M(M::Key{8, true, {}}));
      // The key must be handled before the clock moves, or the count would restart from a later
      // second.
      s.sync();
    }
    s.advance(1s);
    ++elapsed;
    s.harness().queue().runReady();
    s.harness().main().runReady();
    // `elapsed` has already been raised, so the value counts the seconds passed: an end at the
    // 300th tick is stored as 300 s.
    if (ended()) endedAt = elapsed;
  }
  // For rows that never end, both sides are empty after the whole horizon has been watched, two
  // hours in ZeroNever.
  EXPECT_EQ(endedAt, row.endsAt);
  if (!row.endsAt) return;
  const auto end = s.harness().eventsOf<HostSession::Ended>()[0];
  const std::string seconds = std::to_string(row.limitSeconds);
  // The text names the limit and not the time spent idle: FifteenToFiveWhileIdleForSixMinutes says
  // 300 s although 361 s went by.
  EXPECT_EQ(end.message, "Idle limit: no input for " + seconds + " s");
  EXPECT_EQ(end.cause, SessionEndCause::idleTimeout);
  EXPECT_TRUE(lines.contains("session " + s.session().shortID() + ": no input for the time set here (" + seconds +
                             " s): ending the session"));
}

INSTANTIATE_TEST_SUITE_P(Rows, IdleLimit, ::testing::ValuesIn(idleRows), rowName<IdleRow>);

}  // namespace
}  // namespace qs

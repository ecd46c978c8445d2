// The ends of real sessions as the server lives through them: a covered session whose lock the
// system confirms late, a file arriving when the session ends, the session let go by the server
// before its engines are done, and quit with all of it under way, also for sessions already let go.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "kit/accesslog/access_event.h"
#include "kit/accesslog/access_log_verifier.h"
#include "kit/channel/device_identity.h"
#include "kit/store/security_settings.h"
#include "kit/transfer/file_transfer_hub.h"
#include "kit/trust/paired_peers.h"
#include "kit/trust/peer_permissions.h"
#include "host/server/host_server.h"
#include "host/server/host_session_entry.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/fake_privacy_curtain.h"
#include "tests/support/fake_screen_lock.h"
#include "tests/support/manual_executor.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_device/test_device.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;

// A capturer that never captures but leaves the curtain out when asked, answering later on the host
// queue as the real one answers from its own thread.
class ExcludingCapturer final : public Capturer {
 public:
  explicit ExcludingCapturer(std::shared_ptr<Executor> answers) : answers_(std::move(answers)) {}
  void setOnVideo(OnVideo) override {}
  void setOnAudio(OnAudio) override {}
  void setOnStopped(OnStopped) override {}
  void start(std::uint32_t, const CaptureConfiguration&, bool, StartDone done) override {
    answers_->post([done = std::move(done)] { done(CaptureError{CaptureError::captureFailed, "no capture here"}); });
  }
  void setExcluding(bool, std::function<void(bool ok)> done) override {
    answers_->post([done = std::move(done)] { done(true); });
  }
  void stop() override {}
  std::uint64_t droppedPictures() const override { return 0; }

 private:
  std::shared_ptr<Executor> answers_;
};

// What the device does once it is in.
struct DeviceSteps {
  bool privacy = false;      // turns the privacy screen on and waits until it is
  bool offerFile = false;    // offers a file and never sends its data
  bool leave = false;        // then closes its connection
};

// A server whose sessions are real, with a curtain, a screen lock that holds its answer until the
// test confirms it, and file engines on a queue of their own; one paired device with every right.
struct EndsRig {
  // poolFiles: the engines' queues run on a thread of their own, as they do at quit in production.
  explicit EndsRig(bool lockOnEnd = true, bool poolFiles = false) {
    base = harness.realSessionServices();
    base.screenLock = screenLock;
    base.curtain = curtain;
    base.downloadsFolder = downloads.path();
    // The engines' queues run when the test pumps, so it can let the server act first.
    base.makeFileQueue = [this, poolFiles]() -> std::shared_ptr<Executor> {
      if (poolFiles) return filePool.makeExecutor();
      auto queue = std::make_shared<ManualExecutor>();
      fileQueues.push_back(queue);
      return queue;
    };
    base.makeCapturer = [answers = base.queue]() -> std::unique_ptr<Capturer> {
      return std::make_unique<ExcludingCapturer>(answers);
    };
    harness.services().makeSession = HostSessionEntry::factory(base);
    // As the engines' own threads would, their queues run while quit waits for the ends.
    harness.runDuringQuit([this] {
      std::size_t ran = 0;
      for (const auto& queue : fileQueues) ran += queue->runReady();
      return ran;
    });
    harness.services().advertiser = nullptr;
    harness.services().identity = base.identity;
    server = &harness.make();
    EXPECT_TRUE(SecuritySettings(harness.defaults()).setLockOnEnd(lockOnEnd));
    server->start();
    harness.settle();
    const std::string key = PairedPeers::keyText(device.identity().publicKey());
    EXPECT_TRUE(PairedPeers(harness.defaults()).add(device.identity().publicKey(), "Phone"));
    EXPECT_TRUE(PeerPermissions(harness.defaults()).set(DevicePermissions{true, true, true, true, true}, key));
  }

  ~EndsRig() {
    go = true;
    if (!server->shuttingDown()) server->shutdown();
    if (started) {
      pumpUntil([&] { return device.finished(); });
      runFileQueues();
      device.join();
    }
  }

  // Connects the device and carries out the steps; returns once the server has seen all of them.
  void connect(DeviceSteps steps) {
    ASSERT_TRUE(device.connect(*server->controlPort()));
    started = true;
    device.run([this, steps](TestDevice& d) {
      if (!d.handshake(TestDevice::Options{}, outcome)) return;
      d.sendMessage(M(M::ClientCaps{{"privacyScreen", "files"}}));
      if (steps.offerFile) d.sendMessage(M(M::FileOffer{7, "notes.txt", 100}));
      if (steps.privacy) d.sendMessage(M(M::PrivacyScreen{true}));
      while (!go) std::this_thread::sleep_for(1ms);
      if (steps.leave) {
        d.close();
        return;
      }
      d.readUntilClosed(outcome);
    });
    ASSERT_TRUE(pumpUntil([&] {
      return server->activeSessionID() && (!steps.privacy || server->privacyScreenOn()) &&
             (!steps.offerFile || !server->transfers().empty());
    }));
    sessionID = *server->activeSessionID();
  }

  void runFileQueues() {
    for (const auto& queue : fileQueues) queue->runReady();
  }
  // Host queue, main thread and the file engines' queues.
  bool pumpUntil(const std::function<bool()>& predicate) {
    return harness.pumpUntil([&] {
      runFileQueues();
      return predicate();
    });
  }

  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& record : harness.records()) out.push_back(record.event);
    return out;
  }
  std::vector<AccessLogRecord> records(std::string_view event) { return harness.records(event); }
  bool intact() {
    harness.stores().accessLog->flush();
    const auto verified = AccessLogVerifier::verifyDirectory(harness.stores().accessLog->directory());
    EXPECT_TRUE(verified.isIntact()) << verified.summary();
    return verified.isIntact();
  }

  ServerHarness harness;
  TempFolder downloads{"qs-server-ends"};
  ExecutorPool filePool{1};
  std::vector<std::shared_ptr<ManualExecutor>> fileQueues;
  std::shared_ptr<FakeScreenLock> screenLock = std::make_shared<FakeScreenLock>(FakeScreenLock::Behaviour::confirmLate);
  std::shared_ptr<FakePrivacyCurtain> curtain = std::make_shared<FakePrivacyCurtain>();
  HostSession::Services base;
  HostServer* server = nullptr;
  TestDevice device{*DeviceIdentity::fresh()};
  TestDevice::Outcome outcome;
  std::atomic<bool> go{false};
  bool started = false;
  std::string sessionID;
};

// A covered session ends while its lock waits for the system's confirmation: the server learns at
// the end that the privacy screen asked for the lock and asks for none of its own.
TEST(SessionEnds, ACoveredSessionsEndAsksForOneLock) {
  ScopedDiagnosticRecorder lines;
  EndsRig rig;
  rig.connect(DeviceSteps{.privacy = true, .leave = true});
  ASSERT_TRUE(rig.curtain->raised);
  rig.go = true;
  ASSERT_TRUE(rig.harness.pumpUntil([&] { return rig.server->sessionCount() == 0; }));
  rig.harness.settle();
  EXPECT_EQ(rig.screenLock->requests(), 1u);
  EXPECT_FALSE(lines.contains("locking the screen: the session ended"));

  rig.harness.advance(HostSession::lockDelay + 1s);
  EXPECT_EQ(rig.screenLock->requests(), 1u) << "the server locked a second time";
  rig.screenLock->confirmWaiting();
  rig.harness.settle();
  const auto off = rig.records(AccessEvent::privacyOff);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].fields.at("locked").asBool(), true);
  // The locker has its time to show before the cover comes down.
  EXPECT_TRUE(rig.curtain->raised);
  rig.harness.advance(HostSession::lockDelay);
  EXPECT_FALSE(rig.curtain->isOn());
  rig.intact();
}

// The server lets an ended session go at once; the file arriving then still fails, and is recorded,
// when the engine's queue comes round to the end.
TEST(SessionEnds, AFileArrivingWhenTheServerLetsTheSessionGoIsRecordedFailed) {
  // Without lock-on-end: the lock asked for after the end would hold the session.
  EndsRig rig(false);
  rig.connect(DeviceSteps{.offerFile = true, .leave = true});
  rig.go = true;
  ASSERT_TRUE(rig.harness.pumpUntil([&] { return rig.server->sessionCount() == 0; }));
  rig.harness.settle();
  EXPECT_TRUE(rig.records(AccessEvent::fileTransfer).empty());

  rig.runFileQueues();
  rig.harness.settle();
  const auto transfers = rig.records(AccessEvent::fileTransfer);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].fields.at("result").text(), "failed");
  EXPECT_EQ(transfers[0].fields.at("reason").text(), FileTransferHub::connectionEndedText);
  EXPECT_EQ(transfers[0].fields.at("name").text(), "notes.txt");
  EXPECT_EQ(transfers[0].fields.at("session").text(), HostServer::shortID(rig.sessionID));
  EXPECT_TRUE(rig.server->transfers().empty());
  rig.intact();
}

// Quit while a covered session's lock waits for a system that never confirms it and a file is
// arriving: the end's last records (the cover's removal, the failed file) come before "host.stop",
// which is the last record, and the displays come back once quit's bound has passed.
TEST(SessionEnds, QuitWritesHostStopAfterEveryRecordOfTheEnds) {
  ScopedDiagnosticRecorder lines;
  EndsRig rig(true, true);
  rig.connect(DeviceSteps{.privacy = true, .offerFile = true});
  rig.go = true;
  rig.server->shutdown();

  const auto events = rig.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), AccessEvent::hostStop);
  EXPECT_EQ(std::count(events.begin(), events.end(), std::string(AccessEvent::hostStop)), 1);
  const auto off = rig.records(AccessEvent::privacyOff);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].fields.at("reason").text(), "session-end");
  EXPECT_EQ(off[0].fields.at("locked").asBool(), false) << "the lock was not confirmed within quit's bound";
  const auto transfers = rig.records(AccessEvent::fileTransfer);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].fields.at("reason").text(), FileTransferHub::connectionEndedText);
  EXPECT_EQ(rig.records(AccessEvent::sessionEnd).size(), 1u);
  rig.harness.settle();
  EXPECT_FALSE(rig.curtain->isOn());

  // The system confirms the lock during the application's last moments: nothing more is recorded.
  rig.screenLock->confirmWaiting();
  rig.harness.advance(HostSession::lockDelay + 10s);
  EXPECT_EQ(rig.events(), events);
  EXPECT_EQ(rig.screenLock->requests(), 1u);
  rig.intact();
}

// Quit while covered, the system confirming the lock 0.5 s after it was asked for: quit waits for
// the confirmation, the cover is still up then and for 1.5 s after it, and the record says locked.
TEST(SessionEnds, QuitWhileCoveredWaitsForTheLockAndKeepsTheCoverUpAfterIt) {
  EndsRig rig;
  rig.connect(DeviceSteps{.privacy = true});
  ASSERT_TRUE(rig.curtain->raised);
  std::optional<bool> raisedAtConfirmation;
  std::optional<std::uint64_t> confirmedAt;
  rig.screenLock->confirmAfter(rig.harness.queuePointer(), 500ms, [&] {
    raisedAtConfirmation = rig.curtain->raised;
    confirmedAt = rig.harness.queue().now();
  });
  const std::uint64_t quitAt = rig.harness.queue().now();
  rig.go = true;
  rig.server->shutdown();

  ASSERT_TRUE(confirmedAt) << "quit did not wait for the lock's confirmation";
  EXPECT_EQ(*confirmedAt, quitAt + 500'000);
  EXPECT_EQ(raisedAtConfirmation, true) << "the cover came down before the lock";
  const auto events = rig.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), AccessEvent::hostStop);
  const auto off = rig.records(AccessEvent::privacyOff);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].fields.at("reason").text(), "session-end");
  EXPECT_EQ(off[0].fields.at("locked").asBool(), true);
  rig.intact();

  // The application's quit window goes on: the cover stays 1.5 s after the confirmation.
  rig.harness.queue().advanceTo(*confirmedAt + 1'499'000);
  rig.harness.main().runReady();
  EXPECT_TRUE(rig.curtain->raised) << "the cover came down before the locker had its time";
  rig.harness.queue().advanceTo(*confirmedAt + 1'500'000);
  rig.harness.main().runReady();
  EXPECT_FALSE(rig.curtain->isOn());
  EXPECT_EQ(rig.events(), events);
}

// A session ended, and let go by the server, just before quit still has its end under way (its
// privacy lock waiting for the system, its file engine failing the arriving file): quit waits for
// each before "host.stop", and the log verifies.
TEST(SessionEnds, QuitWaitsForTheEndsOfSessionsTheServerAlreadyLetGo) {
  const struct {
    const char* name;
    DeviceSteps steps;
    bool lockOnEnd;
    std::string_view record;
  } cases[] = {
      {"a covered session whose lock waits for the system", DeviceSteps{.privacy = true, .leave = true}, true,
       AccessEvent::privacyOff},
      // Without lock-on-end: the lock asked for after the end would hold the session.
      {"a session whose file was arriving", DeviceSteps{.offerFile = true, .leave = true}, false,
       AccessEvent::fileTransfer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndsRig rig(c.lockOnEnd);
    rig.screenLock->confirmAfter(rig.harness.queuePointer(), 500ms);
    rig.connect(c.steps);
    rig.go = true;
    ASSERT_TRUE(rig.harness.pumpUntil([&] { return rig.server->sessionCount() == 0; }));
    rig.harness.settle();
    ASSERT_TRUE(rig.records(c.record).empty()) << "nothing was left under way at quit";

    rig.server->shutdown();
    const auto events = rig.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), AccessEvent::hostStop);
    const auto recorded = std::count(events.begin(), events.end(), std::string(c.record));
    EXPECT_EQ(recorded, 1) << "not recorded before host.stop";
    if (recorded == 1 && c.record == AccessEvent::privacyOff) {
      EXPECT_EQ(rig.records(AccessEvent::privacyOff).at(0).fields.at("locked").asBool(), true);
    }
    rig.intact();

    rig.runFileQueues();
    rig.harness.advance(12s);
    EXPECT_EQ(rig.events(), events) << "recorded after host.stop";
  }
}

}  // namespace
}  // namespace qs::test

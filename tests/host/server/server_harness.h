#pragma once
// The host server over fakes, for tests: the main executor and the host queue are ManualExecutors,
// sockets are real (loopback) with their completions posted to the host queue, the preferences live
// in a FaultFileSystem, the access log is real in a temporary folder. Sessions come from a factory
// that makes RecordingSessions, which keep what the server asked of them and can take datagram
// flows with a real DatagramOpener. A recording session can play its own teardown: given a teardown
// queue, its end runs there once and raises `ended` like a real session's.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/accesslog/access_log.h"
#include "kit/base/asio_executor.h"
#include "kit/channel/datagram_opener.h"
#include "kit/store/preferences_store.h"
#include "kit/store/protected_defaults.h"
#include "host/host_stores.h"
#include "host/server/host_server.h"
#include "host/server/server_session.h"
#include "tests/support/fake_host_displays.h"
#include "tests/support/fake_host_permissions.h"
#include "tests/support/fake_item_store.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/fake_screen_lock.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/manual_executor.h"
#include "tests/support/recording_presenter.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_relay/io_thread.h"

namespace qs::test {

// A session as the server sees it, recording every request. Thread-safe, so the stress test can run
// it on real executors.
class RecordingSession final : public ServerSession, public std::enable_shared_from_this<RecordingSession> {
 public:
  struct End {
    std::optional<std::string> message;
    std::optional<std::string> detail;
    SessionEndCause cause;
  };

  RecordingSession(std::string id, HostServer::Intake intake) : id_(std::move(id)), intake_(std::move(intake)) {}

  const std::string& id() const override { return id_; }
  void start() override { started_ = true; }
  void end(std::optional<std::string> message, std::optional<std::string> detail, SessionEndCause cause) override {
    std::shared_ptr<Executor> queue;
    {
      std::lock_guard hold(mutex_);
      ends_.push_back(End{message, detail, cause});
      queue = teardownQueue_;
    }
    if (!queue) return;
    queue->post([self = shared_from_this(), message, detail, cause] { self->teardown(message, detail, cause); });
  }
  void pairingAnswered(bool accepted, std::optional<DevicePermissions> permissions) override {
    std::lock_guard hold(mutex_);
    pairingAnswers_.push_back({accepted, permissions});
  }
  void confirmationAnswered(ConfirmationAnswer answer) override {
    std::lock_guard hold(mutex_);
    confirmationAnswers_.push_back(answer);
  }
  void lockScreenSoon() override { ++lockRequests_; }
  bool endedForLocking() const override { return endedForLocking_; }
  bool lockedForPrivacy() const override { return lockedForPrivacy_; }
  void shareRelay(std::optional<RelayConfig> config) override {
    std::lock_guard hold(mutex_);
    shared_.push_back(std::move(config));
  }
  void displaysChanged() override { ++displayNotices_; }
  void deviceRemoved(std::string_view key) override {
    std::lock_guard hold(mutex_);
    removed_.emplace_back(key);
  }
  void rightsChanged(DevicePermissions permissions) override {
    std::lock_guard hold(mutex_);
    rights_.push_back(permissions);
  }
  std::optional<std::string> peerKey() const override {
    std::lock_guard hold(mutex_);
    return peerKey_;
  }
  std::shared_ptr<DatagramOpener> flowOpener() const override {
    std::lock_guard hold(mutex_);
    return eligible_ ? opener_ : nullptr;
  }
  void adoptFlow(std::shared_ptr<DirectFlow> flow, Bytes first) override {
    std::shared_ptr<DirectFlow> previous;
    {
      std::lock_guard hold(mutex_);
      previous = std::exchange(flow_, flow);
      received_.push_back(std::move(first));
      ++adoptions_;
    }
    if (previous) previous->cancel();
    flow->receive([weak = weak_from_this()](Bytes datagram) {
      auto self = weak.lock();
      if (!self) return;
      auto opener = self->flowOpener();
      auto plaintext = opener ? opener->open(datagram) : std::nullopt;
      std::lock_guard hold(self->mutex_);
      if (plaintext) {
        self->received_.push_back(std::move(*plaintext));
      } else {
        ++self->refused_;
      }
    });
  }

  // ---- Test side ----
  void makeEligible(std::shared_ptr<DatagramOpener> opener) {
    std::lock_guard hold(mutex_);
    opener_ = std::move(opener);
    eligible_ = true;
  }
  void setPeerKey(std::string key) {
    std::lock_guard hold(mutex_);
    peerKey_ = std::move(key);
  }
  void raise(const Event& event) { intake_.onEvent(shared_from_this(), event); }
  // The flags a teardown would set.
  void setEndFlags(bool forLocking, bool privacyLocked) {
    endedForLocking_ = forLocking;
    lockedForPrivacy_ = privacyLocked;
  }
  // From now on end() runs a teardown on `queue`: once, the hook (which may record what a real
  // teardown records), then `ended` with the end's message and cause.
  void tearDownOn(std::shared_ptr<Executor> queue, std::function<void(RecordingSession&)> hook = {}) {
    std::lock_guard hold(mutex_);
    teardownQueue_ = std::move(queue);
    teardownHook_ = std::move(hook);
  }
  struct PairingAnswer {
    bool accepted;
    std::optional<DevicePermissions> permissions;
    friend bool operator==(const PairingAnswer&, const PairingAnswer&) = default;
  };
  std::vector<PairingAnswer> pairingAnswers() const {
    std::lock_guard hold(mutex_);
    return pairingAnswers_;
  }
  std::vector<ConfirmationAnswer> confirmationAnswers() const {
    std::lock_guard hold(mutex_);
    return confirmationAnswers_;
  }
  int lockRequests() const { return lockRequests_; }
  bool tornDown() const { return tornDown_; }
  const HostServer::Intake& intake() const { return intake_; }
  bool started() const { return started_; }
  int displayNotices() const { return displayNotices_; }
  std::vector<End> ends() const {
    std::lock_guard hold(mutex_);
    return ends_;
  }
  std::vector<std::optional<RelayConfig>> shared() const {
    std::lock_guard hold(mutex_);
    return shared_;
  }
  std::vector<std::string> removed() const {
    std::lock_guard hold(mutex_);
    return removed_;
  }
  std::vector<DevicePermissions> rights() const {
    std::lock_guard hold(mutex_);
    return rights_;
  }
  std::vector<Bytes> received() const {
    std::lock_guard hold(mutex_);
    return received_;
  }
  int refused() const {
    std::lock_guard hold(mutex_);
    return refused_;
  }
  int adoptions() const {
    std::lock_guard hold(mutex_);
    return adoptions_;
  }
  std::shared_ptr<DirectFlow> flow() const {
    std::lock_guard hold(mutex_);
    return flow_;
  }

 private:
  void teardown(const std::optional<std::string>& message, const std::optional<std::string>&, SessionEndCause cause) {
    if (tornDown_.exchange(true)) return;
    std::function<void(RecordingSession&)> hook;
    {
      std::lock_guard hold(mutex_);
      hook = teardownHook_;
    }
    if (hook) hook(*this);
    raise(HostSession::Ended{message, cause});
  }

  std::string id_;
  HostServer::Intake intake_;
  std::atomic<bool> endedForLocking_{false};
  std::atomic<bool> lockedForPrivacy_{false};
  std::atomic<int> lockRequests_{0};
  std::atomic<bool> tornDown_{false};
  std::shared_ptr<Executor> teardownQueue_;
  std::function<void(RecordingSession&)> teardownHook_;
  std::vector<PairingAnswer> pairingAnswers_;
  std::vector<ConfirmationAnswer> confirmationAnswers_;
  std::atomic<bool> started_{false};
  std::atomic<int> displayNotices_{0};
  mutable std::mutex mutex_;
  std::vector<End> ends_;
  std::vector<std::optional<RelayConfig>> shared_;
  std::vector<std::string> removed_;
  std::vector<DevicePermissions> rights_;
  std::optional<std::string> peerKey_;
  bool eligible_ = false;
  std::shared_ptr<DatagramOpener> opener_;
  std::shared_ptr<DirectFlow> flow_;
  std::vector<Bytes> received_;
  int refused_ = 0;
  int adoptions_ = 0;
};

// An advertiser whose registration the test reports.
class ScriptedAdvertiser final : public ServiceAdvertiser {
 public:
  std::unique_ptr<Advertisement> advertise(std::string_view, std::uint16_t, Failure) override { return nullptr; }
  std::unique_ptr<Advertisement> announce(std::string_view name, std::uint16_t port, StateChange changed) override {
    std::lock_guard hold(mutex_);
    name_ = std::string(name);
    port_ = port;
    changed_ = std::move(changed);
    return std::make_unique<Advertisement>();
  }
  void report(ServiceAdvertiser::State state) {
    StateChange changed;
    {
      std::lock_guard hold(mutex_);
      changed = changed_;
    }
    ASSERT_TRUE(changed) << "nothing was announced";
    changed(state);
  }
  std::string name() const {
    std::lock_guard hold(mutex_);
    return name_;
  }
  std::uint16_t port() const {
    std::lock_guard hold(mutex_);
    return port_;
  }

 private:
  mutable std::mutex mutex_;
  std::string name_;
  std::uint16_t port_ = 0;
  StateChange changed_;
};

class ServerHarness {
 public:
  static constexpr std::string_view hostName = "Test Computer";

  ServerHarness() : pool_(1) {
    files_->addDirectories("/config");
    defaults_ = std::make_shared<PreferencesStore>("/config/preferences.json", files_);
    stores_ = HostStores::make(HostStores::Sources{defaults_, items_, folder_.path() + "/AccessLog", pool_.makeExecutor(),
                                                   std::make_shared<ManualExecutor>(),
                                                   std::make_shared<FakePasteboard>()});
  }

  ~ServerHarness() {
    server_.reset();
    main_->runReady();
    queue_->runReady();
    ProtectedDefaults::uninstall(*defaults_);
  }

  // The services a test may change before make().
  HostServer::Services& services() {
    if (!services_) {
      services_.emplace();
      services_->main = main_;
      services_->queue = queue_;
      services_->socketExecutor = queue_->ioExecutor(io_.context());
      services_->stores = stores_;
      services_->permissions = permissions_;
      services_->advertiser = advertiser_;
      services_->displays = displays_;
      services_->hostName = [] { return std::string(hostName); };
      services_->version = "1.2.3";
      services_->controlPort = 0;
      services_->presenter = presenter_;
      services_->enableAccessibility = [this] { ++accessibilityRequests_; };
      services_->drainQueue = [queue = queue_] { queue->runReady(); };
      services_->awaitEnds = [this](const std::function<bool()>& settled, std::chrono::microseconds limit) {
        return awaitEnds(settled, limit);
      };
      services_->wallClock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(490'000)); };
      services_->makeSession = [this](HostServer::Intake intake) -> std::shared_ptr<ServerSession> {
        auto session = std::make_shared<RecordingSession>(nextID(), std::move(intake));
        std::lock_guard hold(madeLock_);
        made_.push_back(session);
        return session;
      };
    }
    return *services_;
  }

  HostServer& make() {
    server_ = HostServer::create(services());
    return *server_;
  }
  HostServer& server() { return *server_; }
  std::shared_ptr<HostServer>& serverPointer() { return server_; }

  // Runs both executors (no time passes) until neither has anything ready.
  void settle() {
    while (main_->runReady() + queue_->runReady() > 0) {
    }
  }
  // Runs both executors, waiting for real I/O, until the predicate holds.
  bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return queue_->pumpUntil([&] {
      main_->runReady();
      return predicate();
    }, limit);
  }
  void advance(std::chrono::microseconds by) {
    const std::uint64_t target = main_->now() + static_cast<std::uint64_t>(by.count());
    main_->advanceTo(target);
    queue_->advanceTo(target);
    settle();
  }

  // Queues of the test's own (file engines on manual executors) that run wherever the real ones would
  // run on threads of their own meanwhile: during shutdown's wait for the ends.
  void runDuringQuit(std::function<std::size_t()> run) { duringQuit_ = std::move(run); }

  // Shutdown's wait for the ends, as the real one but in virtual time: the host queue runs, and its
  // clock moves to each timer in turn up to the limit (the main thread's does not: it is the one
  // waiting); ends that other threads record are waited for in real time.
  bool awaitEnds(const std::function<bool()>& settled, std::chrono::microseconds limit) {
    const std::uint64_t deadline = queue_->now() + static_cast<std::uint64_t>(limit.count());
    const auto wallLimit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!settled()) {
      if (queue_->runReady() + (duringQuit_ ? duringQuit_() : 0) > 0) continue;
      if (const auto next = queue_->nextDue(); next && *next <= deadline) {
        queue_->advanceTo(*next);
        continue;
      }
      if (std::chrono::steady_clock::now() > wallLimit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // A connection for intake that was never connected (the tests of the registry need none).
  HostServer::Connection idleConnection() {
    return HostServer::Connection{std::make_shared<asio::ip::tcp::socket>(queue_->ioExecutor(io_.context())), nullptr,
                                  std::nullopt, {}};
  }

  std::vector<std::shared_ptr<RecordingSession>> made() const {
    std::lock_guard hold(madeLock_);
    return made_;
  }
  std::shared_ptr<RecordingSession> made(std::size_t index) const {
    std::lock_guard hold(madeLock_);
    return index < made_.size() ? made_[index] : nullptr;
  }

  // Lets go of the harness's hold on a made session.
  void release(std::size_t index) {
    std::lock_guard hold(madeLock_);
    made_.at(index) = nullptr;
  }

  std::vector<AccessLogRecord> records(std::string_view event = {}) {
    stores_.accessLog->flush();
    std::vector<AccessLogRecord> out;
    for (const auto& entry : stores_.accessLog->recent(10'000)) {
      if (const auto* record = entry.record(); record && (event.empty() || record->event == event)) out.push_back(*record);
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  // What real sessions of this harness share: its queues, stores and preferences, a fresh host
  // identity and a screen lock that confirms every lock.
  HostSession::Services realSessionServices() const {
    HostSession::Services base;
    base.queue = queue_;
    base.main = main_;
    base.identity = std::make_shared<DeviceIdentity>(*DeviceIdentity::fresh());
    base.peers = std::make_shared<PairedPeers>(defaults_);
    base.rights = std::make_shared<PeerPermissions>(defaults_);
    base.marks = std::make_shared<HardenedPeers>(defaults_);
    base.stores = stores_;
    base.screenLock = std::make_shared<FakeScreenLock>();
    base.hostName = [] { return std::string(hostName); };
    return base;
  }

  ManualExecutor& main() { return *main_; }
  std::shared_ptr<Executor> mainPointer() const { return main_; }
  std::shared_ptr<Executor> queuePointer() const { return queue_; }
  ManualExecutor& queue() { return *queue_; }
  asio::io_context& reactor() { return io_.context(); }
  const HostStores& stores() const { return stores_; }
  const std::shared_ptr<PreferencesStore>& defaults() const { return defaults_; }
  FaultFileSystem& files() { return *files_; }
  FakeHostPermissions& permissions() { return *permissions_; }
  ScriptedAdvertiser& advertiser() { return *advertiser_; }
  FakeHostDisplays& displays() { return *displays_; }
  RecordingPresenter& presenter() { return *presenter_; }
  int accessibilityRequests() const { return accessibilityRequests_; }

 private:
  std::string nextID() {
    char text[40];
    const unsigned n = ++counter_;
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", n, n);
    return text;
  }

  TempFolder folder_{"qs-server"};
  IoThread io_;
  std::shared_ptr<ManualExecutor> main_ = std::make_shared<ManualExecutor>();
  std::shared_ptr<ManualExecutor> queue_ = std::make_shared<ManualExecutor>();
  ExecutorPool pool_;
  std::shared_ptr<FaultFileSystem> files_ = std::make_shared<FaultFileSystem>();
  std::shared_ptr<FakeItemStore> items_ = std::make_shared<FakeItemStore>();
  std::shared_ptr<PreferencesStore> defaults_;
  HostStores stores_;
  std::shared_ptr<FakeHostPermissions> permissions_ = std::make_shared<FakeHostPermissions>();
  std::shared_ptr<ScriptedAdvertiser> advertiser_ = std::make_shared<ScriptedAdvertiser>();
  std::shared_ptr<FakeHostDisplays> displays_ = std::make_shared<FakeHostDisplays>();
  std::shared_ptr<RecordingPresenter> presenter_ = std::make_shared<RecordingPresenter>();
  int accessibilityRequests_ = 0;
  std::optional<HostServer::Services> services_;
  std::shared_ptr<HostServer> server_;
  std::function<std::size_t()> duringQuit_;
  mutable std::mutex madeLock_;
  std::vector<std::shared_ptr<RecordingSession>> made_;
  unsigned counter_ = 0;
};

}  // namespace qs::test

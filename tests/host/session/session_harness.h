#pragma once
// The host server as far as a session relies on it, for tests: it accepts on loopback (or hands a
// relayed connection over), creates the session as the server's intake would, records its events on
// the main thread and answers prompts when the test says so. Like the server, it lets go of its
// session once the `ended` event has reached the main thread: whatever the session left running
// must hold what it needs, and a test that reads the session after its end holds it itself. The host queue and the main thread
// are ManualExecutors; the sockets' reactor runs on a thread of its own and their completions are
// posted to the host queue, so the session meets real sockets in virtual time. The access log is
// real, in a temporary folder, on a real executor.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <net/if.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/accesslog/access_log.h"
#include "kit/base/asio_executor.h"
#include "kit/channel/device_identity.h"
#include "kit/relay/relay_line.h"
#include "kit/relay/relay_route.h"
#include "kit/relay/relay_stream.h"
#include "kit/store/preferences_store.h"
#include "kit/store/protected_defaults.h"
#include "kit/trust/hardened_peers.h"
#include "kit/trust/paired_peers.h"
#include "kit/trust/peer_permissions.h"
#include "host/host_stores.h"
#include "host/session/host_session.h"
#include "tests/support/fake_host_permissions.h"
#include "tests/support/fake_input_probes.h"
#include "tests/support/fake_item_store.h"
#include "tests/support/fake_privacy_curtain.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/fake_screen_lock.h"
#include "tests/support/manual_executor.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_relay/io_thread.h"

namespace qs::test {

inline constexpr std::string_view harnessHostName = "Test Computer";
// What the harness's computer tells a direct device about itself.
inline constexpr std::string_view harnessIPv4 = "192.168.1.5";
inline constexpr std::string_view harnessMAC = "3c:22:fb:01:02:03";
inline constexpr std::string_view harnessKeyboard = "de";
inline constexpr std::string_view harnessPrefsPath = "/home/u/.config/quillspan/preferences.json";

class SessionHarness {
 public:
  struct Options {
    // The preferences' file system (a FaultFileSystem, say); absent: the real one in a temporary folder.
    std::shared_ptr<StoreFileSystem> files;
    std::optional<RekeyPolicy> rekeyPolicy;
    // Last changes to the services the session is made with (an injector, say).
    std::function<void(HostSession::Services&)> adjustServices;
  };

  SessionHarness() : SessionHarness(Options{}) {}
  explicit SessionHarness(Options options)
      : options_(std::move(options)),
        queue_(std::make_shared<ManualExecutor>()),
        main_(std::make_shared<ManualExecutor>()),
        pool_(1),
        hostIdentity_(std::make_shared<DeviceIdentity>(*DeviceIdentity::fresh())) {
    auto defaults = options_.files ? std::make_shared<PreferencesStore>(std::string(harnessPrefsPath), options_.files)
                                   : std::make_shared<PreferencesStore>(folder_.path() + "/config/preferences.json");
    makeSysfs();
    inputProbes_->setKeyboardLanguage(std::string(harnessKeyboard));
    stores_ = HostStores::make(HostStores::Sources{defaults, items_,
                                                   folder_.path() + "/AccessLog", pool_.makeExecutor(),
                                                   std::make_shared<ManualExecutor>(),
                                                   std::make_shared<FakePasteboard>()});
    peers_ = std::make_shared<PairedPeers>(defaults);
    rights_ = std::make_shared<PeerPermissions>(defaults);
    marks_ = std::make_shared<HardenedPeers>(defaults);
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
        queue_->ioExecutor(io_.context()), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }

  ~SessionHarness() {
    std::error_code ignored;
    acceptor_->close(ignored);
    if (auto session = this->session()) session->end(std::nullopt, std::nullopt, SessionEndCause::hostQuit);
    // The end hands work to the main thread and back (the stream's and the curtain's last steps).
    for (int round = 0; round < 4; ++round) {
      queue_->runReady();
      main_->runReady();
    }
    session_.reset();
    last_.reset();
    ProtectedDefaults::uninstall(*stores_.defaults);
  }

  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }
  ManualExecutor& queue() { return *queue_; }
  ManualExecutor& main() { return *main_; }
  const HostStores& stores() const { return stores_; }
  PairedPeers& peers() { return *peers_; }
  HardenedPeers& marks() { return *marks_; }
  FakeScreenLock& screenLock() { return *screenLock_; }
  FakePrivacyCurtain& curtain() { return *curtain_; }
  const std::shared_ptr<FakeItemStore>& items() const { return items_; }
  FakeHostPermissions& permissions() { return *permissions_; }
  std::string accessLogFolder() const { return folder_.path() + "/AccessLog"; }
  // The session while the harness holds it, else while anything else still does.
  std::shared_ptr<HostSession> session() const { return session_ ? session_ : last_.lock(); }
  // The harness has let go of its session, as the server does after `ended`.
  bool released() const { return !session_; }
  const std::vector<HostSession::Event>& events() const { return events_; }

  // Runs both queues (no time passes) until the predicate holds.
  bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return queue_->pumpUntil([&] {
      main_->runReady();
      return predicate();
    }, limit);
  }
  // Moves virtual time on both queues.
  void advance(std::chrono::microseconds by) {
    main_->advance(by);
    queue_->advance(by);
    main_->runReady();
  }

  // Accepts the next connection (the device connects first) and makes a session on it, started
  // unless asked not to.
  bool acceptDirect(bool start = true) {
    auto socket = std::make_shared<asio::ip::tcp::socket>(queue_->ioExecutor(io_.context()));
    bool accepted = false;
    std::error_code error;
    acceptor_->async_accept(*socket, [&](std::error_code ec) {
      error = ec;
      accepted = true;
    });
    if (!queue_->pumpUntil([&] { return accepted; }) || error) return false;
    session_ = HostSession::create(services(), socket, recorder());
    last_ = session_;
    if (start) session_->start();
    return true;
  }

  // Hands over a relayed connection to a relay end listening on `relayPort` (the test device).
  void acceptRelayed(std::uint16_t relayPort) {
    auto stream = RelayStream::create(queue_->ioExecutor(io_.context()), "127.0.0.1", relayPort,
                                      Relay::Transport::plain());
    Relay::Route route;
    route.server = "127.0.0.1";
    route.token.fill(0xA5);
    startSession(HostSession::createRelayed(services(), stream, route, Relay::acceptMessage(route.token), recorder()));
  }

  // The events of one kind, in order.
  template <typename Kind>
  std::vector<Kind> eventsOf() const {
    std::vector<Kind> out;
    for (const auto& event : events_) {
      if (const auto* e = std::get_if<Kind>(&event)) out.push_back(*e);
    }
    return out;
  }

  std::vector<AccessLogRecord> records() {
    stores_.accessLog->flush();
    std::vector<AccessLogRecord> out;
    for (const auto& entry : stores_.accessLog->recent(1000)) {
      if (const auto* record = entry.record()) out.push_back(*record);
    }
    return out;
  }

 private:
  HostSession::Services services() {
    HostSession::Services services;
    services.queue = queue_;
    services.main = main_;
    services.identity = hostIdentity_;
    services.udpPort = 47801;
    services.peers = peers_;
    services.rights = rights_;
    services.marks = marks_;
    services.stores = stores_;
    services.screenLock = screenLock_;
    services.permissions = permissions_;
    services.curtain = curtain_;
    services.inputProbes = inputProbes_;
    services.rekeyPolicy = options_.rekeyPolicy;
    services.interfaces = [] {
      return std::optional<HostAddresses::Snapshot>(HostAddresses::Snapshot{
          {"lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1"}, {"eth0", IFF_UP, std::string(harnessIPv4)}});
    };
    services.sysfsRoot = folder_.path() + "/sys";
    services.downloadsFolder = folder_.path() + "/Downloads/Quillspan";
    services.makeFileQueue = [this] { return std::shared_ptr<Executor>(pool_.makeExecutor()); };
    services.hostName = [] { return std::string(harnessHostName); };
    if (options_.adjustServices) options_.adjustServices(services);
    return services;
  }

  // As the server's callback: copies the event onto the main thread, and there lets go of an ended
  // session.
  HostSession::EventCallback recorder() {
    return [this](const std::shared_ptr<HostSession>& session, const HostSession::Event& event) {
      main_->post([this, event, from = session.get()] {
        events_.push_back(event);
        if (std::holds_alternative<HostSession::Ended>(event) && session_.get() == from) session_.reset();
      });
    };
  }

  // One wired interface with a device link, as sysfs shows it.
  void makeSysfs() {
    const std::filesystem::path root = folder_.path() + "/sys";
    const auto eth0 = root / "class" / "net" / "eth0";
    std::filesystem::create_directories(eth0);
    std::filesystem::create_directories(root / "devices" / "pci0000:00");
    std::filesystem::create_directory_symlink(root / "devices" / "pci0000:00", eth0 / "device");
    std::ofstream(eth0 / "ifindex") << "2\n";
    std::ofstream(eth0 / "type") << "1\n";
    std::ofstream(eth0 / "address") << harnessMAC << "\n";
  }

  void startSession(std::shared_ptr<HostSession> session) {
    session_ = std::move(session);
    last_ = session_;
    session_->start();
  }

  Options options_;
  TempFolder folder_{"qs-session"};
  IoThread io_;
  std::shared_ptr<ManualExecutor> queue_;
  std::shared_ptr<ManualExecutor> main_;
  ExecutorPool pool_;
  std::shared_ptr<const DeviceIdentity> hostIdentity_;
  std::shared_ptr<FakeItemStore> items_ = std::make_shared<FakeItemStore>();
  HostStores stores_;
  std::shared_ptr<PairedPeers> peers_;
  std::shared_ptr<PeerPermissions> rights_;
  std::shared_ptr<HardenedPeers> marks_;
  std::shared_ptr<FakeScreenLock> screenLock_ = std::make_shared<FakeScreenLock>();
  std::shared_ptr<FakePrivacyCurtain> curtain_ = std::make_shared<FakePrivacyCurtain>();
  std::shared_ptr<FakeHostPermissions> permissions_ = std::make_shared<FakeHostPermissions>();
  std::shared_ptr<FakeInputProbes> inputProbes_ = std::make_shared<FakeInputProbes>();
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<HostSession> session_;
  std::weak_ptr<HostSession> last_;
  std::vector<HostSession::Event> events_;
};

}  // namespace qs::test

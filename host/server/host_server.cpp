/*
 * Brings the host up and keeps its status line in step with the listeners and the announcement.
 * start() installs the hooks, loads and publishes state, then opens the datagram socket; its port
 * is passed on to the control listener, which is opened in a later task on the main executor.
 * Reports from other threads are posted to that executor with a weak reference, so members change
 * there without locks. Listener texts go through listenerStatus_, which is kept apart from the
 * published status_ so that it survives while a device is connected.
 */
#include "host/server/host_server.h"

#include <utility>

#include "kit/channel/cipher_suite.h"
#include "host/host_log.h"
#include "host/host_os.h"

namespace qs {

namespace {

constexpr std::string_view accessLogLinePrefix = "access log: ";
constexpr std::string_view startedLinePrefix = "host started: screenRecording=";
constexpr std::string_view accessibilityLinePart = " accessibility=";

std::string_view flagText(bool on) { return on ? "true" : "false"; }

}  // namespace

std::shared_ptr<HostServer> HostServer::create(Services services) {
  return std::shared_ptr<HostServer>(new HostServer(std::move(services)));
}

// The pairing, permission and hardening stores share one defaults store. Flags are assigned
// directly rather than published, since no change callback can be set before construction ends.
HostServer::HostServer(Services services)
    : services_(std::move(services)),
      settings_(services_.stores.defaults),
      peers_(std::make_shared<PairedPeers>(services_.stores.defaults)),
      rights_(std::make_shared<PeerPermissions>(services_.stores.defaults)),
      marks_(std::make_shared<HardenedPeers>(services_.stores.defaults)) {
  if (services_.permissions) {
    screenRecordingGranted_ = services_.permissions->screenCapture();
    accessibilityGranted_ = services_.permissions->inputPosting();
    desktopAccessibility_ = services_.permissions->accessibility();
  }
  if (services_.stores.accessLog) accessLogStatus_ = services_.stores.accessLog->status();
}

// These services are shared and may outlive the server, so its hooks are taken out of them. The
// hooks hold it weakly, so one already under way finds nothing to lock.
HostServer::~HostServer() {
  displayDebounce_.cancel();
  if (services_.screenLock) services_.screenLock->setReport({});
  if (services_.stores.protectedDefaults) services_.stores.protectedDefaults->handOverEvents({});
  if (services_.stores.accessLog) services_.stores.accessLog->setOnStatusChange({});
}

void HostServer::start() {
  if (started_) return;
  started_ = true;

  if (services_.displays) {
    services_.displays->setOnChange([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->displaysChanged();
    });
  }
  // One call hands over the events raised so far and installs the handler: an event raised in
  // between cannot be lost.
  if (services_.stores.protectedDefaults) {
    // Runs on the thread that raised the event, without a hop to the main executor:
    // reportIntegrityEvent accepts any thread and records at once.
    services_.stores.protectedDefaults->handOverEvents([weak = weak_from_this()](const ProtectedDefaults::Event& event) {
      if (auto self = weak.lock()) self->reportIntegrityEvent(event);
    });
  }
  auto& accessLog = services_.stores.accessLog;
  if (accessLog) {
    std::string line(accessLogLinePrefix);
    line += accessLog->directory().string();
    hostLog(line);
    // The weak reference is locked only inside the posted task. Locking it on the log's own thread
    // could make that thread drop the last reference and run the destructor there.
    accessLog->setOnStatusChange([weak = weak_from_this(), main = services_.main](const AccessLog::Status& status) {
      main->post([weak, status] {
        if (auto self = weak.lock()) self->publish(Field::accessLogStatus, self->accessLogStatus_, status);
      });
    });
  }
  if (services_.screenLock) {
    services_.screenLock->setReport([weak = weak_from_this(), main = services_.main](const ScreenLock::Outcome& outcome) {
      main->post([weak, outcome] {
        if (auto self = weak.lock()) self->screenLockAnswered(outcome);
      });
    });
  }
  // The start record copies the settings members, which hold their built-in defaults until this
  // reload, so it has to come first.
  reloadSettings();
  recordHostStart();

  publish(Field::pairedDevices, pairedDevices_, peers_->all());
  publish(Field::hardenedDevices, hardenedDevices_, marks_->all());
  refreshDevicePermissions();
  refreshPermissionFlags();

  std::string line(startedLinePrefix);
  line += flagText(screenRecordingGranted_);
  line += accessibilityLinePart;
  line += flagText(accessibilityGranted_);
  hostLog(line);

  openDatagramListener();
}

// Needs the settings loaded and setRelayConfiguredAtStart() already called, as it records both.
// Without an access log nothing is written and no purge is scheduled.
void HostServer::recordHostStart() {
  auto& accessLog = services_.stores.accessLog;
  if (!accessLog) return;
  const std::string version = services_.version.empty() ? std::string(unknownVersion) : services_.version;
  AccessLogFields fields{
      {"hardened", CipherSuite::hardenedAvailable()},
      {"requireHardened", requireHardened_},
      {"confirmConnections", confirmConnections_},
      {"lockOnEnd", lockOnEnd_},
      {"shareRelay", shareRelay_},
      {"relay", relayConfiguredAtStart_},
      {"idleMinutes", idleMinutes_},
      {"retentionMonths", logRetentionMonths_},
  };
  accessLog->hostStarted(version, hostOS, fields);
  accessLog->startDailyPurge();
}

void HostServer::openDatagramListener() {
  std::error_code error;
  // A failure here ends start-up: the control listener is not opened either, and the status keeps
  // the port error.
  auto socket = ControlListener::openDatagramSocket(services_.socketExecutor, error);
  if (!socket) {
    std::string text(portFailedPrefix);
    text += error.message();
    setListenerStatus(std::move(text));
    return;
  }
  // The socket was bound to port 0, so this is the port the system chose; it accompanies every
  // connection given to accept().
  const std::uint16_t port = socket->local_endpoint(error).port();
  // The demultiplexer calls back away from the main executor, so the flow and its first datagram
  // move into a task there. If the server has gone by then, nobody else would end the flow, hence
  // the cancel.
  demux_ = UdpFlowDemux::create(socket, services_.queue,
                                [weak = weak_from_this(), main = services_.main](std::shared_ptr<UdpFlowDemux::Flow> flow, Bytes first) {
                                  main->post([weak, flow = std::move(flow), first = std::move(first)]() mutable {
                                    if (auto self = weak.lock()) {
                                      self->routeDatagramFlow(std::move(flow), std::move(first));
                                    } else {
                                      flow->cancel();
                                    }
                                  });
                                });
  demux_->start();
  // A bound datagram socket is ready at once; the control listener follows on the main executor.
  onMain([port](HostServer& self) { self.openControlListener(port); });
}

void HostServer::openControlListener(std::uint16_t udpPort) {
  // Stored before the early return, so a repeated call still updates the port although the
  // listener is kept.
  udpPortForSessions_ = udpPort;
  if (tcpListener_) return;
  std::error_code error;
  tcpListener_ = ControlListener::open(services_.socketExecutor, services_.queue, services_.controlPort, error);
  if (!tcpListener_) {
    std::string text(advertiseFailedPrefix);
    text += error.message();
    setListenerStatus(std::move(text));
    return;
  }
  // The port is announced before accepting starts. It is already listening, so a device that
  // connects in between waits in the backlog.
  advertise(tcpListener_->port());
  tcpListener_->start(
      [weak = weak_from_this(), main = services_.main, udpPort](std::shared_ptr<asio::ip::tcp::socket> socket) {
        main->post([weak, socket = std::move(socket), udpPort]() mutable {
          // A server that is gone leaves the connection alone; closing the socket's last holder
          // closes it.
          if (auto self = weak.lock()) self->accept(Connection{std::move(socket), nullptr, std::nullopt, {}}, udpPort);
        });
      },
      [weak = weak_from_this(), main = services_.main](const std::error_code& failure) {
        main->post([weak, failure] {
          if (auto self = weak.lock()) self->controlListenerFailed(failure);
        });
      });
  // With an advertiser this normally still reads as starting, because the announcement's answer
  // arrives in a later task; without one it reads as ready straight away.
  setListenerStatus(readyStatus());
}

void HostServer::advertise(std::uint16_t port) {
  if (!services_.advertiser) return;
  const std::string name = services_.hostName ? services_.hostName() : std::string("Mac");
  advertisement_ = services_.advertiser->announce(
      name, port, [weak = weak_from_this(), main = services_.main](const ServiceAdvertiser::State& state) {
        main->post([weak, state] {
          if (auto self = weak.lock()) self->advertisementChanged(state);
        });
      });
}

void HostServer::advertisementChanged(const ServiceAdvertiser::State& state) {
  // Stored first, because readyStatus() below builds its text from it.
  advertisementState_ = state;
  if (state.registered) {
    std::string line("DNS-SD: registered as ");
    line += state.name;
    hostLog(line);
  } else {
    std::string line("DNS-SD: not registered: ");
    line += state.reason;
    hostLog(line);
  }
  // Only a status that speaks of the listener's readiness follows the announcement; a listener
  // failure stays, and a connected device's line until its session ends.
  const bool readiness = listenerStatus_ == readyText || listenerStatus_ == startingText ||
                         listenerStatus_.rfind(advertiseFailedPrefix, 0) == 0;
  // A control listener that could not be opened uses the same prefix as a failed announcement; the
  // tcpListener_ test keeps that error in place.
  if (!readiness || !tcpListener_) return;
  listenerStatus_ = readyStatus();
  // With a device connected only listenerStatus_ changes, and the new text waits there until the
  // session is over.
  if (!activeSession_) publish(Field::status, status_, listenerStatus_);
}

void HostServer::setListenerStatus(std::string text) {
  listenerStatus_ = std::move(text);
  publish(Field::status, status_, listenerStatus_);
}

std::string HostServer::readyStatus() const {
  if (!services_.advertiser) return std::string(readyText);
  // Until the announcement is confirmed, devices cannot find the host: no ready text yet.
  if (!advertisementState_) return std::string(startingText);
  if (advertisementState_->registered) return std::string(readyText);
  std::string text(advertiseFailedPrefix);
  text += advertisementState_->reason;
  return text;
}

// This prefix is not among the readiness texts, so a later announcement change cannot cover the
// failure.
void HostServer::controlListenerFailed(const std::error_code& error) {
  std::string text(listenerFailedPrefix);
  text += error.message();
  setListenerStatus(std::move(text));
}

// Can differ from the configured port when that one was taken and the listener fell back to a free
// one.
std::optional<std::uint16_t> HostServer::controlPort() const {
  if (!tcpListener_) return std::nullopt;
  return tcpListener_->port();
}

void HostServer::displaysChanged() {
  // displayDebounce_ is used without a lock, so a call from another thread is repeated on the main
  // executor.
  if (!services_.main->isCurrent()) {
    onMain([](HostServer& self) { self.displaysChanged(); });
    return;
  }
  // Each change restarts the one-second wait: changes at 0, 400 and 900 ms lead to a single notice
  // at 1900 ms.
  displayDebounce_.cancel();
  displayDebounce_ = services_.main->postAfter(displayDebounce, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->notifyDisplaysChanged();
  });
}

void HostServer::notifyDisplaysChanged() {
  // Sessions live on the host queue, so the action runs there as a task, not inside this call.
  forEachSession([](ServerSession& session) { session.displaysChanged(); });
}

}  // namespace qs

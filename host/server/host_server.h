#pragma once
// The host's one coordinator: the datagram and control listeners with the DNS-SD announcement,
// connection intake and the session registry, the routing of datagram flows to sessions, the
// settings and devices it publishes to the panel, and the hooks of the protected preferences and
// the access log.
//
// Threads. The server belongs to the main executor: every operation below runs there unless it
// says otherwise, and so does the change callback. The listeners and every session run on the host
// queue; what they report reaches the server as a task on the main executor that holds it weakly,
// so work for a server that is gone does nothing. Sessions are only ever reached by tasks on the
// host queue.
//
// Published state. Each published field has a getter; after a field changed, the change callback
// is called with the field's name (the app's adapter turns that into a signal).
//
// The source is split by concern: host_server.cpp (state, start-up, listeners, status),
// host_server_intake.cpp (intake, registry, flow routing), host_server_events.cpp (session events,
// the active device, the screen lock after it), host_server_prompts.cpp (the pairing prompt with its
// strikes, the confirmation prompt), host_server_transfers.cpp (the transfers list and received
// files), host_server_relay.cpp (relay clients and their status), host_server_shutdown.cpp, and
// host_server_settings.cpp (settings, devices, integrity and access-log hooks).
//
// Time. Cool-downs, strikes and the confirmation deadline are points on the main executor's
// monotonic now(), so setting the wall clock neither stretches nor shortens them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "kit/accesslog/access_log.h"
#include "kit/base/bytes.h"
#include "kit/base/executor.h"
#include "kit/channel/device_identity.h"
#include "kit/relay/relay_config.h"
#include "kit/relay/relay_route.h"
#include "kit/relay/relay_stream.h"
#include "kit/store/protected_defaults.h"
#include "kit/store/security_settings.h"
#include "kit/transfer/file_transfer_hub.h"
#include "kit/trust/confirm_gate.h"
#include "kit/trust/device_permissions.h"
#include "kit/trust/hardened_peers.h"
#include "kit/trust/paired_peers.h"
#include "kit/trust/peer_permissions.h"
#include "kit/wire/wire.h"
#include "host/confirmation_answer.h"
#include "host/host_stores.h"
#include "host/platform/host_displays.h"
#include "host/platform/host_permissions.h"
#include "host/platform/service_advertiser.h"
#include "host/relay/relay_client.h"
#include "host/server/control_listener.h"
#include "host/server/prompt_presenter.h"
#include "host/server/server_session.h"
#include "host/server/udp_flow_demux.h"
#include "host/session/end_effects.h"

namespace qs {

class HostServer final : public std::enable_shared_from_this<HostServer> {
 public:
  // ---- Texts ----
  static constexpr std::string_view startingText = "Starting…";
  static constexpr std::string_view readyText = "Ready — open Quillspan on your iPhone";
  static constexpr std::string_view listenerFailedPrefix = "Listener failed: ";
  static constexpr std::string_view portFailedPrefix = "Could not open network port: ";
  static constexpr std::string_view advertiseFailedPrefix = "Could not advertise: ";
  static constexpr std::string_view relayOffText = "Off — same-network connections need no service";
  static constexpr std::string_view droppedText = "Dropped: too many unauthenticated connections";
  static constexpr std::string_view unknownVersion = "?";
  static constexpr std::string_view unnamedDevice = "device";
  static constexpr std::string_view connectedPrefix = "Connected to ";
  static constexpr std::string_view replacedMessage = "Replaced by a new connection";
  static constexpr std::string_view takenOverDetail = "Another device took over this computer.";
  static constexpr std::string_view relayConnectingText = "Connecting…";
  static constexpr std::string_view relayReadyText = "Remote access ready";

  // ---- Limits ----
  // More unauthenticated sessions than this: the oldest one no prompt waits for is ended.
  static constexpr std::size_t maxUnauthenticated = 5;
  // More registered sessions than this: a new connection is cancelled (so at most 16 exist).
  static constexpr std::size_t maxRegistered = 15;
  static constexpr std::chrono::milliseconds displayDebounce{1000};
  static constexpr std::int64_t maxPairingStrikes = 8;
  static constexpr std::chrono::seconds maxPairingCooldown{300};
  // A request this long after the last strike starts again from no strikes.
  static constexpr std::chrono::seconds pairingStrikeMemory{600};
  static constexpr std::chrono::seconds confirmationTimeout{60};
  static constexpr std::chrono::milliseconds confirmationCheck{250};
  static constexpr std::size_t maxReceivedFiles = 5;
  // How long quit waits for what the sessions' ends left running (a privacy lock's confirmation, a
  // file engine's failed transfers), well within the application's quit window; each keeps to its
  // own bound within this one, and the wait allows a margin beyond it for their records.
  static constexpr std::chrono::seconds quitSettleLimit{2};
  static constexpr std::chrono::milliseconds quitSettleMargin{500};

  enum class Field {
    status,
    clientName,
    streamSummary,
    stats,
    screenRecordingGranted,
    accessibilityGranted,
    pairedDevices,
    devicePermissions,
    connectedKey,
    fileProblem,
    requireHardened,
    shareRelay,
    lockOnEnd,
    idleMinutes,
    confirmConnections,
    logRetentionMonths,
    untrustedStores,
    accessLogStatus,
    hardenedDevices,
    encryption,
    encryptionIsHardened,
    lastError,
    privacyScreenOn,
    relayStatus,
    pairing,
    confirmation,
    transfers,
    receivedFiles,
  };
  using ChangeCallback = std::function<void(Field)>;

  // A connection for intake: an accepted socket, or a relayed stream with its route and the bytes
  // the session must send to the relay.
  struct Connection {
    std::shared_ptr<asio::ip::tcp::socket> socket;
    std::shared_ptr<RelayStream> relayStream;
    std::optional<Relay::Route> route;
    Bytes preamble;
  };
  // What a new session is made from.
  struct Intake {
    Connection connection;
    std::uint16_t udpPort = 0;
    std::optional<std::string> remoteAddress;
    ServerSession::EventCallback onEvent;
    // Where the session registers what its end leaves running, so that quit waits for it.
    std::shared_ptr<EndEffects> endEffects;
  };
  // One running file transfer of any session, for the panel.
  struct FileLine {
    std::string id;  // the session id, "-", the transfer id in decimal
    std::string device;
    FileTransferHub::Info info;
    friend bool operator==(const FileLine&, const FileLine&) = default;
  };
  // One of the last files received, newest first.
  struct ReceivedFile {
    std::string id;  // fresh for each entry
    std::string device;
    std::string name;  // the saved file's last path component
    std::string path;  // where it was saved
    std::chrono::system_clock::time_point date;
    friend bool operator==(const ReceivedFile&, const ReceivedFile&) = default;
  };
  // The file-received banner: its text and, for a file that arrived, where it was saved.
  using BannerCallback = std::function<void(const std::string& text, const std::optional<std::string>& location)>;

  // Makes a session that has not started; it must open nothing of the desktop (display connection,
  // threads, shared memory, sound) before its device has authenticated.
  using SessionFactory = std::function<std::shared_ptr<ServerSession>(Intake intake)>;

  struct Services {
    std::shared_ptr<Executor> main;
    std::shared_ptr<Executor> queue;       // the host queue
    asio::any_io_executor socketExecutor;  // sockets whose completions run on `queue`
    HostStores stores;
    SessionFactory makeSession;
    std::shared_ptr<HostPermissions> permissions;
    std::shared_ptr<ServiceAdvertiser> advertiser;  // none: nothing is announced
    std::shared_ptr<HostDisplays> displays;         // none: no display-change notices
    std::function<std::string()> hostName;
    std::string version;  // the build's version; empty reads "?"
    std::uint16_t controlPort = Wire::defaultPort;
    std::shared_ptr<PromptPresenter> presenter;  // none: prompts are kept but not drawn
    // Switches desktop accessibility on (at the first authentication of a run that finds it off),
    // so that programs expose their windows; none: nothing to switch.
    std::function<void()> enableAccessibility;
    // The host's identity, given to every relay client; none: relay entries get no client.
    std::shared_ptr<const DeviceIdentity> identity;
    // Shutdown's wait for the host queue. Absent: the main thread blocks until an empty task posted
    // to the queue has run. A test with a manual host queue runs the queue here instead.
    std::function<void()> drainQueue;
    // Shutdown's wait for the sessions' end effects: true once `settled` holds, false when `limit`
    // passed first. Absent: the main thread blocks on a condition for up to `limit`. A test with a
    // manual host queue runs it here instead, moving its time on.
    std::function<bool(const std::function<bool()>& settled, std::chrono::microseconds limit)> awaitEnds;
    // The date of a received file; absent: the system clock.
    std::function<std::chrono::system_clock::time_point()> wallClock;
  };

  // What a setter did.
  enum class SettingWrite {
    stored,     // written and reported
    unchanged,  // equal to the current value while the settings are trusted: nothing written
    ignored,    // not an accepted value
    failed,     // the write failed: nothing reported, the stored value republished
  };

  // The short id in every line and record about a session: its first 8 characters, upper case.
  static std::string shortID(std::string_view sessionID);

  static std::shared_ptr<HostServer> create(Services services);
  ~HostServer();
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  void setOnChange(ChangeCallback callback) { onChange_ = std::move(callback); }
  void setBannerCallback(BannerCallback callback) { banner_ = std::move(callback); }
  // Set by the application before start(): a relay server was configured when it started.
  void setRelayConfiguredAtStart(bool configured) { relayConfiguredAtStart_ = configured; }

  // Once: hooks, "host.start", device lists, then the datagram listener and, once it is ready, the
  // control listener with its announcement.
  void start();

  // ---- Intake and registry ----
  // Connections from the listener and relay clients, as they arrive.
  void accept(Connection connection, std::uint16_t udpPort);
  // Relayed intake, from any thread: hops to the main executor; a gone server closes the stream.
  static void acceptRelayed(const std::weak_ptr<HostServer>& server, std::shared_ptr<Executor> main,
                            Connection connection);
  bool isDroppable(const std::string& sessionID) const;
  // The sessions the open pairing and confirmation prompts wait for (the prompts keep this current).
  void setPromptSessions(std::optional<std::string> pairing, std::optional<std::string> confirmation);
  // Any thread: the displays changed (debounced, then every session is told).
  void displaysChanged();

  // ---- Prompts ----
  // The person's answers; answers for a prompt that is no longer open are ignored.
  void answerPairing(PairingPrompt prompt, bool allow, std::optional<DevicePermissions> permissions);
  void answerConfirmation(std::string sessionID, bool allow);

  // ---- Files ----
  // Any thread: the outcome of a file the panel sent (an error text, or nothing on success).
  void reportFileProblem(std::optional<std::string> text);

  // ---- Relay ----
  void applyRelay(std::string_view server, std::string_view key, bool tls);

  // ---- Shutdown ----
  // Once, when the application quits: stops intake, answers the open prompts as denied, ends every
  // session and returns after their teardowns ran, what the ends of every session (registered or let
  // go) left running has been recorded, each within its own bound (a privacy lock waits for its
  // confirmation, the cover coming down 1.5 s after it), and "host.stop" was written last.
  void shutdown();

  // ---- Settings and devices ----
  void settingChanged(std::string_view key, std::string_view value);
  void reloadSettings();
  void refreshPermissionFlags();
  void refreshDevicePermissions();
  SettingWrite setShareRelay(bool on);
  SettingWrite setIdleMinutes(long long minutes);
  SettingWrite setLogRetentionMonths(long long months);
  void resetUntrustedGroup(std::string_view group);
  // False when something could not be stored. A device whose pairing could not be removed is not
  // forgotten: nothing is recorded and its session goes on.
  bool forgetDevice(std::string_view key);
  // False when the key is not a paired device or the grant could not be stored.
  bool setRights(DevicePermissions grant, std::string_view key);
  // Any thread: records the event at once, then republishes the settings on the main executor.
  void reportIntegrityEvent(const ProtectedDefaults::Event& event);

  // ---- Published state ----
  const std::string& status() const { return status_; }
  const std::optional<std::string>& clientName() const { return clientName_; }
  const std::optional<std::string>& streamSummary() const { return streamSummary_; }
  const std::optional<std::string>& stats() const { return stats_; }
  bool screenRecordingGranted() const { return screenRecordingGranted_; }
  bool accessibilityGranted() const { return accessibilityGranted_; }
  const std::map<std::string, std::string>& pairedDevices() const { return pairedDevices_; }
  const std::map<std::string, DevicePermissions>& devicePermissions() const { return devicePermissions_; }
  const std::optional<std::string>& connectedKey() const { return connectedKey_; }
  const std::optional<std::string>& fileProblem() const { return fileProblem_; }
  bool requireHardened() const { return requireHardened_; }
  bool shareRelay() const { return shareRelay_; }
  bool lockOnEnd() const { return lockOnEnd_; }
  std::int64_t idleMinutes() const { return idleMinutes_; }
  bool confirmConnections() const { return confirmConnections_; }
  std::int64_t logRetentionMonths() const { return logRetentionMonths_; }
  const std::vector<std::string>& untrustedStores() const { return untrustedStores_; }
  const AccessLog::Status& accessLogStatus() const { return accessLogStatus_; }
  const std::set<std::string>& hardenedDevices() const { return hardenedDevices_; }
  const std::optional<std::string>& encryption() const { return encryption_; }
  bool encryptionIsHardened() const { return encryptionIsHardened_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  bool privacyScreenOn() const { return privacyScreenOn_; }
  const std::string& relayStatus() const { return relayStatus_; }
  const std::optional<PairingPrompt>& pairing() const { return pairing_; }
  const std::optional<ConfirmPrompt>& confirmation() const { return confirmation_; }
  const std::vector<FileLine>& transfers() const { return transfers_; }
  const std::vector<ReceivedFile>& receivedFiles() const { return receivedFiles_; }

  // ---- Read by the panel and tests ----
  std::uint16_t udpPortForSessions() const { return udpPortForSessions_; }
  std::optional<std::uint16_t> controlPort() const;
  std::size_t sessionCount() const { return sessions_.size(); }
  const std::vector<std::string>& unauthenticated() const { return unauthenticated_; }
  std::shared_ptr<ServerSession> session(const std::string& id) const;
  std::shared_ptr<UdpFlowDemux> datagramListener() const { return demux_; }
  // The status text for a ready listener: the ready text while the announcement is registered (or
  // nothing is announced), else why it is not.
  std::string readyStatus() const;
  std::int64_t pairingStrikes() const { return pairingStrikes_; }
  // On the main executor's clock; absent: long passed.
  std::optional<std::uint64_t> pairingCooldownUntil() const { return pairingCooldownUntil_; }
  bool shuttingDown() const { return shuttingDown_; }
  std::optional<std::string> activeSessionID() const;
  const std::optional<RelayConfig>& relayInUse() const { return relayInUse_; }
  std::size_t relayClientCount() const { return relayClients_.size(); }

 private:
  explicit HostServer(Services services);

  template <typename T>
  void publish(Field field, T& member, T value);
  template <typename Action>
  void onMain(Action action);

  // Start-up and listeners (host_server.cpp).
  void recordHostStart();
  void openDatagramListener();
  void openControlListener(std::uint16_t udpPort);
  void advertise(std::uint16_t port);
  void advertisementChanged(const ServiceAdvertiser::State& state);
  void controlListenerFailed(const std::error_code& error);
  // The listeners' own status, published at once.
  void setListenerStatus(std::string text);
  void notifyDisplaysChanged();

  // Intake, registry and flows (host_server_intake.cpp).
  ServerSession::EventCallback sessionEvent();
  void cancel(Connection& connection);
  void dropOldestUnauthenticated();
  void eraseUnauthenticated(const std::string& sessionID);
  void routeDatagramFlow(std::shared_ptr<UdpFlowDemux::Flow> flow, Bytes first);
  static void adoptDatagramFlow(const std::vector<std::shared_ptr<ServerSession>>& snapshot,
                                const std::shared_ptr<UdpFlowDemux::Flow>& flow, const Bytes& first);
  // Runs the action for every registered session in a task on the host queue.
  void forEachSession(std::function<void(ServerSession&)> action);

  // Session events (host_server_events.cpp).
  void handle(const ServerSession::Event& event, const std::shared_ptr<ServerSession>& session);
  void authenticated(const HostSession::Authenticated& event, const std::shared_ptr<ServerSession>& session);
  void pictureEvent(const ClipImageChannel::Event& event, const ServerSession& session);
  void ended(const HostSession::Ended& event, const std::shared_ptr<ServerSession>& session);
  void askForAccessibility();
  bool isActive(const ServerSession& session) const;

  // Prompts (host_server_prompts.cpp).
  void pairingRequested(PairingPrompt prompt, ServerSession& session);
  void showPairingWindow(const PairingPrompt& prompt);
  void recordPairingStrike();
  void pairingSessionEnded(SessionEndCause cause);
  void askConfirmation(ConfirmPrompt prompt, ServerSession& session);
  void showConfirmWindow(const ConfirmPrompt& prompt);
  void scheduleConfirmCheck();
  void confirmTimerFired();
  void finishConfirmation(ConfirmPrompt prompt, ConfirmationAnswer answer, bool notifySession);
  void confirmationSessionEnded(const std::string& sessionID);
  void syncPromptSessions();
  void setPairing(std::optional<PairingPrompt> prompt);
  void setConfirmation(std::optional<ConfirmPrompt> prompt);
  void recordPrompt(std::string_view event, const PairingPrompt& prompt, const std::optional<DevicePermissions>& rights,
                    std::optional<std::string> reason);
  void recordPrompt(std::string_view event, const ConfirmPrompt& prompt, std::optional<std::string> reason);

  // Files (host_server_transfers.cpp).
  void handleFileEvent(const FileTransferHub::Event& event, const ServerSession& session);

  // Relay (host_server_relay.cpp).
  void relayStatusChanged(const std::string& text, const std::string& entry, std::uint64_t client);
  void updateRelayStatus();

  // Shutdown (host_server_shutdown.cpp).
  void stopIntake();
  void drainQueue();
  void settleEnds();

  // Settings (host_server_settings.cpp).
  template <typename Store, typename Value>
  SettingWrite writeSetting(Value current, Value wanted, Store store);
  void republishDevices();

  Services services_;
  ChangeCallback onChange_;
  SecuritySettings settings_;
  std::shared_ptr<PairedPeers> peers_;
  std::shared_ptr<PeerPermissions> rights_;
  std::shared_ptr<HardenedPeers> marks_;

  // Published.
  std::string status_{startingText};
  // What the listeners and the announcement last said; the status again once no device is connected.
  std::string listenerStatus_{startingText};
  std::optional<std::string> clientName_;
  std::optional<std::string> streamSummary_;
  std::optional<std::string> stats_;
  bool screenRecordingGranted_ = false;
  bool accessibilityGranted_ = false;
  std::map<std::string, std::string> pairedDevices_;
  std::map<std::string, DevicePermissions> devicePermissions_;
  std::optional<std::string> connectedKey_;
  std::optional<std::string> fileProblem_;
  bool requireHardened_ = false;
  bool shareRelay_ = true;
  bool lockOnEnd_ = false;
  std::int64_t idleMinutes_ = 0;
  bool confirmConnections_ = false;
  std::int64_t logRetentionMonths_ = 12;
  std::vector<std::string> untrustedStores_;
  AccessLog::Status accessLogStatus_;
  std::set<std::string> hardenedDevices_;
  std::optional<std::string> encryption_;
  bool encryptionIsHardened_ = false;
  std::optional<std::string> lastError_;
  bool privacyScreenOn_ = false;
  std::string relayStatus_{relayOffText};

  std::optional<PairingPrompt> pairing_;
  std::optional<ConfirmPrompt> confirmation_;
  std::vector<FileLine> transfers_;
  std::vector<ReceivedFile> receivedFiles_;

  // Not published.
  BannerCallback banner_;
  bool started_ = false;
  bool shuttingDown_ = false;
  bool relayConfiguredAtStart_ = false;
  bool askedForAccessibility_ = false;
  std::shared_ptr<ServerSession> activeSession_;
  std::string connectedDeviceName_;
  std::int64_t pairingStrikes_ = 0;
  std::optional<std::uint64_t> lastPairingStrike_;     // main executor's clock; absent: long ago
  std::optional<std::uint64_t> pairingCooldownUntil_;  // likewise
  ConfirmGate<std::string> confirmGate_{static_cast<double>(confirmationTimeout.count())};
  TimerHandle confirmTimer_;
  // A client with the serial it was made with: a status text counts only while its client is the
  // one in the map, so a removed client's late text cannot stand for a new one of the same entry.
  struct RelayEntry {
    std::shared_ptr<RelayClient> client;
    std::uint64_t serial = 0;
  };
  std::map<std::string, RelayEntry> relayClients_;
  std::map<std::string, std::string> relayStates_;
  std::uint64_t relaySerial_ = 0;
  std::optional<bool> relayConfigured_;
  std::uint16_t udpPortForSessions_ = 0;
  std::vector<std::string> unauthenticated_;  // oldest first
  std::map<std::string, std::shared_ptr<ServerSession>> sessions_;
  const std::shared_ptr<EndEffects> endEffects_ = EndEffects::create();
  std::optional<std::string> pairingSession_;
  std::optional<std::string> confirmationSession_;
  std::optional<RelayConfig> relayInUse_;
  std::shared_ptr<UdpFlowDemux> demux_;
  std::shared_ptr<ControlListener> tcpListener_;
  std::unique_ptr<ServiceAdvertiser::Advertisement> advertisement_;
  std::optional<ServiceAdvertiser::State> advertisementState_;
  TimerHandle displayDebounce_;
};

template <typename T>
void HostServer::publish(Field field, T& member, T value) {
  if (member == value) return;
  member = std::move(value);
  if (onChange_) onChange_(field);
}

template <typename Action>
void HostServer::onMain(Action action) {
  services_.main->post([weak = weak_from_this(), action = std::move(action)]() mutable {
    if (auto self = weak.lock()) action(*self);
  });
}

}  // namespace qs

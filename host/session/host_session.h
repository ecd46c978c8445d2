#pragma once
// The host's side of one connected device, from the first byte on its control connection to the
// end of its session. The server creates, registers and starts each session and reaches it only
// through the entry points below; the session reaches the server only through its event callback.
//
// Queues. All of a session's own work runs on `queue`, the serial host queue shared with the server,
// its listeners, the relay clients and every other session. The control connection's stream must
// complete on that same queue (in production the queue's strand, in tests a ManualExecutor's
// ioExecutor). Entry points hop onto `queue` with a task that holds the session; callbacks that can
// outlive it (receives, limits) hold it weakly and do nothing once it is gone.
//
// Time. Every duration is measured on queue->now() (the boot-time clock in production). A timer is
// only a wake-up: each deadline is checked against now() when it fires, and re-armed when it came
// early.
//
// The source is split by concern in the order a session lives: host_session_lifecycle.cpp (creation,
// entry points, events), host_session_admission.cpp (relay line, handshake, suite rule, pairing and
// confirmation gates), host_session_start.cpp (the authenticated start, sealed sending, the engines'
// wiring, the tick), host_session_effects.cpp (privacy-screen effects), host_session_teardown.cpp
// (the end and the screen lock after it).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/ip/tcp.hpp>

#include "kit/accesslog/access_log.h"
#include "kit/accesslog/access_log_device.h"
#include "kit/accesslog/access_log_route.h"
#include "kit/base/bytes.h"
#include "kit/base/executor.h"
#include "kit/channel/cipher_suite.h"
#include "kit/channel/datagram_opener.h"
#include "kit/channel/datagram_sealer.h"
#include "kit/channel/device_identity.h"
#include "kit/channel/handshake.h"
#include "kit/channel/rekey_policy.h"
#include "kit/channel/stream_cipher.h"
#include "kit/relay/relay_config.h"
#include "kit/relay/relay_route.h"
#include "kit/relay/relay_stream.h"
#include "kit/store/security_settings.h"
#include "kit/transfer/clip_image_channel.h"
#include "kit/transfer/file_transfer_hub.h"
#include "kit/trust/device_permissions.h"
#include "kit/trust/hardened_peers.h"
#include "kit/trust/idle_timer.h"
#include "kit/trust/paired_peers.h"
#include "kit/trust/peer_permissions.h"
#include "kit/trust/privacy_screen_session.h"
#include "kit/wire/control_message.h"
#include "kit/wire/framed_connection.h"
#include "kit/wire/stream_info.h"
#include "host/confirmation_answer.h"
#include "host/host_addresses.h"
#include "host/host_stores.h"
#include "host/platform/capturer.h"
#include "host/platform/cursor_monitor.h"
#include "host/platform/host_displays.h"
#include "host/platform/host_permissions.h"
#include "host/platform/input_probes.h"
#include "host/platform/privacy_curtain.h"
#include "host/platform/input_injector.h"
#include "host/platform/picture_converter.h"
#include "host/platform/screen_lock.h"
#include "host/platform/video_encoder.h"
#include "host/platform/window_manager.h"
#include "host/assistant/assistant_bridge.h"
#include "host/desktop_takeover.h"
#include "host/platform/display_sleep_inhibitor.h"
#include "host/platform/screen_rect.h"
#include "host/session/direct_flow.h"
#include "host/session/end_effects.h"
#include "host/session/media_sender.h"
#include "host/session/resend_budget.h"
#include "host/session/session_end_cause.h"

namespace qs {

class HostSession final : public std::enable_shared_from_this<HostSession> {
 public:
  // ---- Events, in the order of their cases ----
  struct NeedsPairing {
    std::string name;
    std::string code;         // the six-digit pairing code
    std::string fingerprint;  // of the device's identity key
    CipherSuite suite = CipherSuite::classic;
    AccessLogDevice device;
    AccessLogRoute route;
  };
  struct NeedsConfirmation {
    std::string name;
    std::string fingerprint;
    CipherSuite suite = CipherSuite::classic;
    AccessLogDevice device;
    AccessLogRoute route;
  };
  struct Authenticated {
    std::string name;
    std::string key;  // Base64 of the identity key
    CipherSuite suite = CipherSuite::classic;
  };
  struct Refused {
    std::string text;  // the suite rule's line for the person at the computer
  };
  struct Streaming {
    StreamInfo info;
  };
  struct Stats {
    std::string line;
  };
  struct Privacy {
    bool on = false;
  };
  struct Ended {
    std::optional<std::string> message;
    SessionEndCause cause = SessionEndCause::error;
  };
  using Event = std::variant<NeedsPairing, NeedsConfirmation, Authenticated, Refused, Streaming, Stats,
                             FileTransferHub::Event, ClipImageChannel::Event, Privacy, Ended>;
  // Called on whatever queue the session works on; must only hand the event on.
  using EventCallback = std::function<void(const std::shared_ptr<HostSession>&, const Event&)>;

  // ---- Limits ----
  static constexpr std::chrono::seconds handshakeLimit{15};
  static constexpr std::chrono::seconds pairingLimit{90};
  static constexpr std::chrono::seconds confirmationLimit{120};
  static constexpr std::chrono::milliseconds refusalDelay{300};
  static constexpr std::chrono::milliseconds partingDelay{500};
  static constexpr std::chrono::milliseconds lockDelay{1500};
  // While a prompt waits, how often a direct connection that holds unread bytes is looked at again
  // for the device's leaving; a quiet connection is noticed at once.
  static constexpr std::chrono::milliseconds promptWatchPause{500};
  static constexpr std::chrono::seconds tickInterval{1};
  static constexpr std::size_t controlFrameLimit = 4 * 1024 * 1024;
  static constexpr std::size_t firstFrameLimit = 4096;
  static constexpr std::size_t maxNameGraphemes = 40;
  // Typed text a session may have waiting for the injector (UTF-8 bytes): a few of the longest text
  // messages. Above it the control channel is not read until the typing has caught up.
  static constexpr std::size_t typingBacklogLimit = 3 * 4000 * 4;
  static constexpr std::string_view defaultDeviceName = "iPhone";

  // What every session of one host shares, given at creation.
  struct Services {
    std::shared_ptr<Executor> queue;  // the host queue
    std::shared_ptr<Executor> main;   // the main thread
    std::shared_ptr<const DeviceIdentity> identity;
    std::uint16_t udpPort = 0;
    std::shared_ptr<PairedPeers> peers;
    std::shared_ptr<PeerPermissions> rights;
    std::shared_ptr<HardenedPeers> marks;
    HostStores stores;
    std::shared_ptr<ScreenLock> screenLock;
    std::shared_ptr<HostPermissions> permissions;  // absent: nothing is permitted
    std::shared_ptr<PrivacyCurtain> curtain;       // main thread; absent: no privacy screen
    std::shared_ptr<InputProbes> inputProbes;      // absent: the keyboard's language is unknown
    // The rekey limits of the session's ciphers, taken at creation; absent: RekeyPolicy::current().
    std::optional<RekeyPolicy> rekeyPolicy;
    // Where the addresses told to a direct device are read; absent: this system's interface list.
    std::function<std::optional<HostAddresses::Snapshot>()> interfaces;
    std::filesystem::path sysfsRoot = "/sys";
    // Where received files go; absent: the user's download folder.
    std::optional<std::string> downloadsFolder;
    // The file engine's own serial queue, one per session; absent: the session has no file engine.
    std::function<std::shared_ptr<Executor>()> makeFileQueue;
    // Per-session components.
    std::function<std::unique_ptr<InputInjector>()> makeInjector;
    std::function<std::unique_ptr<CursorMonitor>()> makeCursorMonitor;
    std::function<std::unique_ptr<Capturer>()> makeCapturer;     // at creation and for every stream start
    std::function<std::unique_ptr<VideoEncoder>()> makeEncoder;  // for every stream start
    // The name told to devices; read at each hello.
    std::function<std::string()> hostName;
    // [dispatch: services]
    // [effects: services]
    std::shared_ptr<HostDisplays> displays;         // main thread; absent: no display list
    std::shared_ptr<WindowManager> windowManager;   // main thread; absent: no windows to list or focus
    std::shared_ptr<AssistantBridge> assistant;     // its own queue; absent: no assistant windows
    // Any thread (the pictures queue); absent: no pictures between the clipboard and the device.
    std::shared_ptr<const PictureConverter> pictureConverter;
    // [stream: services]
    // The session's own serial send queue for its datagrams (an AsioExecutor); absent: queue.
    std::function<std::shared_ptr<Executor>()> makeSendQueue;
    // A stream's encoder for the codec, handing its frames to onFrame; absent: no stream can start.
    std::function<std::shared_ptr<VideoEncoder>(VideoCodec codec, VideoEncoder::OnFrame onFrame)> makeStreamEncoder;
    // A serial queue of its own for a stream's refine timer ("quillspan.refine"), made at every stream
    // start: the settle frame is a full encode and never runs on the host queue; absent: main.
    std::function<std::shared_ptr<Executor>()> makeRefineQueue;
    std::shared_ptr<DesktopTakeover> takeover;               // main thread; absent: nothing to claim
    std::shared_ptr<DisplaySleepInhibitor> sleepInhibitor;   // absent: the displays may sleep
    // The server's registry of what sessions' ends leave running, which quit waits for; absent:
    // nothing waits for them.
    std::shared_ptr<EndEffects> endEffects;
  };

  // A direct session over an accepted socket.
  static std::shared_ptr<HostSession> create(Services services, std::shared_ptr<asio::ip::tcp::socket> socket,
                                             EventCallback onEvent);
  // A relayed session: the unconnected stream to the relay, the route and the bytes the relay must
  // receive after its first line.
  static std::shared_ptr<HostSession> createRelayed(Services services, std::shared_ptr<RelayStream> stream,
                                                    Relay::Route route, Bytes preamble, EventCallback onEvent);

  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // ---- Entry points ----
  // Main thread, once: connects (relayed) or takes the accepted socket as ready, and starts the
  // handshake limit.
  void start();
  // Any thread; the end runs once, on queue, whatever the number of calls.
  void end(std::optional<std::string> message, std::optional<std::string> detail, SessionEndCause cause);
  // Any thread. Answers for a gate that is not open are ignored.
  void pairingAnswered(bool accepted, std::optional<DevicePermissions> permissions);
  void confirmationAnswered(ConfirmationAnswer answer);
  // Any thread: the relay settings this session may hand to its device.
  void shareRelay(std::optional<RelayConfig> config);
  // Any thread: the screen lock 1.5 s later, also after the end. A lock that fails or is not
  // confirmed leaves a diagnostic line.
  void lockScreenSoon();
  // Any thread.
  void cancelFile(std::uint32_t id);
  // On queue: ends the session when its device is the removed one.
  void deviceRemoved(std::string_view identityKeyBase64);
  // On queue: the device's rights as changed at the computer.
  void rightsChanged(DevicePermissions permissions);

  // ---- What the server reads (on queue unless said otherwise) ----
  const std::string& id() const { return id_; }
  // The first 8 characters of the id, upper case.
  std::string shortID() const { return id_.substr(0, 8); }
  bool authenticated() const { return authenticated_; }
  bool ended() const { return ended_; }
  bool awaitingPairing() const { return awaitingPairing_; }
  bool awaitingConfirmation() const { return awaitingConfirmation_; }
  bool handshakeDone() const { return handshakeDone_; }
  const std::optional<Relay::Route>& relay() const { return relay_; }
  const std::string& deviceName() const { return deviceName_; }
  CipherSuite suite() const { return suite_; }
  const std::optional<std::string>& remoteAddress() const { return remoteAddress_; }
  const std::optional<std::string>& peerKey() const { return peerKey_; }
  bool endedForLocking() const { return endedForLocking_; }
  // Any thread: set on queue before `ended` is raised when the end's privacy effects lock.
  bool lockedForPrivacy() const { return lockedForPrivacy_.load(); }
  AccessLogRoute accessLogRoute() const;
  // Any thread.
  DevicePermissions permissions() const;
  std::shared_ptr<DatagramOpener> datagramOpener() const { return datagramOpener_; }
  // The file engine, from the authenticated start on (ended, not dropped, by the end).
  std::shared_ptr<FileTransferHub> files() const { return files_; }

  // The capability words the host offers: "displays", "clipImage", then "privacyScreen" when the
  // privacy curtain can cover this computer's screens. Any thread.
  std::vector<std::string> hostCaps() const;
  // What a direct device is told at the authenticated start: at most 4 of each. Any thread.
  std::vector<std::string> hostIPv4Addresses() const;
  std::vector<std::string> hostMACAddresses() const;

  // The name rule's character filter: the kit's text cleaning (controls, format and invisible
  // characters), so a name can neither reorder nor hide parts of the pairing prompt.
  static std::string cleanDeviceName(std::string_view name);
  // The filtered name trimmed of white space and cut to 40 user-perceived characters; "iPhone" when
  // nothing is left.
  static std::string displayName(std::string_view name);

 private:
  HostSession(Services services, EventCallback onEvent);

  template <typename Action>
  void hop(Action action);
  template <typename Action>
  TimerHandle afterWeakly(std::chrono::microseconds delay, Action action);
  // Runs `action` once queue->now() has reached `deadline` (checked when the wake-up fires).
  template <typename Action>
  TimerHandle atDeadline(std::uint64_t deadline, Action action);
  void emit(const Event& event);

  // Lifecycle.
  void connectionReady();
  void connectionFailed(std::string description);
  void teardown(std::optional<std::string> message, std::optional<std::string> detail, SessionEndCause cause);
  void stopStream(bool final);
  void closeControl(std::optional<std::chrono::milliseconds> delay);
  // What the end leaves running, for quit to wait for (nothing waits without the server's registry).
  EndEffects::Token beginEndEffect(EndEffects::Hurry hurry);

  // Admission.
  void relayLineReceived(bool gotLine);
  void receiveClientHello();
  void receivedClientHello(std::error_code ec, Bytes frame);
  void receivedClientReveal(std::shared_ptr<Handshake::HostState> state, std::error_code ec, Bytes frame);
  bool installCiphers(const SessionKeys& keys);
  void setDeviceName(const ClientHello& hello);
  void admit(bool revealAskedToPair);
  void applyPairingAnswer(bool accepted);
  void applyConfirmation(ConfirmationAnswer answer);
  void refuseLater(std::string message);
  void endRemoved();
  // A receive of the handshake that failed: the connection's own failure ends as a lost connection,
  // a frame the framing refused as bad input (`badInput`).
  void handshakeReceiveFailed(std::error_code ec, std::string_view badInput);
  // While a pairing or confirmation prompt waits, nothing reads the connection; these notice the
  // device's leaving all the same.
  void watchWhilePrompted();
  void promptedConnectionReadable(std::error_code ec);

  // The authenticated start. How the device came in decides what is stored before the verdict.
  enum class Entry {
    freshPairing,  // accepted at the pairing prompt: the chosen grant, the pairing, the mark
    readmitted,    // paired, no confirmation needed: the name and the mark, only while still paired
    confirmed,     // paired, allowed at the confirmation: the mark, only while still paired
  };
  void beginAuthenticated(Entry entry);
  bool storeAdmission(Entry entry);
  void reportHostStatus(bool force);
  void startSessionTimer();
  void sessionTick();
  void sendHostInfo();
  void sendHostInfo(std::string keyboardLayout);
  void receiveControl();
  void receivedFrame(std::error_code ec, Bytes frame);
  void routePlaintext(Bytes plaintext);
  void startFileEngine(const DevicePermissions& rights);
  void startPictureEngine(const DevicePermissions& rights);
  static void queueFilePacket(const std::weak_ptr<HostSession>& weak, FileTransferHub::Packet packet);
  void sendFilePacket(FileTransferHub::Packet packet);
  void recordFileTransfer(const FileTransferHub::Event& event, const std::optional<AccessLogDevice>& device);
  void sendPicturePacket(ClipImageChannel::Packet packet);
  void deliverPicture(std::uint32_t id, Bytes png, std::int64_t width, std::int64_t height);
  void startPictureDelivery();
  void finishPictureDelivery(std::uint32_t id, std::uint64_t generation, std::optional<std::uint64_t> count);
  void dropStalePictureDelivery();
  void supersedePictureDelivery();
  void pictureEvent(const ClipImageChannel::Event& event);
  std::uint64_t secondsSince(std::uint64_t startMicros) const;

  // ---- Dispatch of control messages, rights changes, the tick, requests from the computer ----
  // [dispatch: declarations]
  void handle(const ControlMessage& message);
  // Whether the device holds the right now; a refusal is reported to the device (throttled).
  bool allowed(DeviceRight right);
  // Whether this refusal is reported: at most once per right per 10 s.
  bool noteDenied(DeviceRight right);
  // The right as held now, without any report.
  bool holds(DeviceRight right) const;
  void touchIdle();
  // Hands the text to the injector piece by piece; the receive loop waits while more than
  // typingBacklogLimit bytes of it are not typed yet.
  void typeText(const std::string& text);
  struct TypingGauge;
  void resumeReceive();
  void adaptBitrate(const ClientStats& stats);
  void clientCapsReceived(const ControlMessage::ClientCaps& message);
  void sendRelayConfigIfNeeded();
  // Any thread: offers a file to the device; `completion` runs on queue with no text when the file
  // was offered, else the reason.
 public:
  void sendFile(std::string path, std::function<void(std::optional<std::string>)> completion);

 private:

  // ---- Privacy screen, clipboard, displays, windows and assistant windows ----
  void privacyRequested(const ControlMessage::PrivacyScreen& message);
  void announcePrivacyState();
  void clipboardFromDevice(std::string text);
  void sendDisplays(bool force);
  void displaySelected(const ControlMessage::SelectDisplay& message);
  void listWindows();
  void focusWindow(const ControlMessage::FocusWindow& message);
  void readAssistant(const ControlMessage::AssistantRead& message);
  void replyToAssistant(const ControlMessage::AssistantReply& message);
  // [effects: declarations]
 public:
  // On queue, from the server once the displays have been quiet for a while (effects entry point).
  void displaysChanged();

 private:
  // Privacy screen: a lock asked for by a lock effect, and the uncover that waits for its outcome.
  struct PrivacyLockWatch;
  void coverDisplays();
  void coverReported(bool ok);
  void coverNotDarkened();
  void privacyEndedHere();
  void curtainFailed(PrivacyCurtain::Failure failure);
  void curtainWindowsChanged();
  void lockForPrivacy(std::string_view reason);
  void uncoverDisplays(const PrivacyScreenSession::Effect& effect);
  void stopExcluding();
  static constexpr std::size_t clipboardTextLimit = 262'144;  // UTF-8 bytes, either way
  // Clipboard. checkPasteboard is the housekeeping's pasteboard step, on queue: a change the device
  // may see is read on the main thread by readPasteboard.
  void checkPasteboard();
  void readPasteboard(bool picturesEnabled);
  void offerPasteboardPicture(Result<PictureConverter::Picture, ClipImage::Reason> converted);
  // Displays, on queue with a listing taken on the main thread.
  void applyListing(HostDisplays::Listing listing, bool force);
  void sendDisplayList(bool force);
  void chooseDisplay(HostDisplays::Listing listing, const std::string& id);
  std::optional<std::pair<std::string, std::uint32_t>> selectedDisplay() const;
  // Clipboard text from the device: one write on the main thread at a time.
  void writeClipboardText(std::string text);
  void clipboardTextWritten(std::optional<std::uint64_t> count);
  // Windows: one focus at a time (its attempts on the main thread), one assistant read at a time.
  void startFocus(std::uint32_t windowID);
  void focusAttempt(std::uint32_t windowID, std::uint32_t displayID, int attempt, std::uint64_t request);
  void focusEnded();
  void startAssistantRead(std::uint32_t windowID);
  void assistantReadEnded();
  // The input probes: the keyboard layout's language (main thread), a focused text field (any thread).
  std::string keyboardLanguage() const;
  bool textFieldFocused() const;

  // ---- Streaming ----
  void startStream(const ControlMessage::Start& message);
  // [stream: declarations]
 public:
  // On queue, for the server's flow routing: the opener to try a new flow's first datagram with while
  // the session may take a flow (direct, authenticated, not ended); null otherwise.
  std::shared_ptr<DatagramOpener> flowOpener() const;
  // On queue: takes the flow over (cancelling the one it had), handles the first datagram's
  // plaintext, then receives the flow's later datagrams through its own opener.
  void adoptFlow(std::shared_ptr<DirectFlow> flow, Bytes firstPlaintext);

 private:
  // Media sending; the work runs on sendQueue_ (MediaSender). Any thread, except resend (queue),
  // which reports its end with resendEnded (queue).
  void sendVideoFrame(EncodedFrame frame);
  void resend(std::uint32_t frameID, std::vector<std::uint16_t> indices);
  // A resend request from the device, on queue: one resend at a time within the resend budget.
  void resendRequested(std::uint32_t frameID, std::vector<std::uint16_t> indices);
  void startResend(std::uint32_t frameID, std::vector<std::uint16_t> indices);
  void resendEnded();
  void sendAudio(Bytes samples);
  // Send queue: the counters since the last report go to the device and the server.
  void reportStats(double encodeMillis);
  // The connection, the sealer and the relay's token, read under udpLock_.
  MediaSender::Link mediaLink() const;
  // Once, at creation: a full socket resumes the media sender on the send queue when it has room.
  void wireMediaSender();
  // Any thread: the media sender goes on over the current connection, or drops what waits without one.
  void resumeSending();
  // Datagram intake, on queue.
  void setDatagramConnection(std::shared_ptr<DirectFlow> connection);
  void receiveDatagrams(const std::shared_ptr<DirectFlow>& connection);
  void datagramReceived(const std::shared_ptr<DirectFlow>& connection, const Bytes& datagram);
  void handleDatagram(ByteView plaintext);
  // Hands one datagram to the send queue, sealed there in turn with the stream's datagrams; false
  // without a sealer.
  bool sendDatagram(ByteView plaintext);
  void sendHelloAck(const std::shared_ptr<DirectFlow>& connection, int count);
  void relayUDPConnect();
  void relayReceiveFailed(const std::shared_ptr<DirectFlow>& connection, std::error_code error);
  // Stream start and stop. A start carries its plan from step to step; every step checks that its
  // generation is still the current one.
  struct StreamStart;
  bool generationCurrent(std::int64_t generation) const;
  void prepareDisplay(const std::shared_ptr<StreamStart>& start);  // main thread
  void startCapture(const std::shared_ptr<StreamStart>& start);    // main thread
  void captureAttempt(const std::shared_ptr<StreamStart>& start);  // main thread
  bool makeAttemptCapturer(const std::shared_ptr<StreamStart>& start);  // main thread
  void captureFailed(const std::shared_ptr<StreamStart>& start, std::string description);  // main thread
  void streamStarted(const std::shared_ptr<StreamStart>& start);
  void captureStopped(std::int64_t generation, std::optional<CaptureError> error);
  void stopStreamWork(bool final);
  // What a stream's encoder and capturer hand on passes only while the stream is current.
  struct FrameGate;
  // Ends a stream that is not (or no longer) adopted: nothing of it passes any more, its capturer
  // stops, its encoder is invalidated on `invalidateOn` (it waits for an encode under way).
  static void retireStream(const std::shared_ptr<FrameGate>& gate, Capturer* capturer,
                           std::shared_ptr<VideoEncoder> encoder, Executor* invalidateOn);
  void logStreamSummary();
  void startRefineTimer(std::shared_ptr<VideoEncoder> encoder);
  struct RefineTimer;
  void releaseRefineQueue();
  static void scheduleRefine(const std::weak_ptr<Executor>& refineQueue, std::shared_ptr<VideoEncoder> encoder,
                             const std::shared_ptr<RefineTimer>& timer);
  void holdAwake();
  // Housekeeping beside a running stream.
  void startHousekeeping();
  void housekeeping(int tick);
  void pollFocus();  // main thread
  // Tests of the streaming work reach its private steps through this.
  friend struct HostSessionStreamTesting;

  // Tests reach the sealed send path through this.
  friend struct HostSessionTesting;

  // Privacy-screen effects; they act on the curtain and the lock also after the end, only their
  // sends are dropped then.
  void applyPrivacyEffects(const PrivacyScreenSession::Effects& effects, std::string_view reason);
  // Locks the screen now through ScreenLock; a lock that fails or is not confirmed is written down.
  void lockScreen();

  // Sealed sending (every message after the handshake). Frames leave in the order they were sealed.
  // `written` runs on the send strand once the connection has taken the frame, or failed to.
  void sendSealed(ByteView plaintext, FramedConnection::SendCompletion written = nullptr);
  void sendVerdict(PairingVerdict verdict);
  void send(const ControlMessage& message);

  std::string id_;
  Services services_;
  std::shared_ptr<Executor> queue_;
  EventCallback onEvent_;
  std::shared_ptr<FramedConnection> control_;
  std::shared_ptr<asio::ip::tcp::socket> socket_;  // direct sessions
  std::shared_ptr<RelayStream> relayStream_;       // relayed sessions
  SecuritySettings settings_;
  RekeyPolicy rekeyPolicy_;
  std::shared_ptr<AccessLog> accessLog_;
  std::unique_ptr<InputInjector> injector_;
  std::unique_ptr<CursorMonitor> cursorMonitor_;
  std::unique_ptr<Capturer> capturer_;

  std::optional<ClientHello> clientHello_;
  std::string deviceName_{defaultDeviceName};
  bool handshakeDone_ = false;
  CipherSuite suite_ = CipherSuite::classic;
  std::optional<StreamCipher> sealer_;
  std::optional<StreamCipher> opener_;
  std::shared_ptr<DatagramOpener> datagramOpener_;
  bool authenticated_ = false;
  bool ended_ = false;
  // ended_ for work on other queues (the main thread, the assistant, pictures and send queues): set
  // by the end, so work a request left there does nothing once its session has ended.
  std::atomic<bool> over_{false};
  bool started_ = false;
  std::optional<std::string> remoteAddress_;
  std::optional<AccessLogDevice> logDevice_;
  std::optional<std::uint64_t> signedInAt_;  // queue->now() at the authenticated start
  bool awaitingPairing_ = false;
  bool awaitingConfirmation_ = false;
  std::optional<std::string> pairingCode_;
  std::optional<std::uint64_t> pairingDeadline_;
  TimerHandle handshakeTimer_;
  TimerHandle pairingTimer_;
  TimerHandle confirmationTimer_;
  TimerHandle promptWatchTimer_;
  IdleTimer idle_;
  TimerHandle sessionTimer_;
  std::optional<std::pair<bool, bool>> lastPermissionStatus_;
  std::string lastKeyboardLayout_;
  std::shared_ptr<FileTransferHub> files_;
  std::unique_ptr<ClipImageChannel> pictures_;
  bool clientTakesPrivacy_ = false;
  PrivacyScreenSession privacy_{false};
  bool privacyLoggedOn_ = false;

  mutable std::mutex udpLock_;
  std::shared_ptr<DatagramSealer> datagramSealer_;  // under udpLock_

  mutable std::mutex permissionsLock_;
  DevicePermissions permissions_ = DevicePermissions::standard();  // under permissionsLock_
  bool wantsExclusion_ = false;                                     // under permissionsLock_
  std::optional<DevicePermissions> pendingPermissions_;

  std::optional<RelayConfig> relayToShare_;
  // A lock effect asked for the screen lock; set on queue (also by a cover that reports after the
  // end), read by the server on the main thread.
  std::atomic<bool> lockedForPrivacy_{false};
  bool curtainCanCover_ = false;  // read once, on the main thread, at creation
  std::optional<std::string> peerKey_;
  std::optional<Relay::Route> relay_;
  std::optional<Bytes> preamble_;
  bool endedForLocking_ = false;

  mutable std::mutex genLock_;
  std::int64_t streamGen_ = 0;  // under genLock_

  // [dispatch: members]
  std::shared_ptr<TypingGauge> typing_;  // made with the first text
  std::array<std::optional<std::uint64_t>, allDeviceRights.size()> lastDenied_{};  // queue->now() of the last report
  std::optional<std::uint64_t> lastKeyframeRequest_;
  bool clientFiles_ = false;
  bool clientTakesRelayConfig_ = false;
  bool clientTakesDisplays_ = false;
  std::optional<RelayConfig> relayShared_;
  int captureRestarts_ = 0;  // automatic capture restarts of the stream; a start request resets it
  // [effects: members]
  std::optional<std::string> lastClipboardFromPhone_;
  // Requests a device may repeat, each kind one in flight at a time with the newest one waiting
  // behind it (replacing any that waited); what waits is dropped at the end.
  bool clipboardWriteInFlight_ = false;
  std::optional<std::string> waitingClipboardText_;
  bool focusInFlight_ = false;
  std::optional<std::uint32_t> waitingFocus_;
  // Counts focus requests; the attempts of one stop once a newer one came. Read on the main thread.
  std::atomic<std::uint64_t> focusRequests_{0};
  bool assistantReadInFlight_ = false;
  std::optional<std::uint32_t> waitingAssistantRead_;
  struct WaitingResend {
    std::uint32_t frameID = 0;
    std::vector<std::uint16_t> indices;
  };
  bool resendInFlight_ = false;
  std::optional<WaitingResend> waitingResend_;
  ResendBudget resendBudget_;
  // The clipboard's change count last known: what it was at creation, then after each of our own
  // writes and each change the housekeeping noticed.
  std::uint64_t pasteboardChangeCount_ = services_.stores.pasteboard ? services_.stores.pasteboard->changeCount() : 0;
  // One received picture at a time on the shared pictures queue: the latest the channel delivered
  // waits here while an earlier one is being checked; a newer one takes its place.
  struct PictureDelivery {
    std::uint32_t id = 0;
    Bytes png;
    std::int64_t width = 0;
    std::int64_t height = 0;
  };
  std::optional<PictureDelivery> waitingDelivery_;
  bool deliveryInFlight_ = false;
  // The channel's picture being delivered, until its report; absent once it was superseded.
  std::optional<std::uint32_t> deliveringID_;
  // Moves on with every delivery and every supersession; a job of an older generation neither
  // decodes nor writes. Read on the pictures queue and the main thread.
  std::atomic<std::uint64_t> deliveryGeneration_{0};
  std::optional<HostDisplays::Listing> displayListing_;
  // Enumerations being taken on the main thread; requests meanwhile are answered by them.
  bool windowListPending_ = false;
  bool displayListingPending_ = false;
  bool displayListingForced_ = false;
  std::optional<std::string> pendingDisplayChoice_;
  std::string chosenDisplay_;  // empty: the main display
  std::optional<ControlMessage::Displays> displaysSent_;
  std::shared_ptr<PrivacyLockWatch> privacyLock_;  // the latest lock effect's
  // The running stream's display mode (absent while none runs) and the display it shows; the stream
  // work keeps them, the display choice and window focus read them.
  std::optional<DisplayMode> streamMode_;
  std::uint32_t streamDisplayID_ = 0;
  // [stream: members]
  std::shared_ptr<VideoEncoder> encoder_;  // under encodeLock_ while a stream runs
  std::mutex encodeLock_;
  std::optional<ControlMessage::Start> request_;  // the running stream's request, bit rate clamped
  double currentBitrate_ = 0;
  const std::shared_ptr<Executor> sendQueue_ = services_.makeSendQueue ? services_.makeSendQueue() : services_.queue;
  const std::shared_ptr<MediaSender> media_ = std::make_shared<MediaSender>();  // sendQueue_ only
  std::shared_ptr<DirectFlow> udp_;  // under udpLock_; replacing it cancels the one before
  bool sawClientDatagram_ = false;
  std::optional<std::uint64_t> lastRemotePointer_;  // queue->now() of the last accepted pointer datagram
  TimerHandle beaconTimer_;
  TimerHandle relayReconnectTimer_;
  ScreenRect displayBounds_;  // the streamed display's bounds at the start
  std::shared_ptr<Executor> refineQueue_;              // the running stream's "quillspan.refine"
  std::shared_ptr<FrameGate> frameGate_;               // the running stream's
  std::uint64_t streamStartedAt_ = 0;                  // queue_->now() at the running stream's adoption
  std::uint64_t framesDroppedBeforeStream_ = 0;        // media_->droppedFrames() then
  std::shared_ptr<RefineTimer> refineTimer_;
  TimerHandle housekeepingTimer_;
  std::unique_ptr<DisplaySleepInhibitor::Hold> sleepHold_;
  std::optional<std::string> lastFrontApp_;
  std::optional<bool> lastTextFocus_;
  bool focusPollBusy_ = false;
};

}  // namespace qs

// ---- The queue helpers every part of the session uses ----
namespace qs {

template <typename Action>
void HostSession::hop(Action action) {
  queue_->post([self = shared_from_this(), action = std::move(action)]() mutable { action(*self); });
}

template <typename Action>
TimerHandle HostSession::afterWeakly(std::chrono::microseconds delay, Action action) {
  return queue_->postAfter(delay, [weak = weak_from_this(), action = std::move(action)]() mutable {
    if (auto self = weak.lock()) action(*self);
  });
}

template <typename Action>
TimerHandle HostSession::atDeadline(std::uint64_t deadline, Action action) {
  const std::uint64_t now = queue_->now();
  const auto delay = std::chrono::microseconds(deadline > now ? deadline - now : 0);
  return afterWeakly(delay, [deadline, action = std::move(action)](HostSession& self) mutable {
    // A wake-up may come early (the timer's clock stands still in a suspend, ours does not, and the
    // other way round never): wait again for what is left.
    if (self.queue_->now() < deadline) {
      self.atDeadline(deadline, std::move(action));
      return;
    }
    action(self);
  });
}

}  // namespace qs

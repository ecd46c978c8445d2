// The authenticated start, the one sealed send path after the handshake, the wiring of the file and
// picture engines and the 1 s tick.
#include <filesystem>
#include <utility>

#include "kit/base/base64.h"
#include "kit/transfer/clip_image.h"
#include "kit/transfer/file_store.h"
#include "host/host_log.h"
#include "host/host_os.h"
#include "host/session/host_session.h"

namespace qs {

namespace {

constexpr std::string_view keysUsedUpMessage = "Session keys used up";
constexpr std::string_view errorSentPrefix = "error sent to phone: ";
constexpr std::string_view capDisplays = "displays";
constexpr std::string_view capClipImage = "clipImage";
constexpr std::string_view capPrivacyScreen = "privacyScreen";

BootClock::time_point bootTime(std::uint64_t micros) {
  return BootClock::time_point(std::chrono::microseconds(micros));
}

std::optional<double> idleLimit(int minutes) {
  if (minutes < 1) return std::nullopt;
  return static_cast<double>(minutes) * 60.0;
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// ---- the authenticated start

void HostSession::beginAuthenticated(Entry entry) {
  if (authenticated_ || ended_ || !clientHello_) return;
  if (!storeAdmission(entry)) return;
  sendVerdict(PairingVerdict::accepted);

  peerKey_ = base64Encode(clientHello_->identityKey);
  const DevicePermissions rights = services_.rights->permissions(*peerKey_);
  {
    std::lock_guard guard(permissionsLock_);
    permissions_ = rights;
  }
  startFileEngine(rights);
  authenticated_ = true;

  // One clock for the idle limit and the length "session.end" records.
  const std::uint64_t now = queue_->now();
  signedInAt_ = now;
  idle_ = IdleTimer(idleLimit(settings_.idleMinutes()), bootTime(now));
  accessLog_->sessionStarted(shortID(), *logDevice_, accessLogRoute(), suite_, rights);
  startSessionTimer();
  emit(Authenticated{deviceName_, *peerKey_, suite_});

  // The device's first messages, in this order.
  reportHostStatus(true);
  send(ControlMessage(ControlMessage::Permissions{rights.control, rights.clipboard, rights.audio, rights.files}));
  send(ControlMessage(ControlMessage::HostCaps{hostCaps()}));
  privacy_ = PrivacyScreenSession(rights.privacy);
  startPictureEngine(rights);
  if (!relay_) {
    send(ControlMessage(ControlMessage::HostAddresses{hostIPv4Addresses()}));
    send(ControlMessage(ControlMessage::HostMac{hostMACAddresses()}));
  }
  services_.main->post([self = shared_from_this()] { self->sendHostInfo(); });
  // A relayed session opens its own datagram connection to the relay; a direct one waits for its flow.
  if (relay_) relayUDPConnect();
  receiveControl();
}

// What the admission stores, before the verdict. False when the device must not be let in; the
// refusal is under way then.
bool HostSession::storeAdmission(Entry entry) {
  const Bytes& key = clientHello_->identityKey;
  const bool hardened = suite_.isHardened();
  switch (entry) {
    case Entry::freshPairing:
      // The grant the person chose is written first; when it is not stored, nothing else is, and a
      // device without its chosen grant is not let in.
      if (services_.peers->pair(key, deviceName_, pendingPermissions_, hardened)) return true;
      hostLog("session " + shortID() + ": the pairing could not be stored: refusing the device");
      sendVerdict(PairingVerdict::rejected);
      refuseLater("Pairing rejected");
      return false;
    case Entry::readmitted:
      if (services_.peers->readmit(key, deviceName_, hardened)) return true;
      // Forgotten at the computer between the handshake and now.
      sendVerdict(PairingVerdict::rejected);
      endRemoved();
      return false;
    case Entry::confirmed:
      if (!hardened || services_.marks->addIfPaired(key)) return true;
      if (services_.peers->isPaired(key)) return true;  // paired still; only the mark's write failed
      sendVerdict(PairingVerdict::rejected);
      endRemoved();
      return false;
  }
  return false;
}

void HostSession::reportHostStatus(bool force) {
  const HostPermissions* permissions = services_.permissions.get();
  const bool screenRecording = permissions && permissions->screenCapture();
  const bool accessibility = permissions && (permissions->accessibility() || permissions->inputPosting());
  const std::pair<bool, bool> status{screenRecording, accessibility};
  if (!force && lastPermissionStatus_ == status) return;
  lastPermissionStatus_ = status;
  std::string line = "permissions: screenRecording=";
  line += flag(screenRecording);
  line += " accessibility=";
  line += flag(accessibility);
  hostLog(line);
  send(ControlMessage(ControlMessage::HostStatus{screenRecording, accessibility}));
}

std::vector<std::string> HostSession::hostCaps() const {
  std::vector<std::string> caps{std::string(capDisplays), std::string(capClipImage)};
  // Here the curtain darkens the screens without needing input posting; where it cannot cover
  // (no gamma ramps), the device is not offered the privacy screen at all.
  if (curtainCanCover_) caps.emplace_back(capPrivacyScreen);
  return caps;
}

std::vector<std::string> HostSession::hostIPv4Addresses() const {
  return HostAddresses::hostIPv4Addresses(services_.interfaces ? services_.interfaces()
                                                               : HostAddresses::readInterfaces());
}

std::vector<std::string> HostSession::hostMACAddresses() const {
  return HostAddresses::hostMACAddresses(
      services_.interfaces ? services_.interfaces() : HostAddresses::readInterfaces(), services_.sysfsRoot);
}

// Main thread: the keyboard layout is read there.
void HostSession::sendHostInfo() {
  hop([language = keyboardLanguage()](HostSession& self) mutable { self.sendHostInfo(std::move(language)); });
}

void HostSession::sendHostInfo(std::string keyboardLayout) {
  if (ended_) return;
  lastKeyboardLayout_ = keyboardLayout;
  send(ControlMessage(ControlMessage::HostInfo{std::string(hostOS), std::move(keyboardLayout)}));
}

// ---- the tick

void HostSession::startSessionTimer() {
  sessionTimer_.cancel();
  sessionTimer_ = afterWeakly(tickInterval, [](HostSession& self) {
    if (self.ended_) return;
    self.startSessionTimer();
    self.sessionTick();
  });
}

void HostSession::sessionTick() {
  if (ended_) return;
  if (datagramOpener_) datagramOpener_->expirePrevious();
  const std::uint64_t now = queue_->now();
  if (pictures_) pictures_->tick(static_cast<double>(now) / 1e6);
  // The setting is read afresh, so a change takes effect within a second, counted from the last input.
  const int minutes = settings_.idleMinutes();
  idle_.limit = idleLimit(minutes);
  if (minutes < 1 || !idle_.isExpired(bootTime(now))) return;
  const long long seconds = static_cast<long long>(*idle_.limit);
  hostLog("session " + shortID() + ": no input for the time set here (" + std::to_string(seconds) +
          " s): ending the session");
  std::string message = "Idle limit: no input for ";
  message += std::to_string(seconds);
  message += " s";
  end(std::move(message), IdleTimer::notice(std::max<long long>(1, (seconds + 59) / 60)), SessionEndCause::idleTimeout);
}

// ---- the file engine

void HostSession::startFileEngine(const DevicePermissions& rights) {
  if (!services_.makeFileQueue) return;
  const auto folder = services_.downloadsFolder ? services_.downloadsFolder : FileStore::downloadFolder();
  if (!folder) {
    hostLog("session " + shortID() + ": no download folder is known: files cannot be received");
    return;
  }
  std::weak_ptr<HostSession> weak = weak_from_this();
  files_ = FileTransferHub::create(
      FileTransferHub::Role::host, *folder, services_.makeFileQueue(),
      [weak](FileTransferHub::Packet packet) { queueFilePacket(weak, std::move(packet)); },
      // Recorded and reported from the engine's queue without a hop (the access log and the server's
      // callback take any thread), so events that come after the end are recorded too.
      [weak, device = logDevice_](const FileTransferHub::Event& event) {
        auto self = weak.lock();
        if (!self) return;
        self->recordFileTransfer(event, device);
        self->emit(event);
      },
      [] {
        FileTransferHub::Options options;
        options.confirmsWrites = true;
        return options;
      }());
  files_->setEnabled(rights.files);
}

// The engine's queue: its packets are sealed on `queue`, in one order with every other message.
void HostSession::queueFilePacket(const std::weak_ptr<HostSession>& weak, FileTransferHub::Packet packet) {
  auto self = weak.lock();
  if (!self) return;
  self->hop([packet = std::move(packet)](HostSession& session) mutable { session.sendFilePacket(std::move(packet)); });
}

void HostSession::sendFilePacket(FileTransferHub::Packet packet) {
  if (packet.message) {
    send(*packet.message);
    return;
  }
  // The engine's window counts what the socket took, not what waits in the send queue.
  FramedConnection::SendCompletion written;
  if (packet.written) {
    written = [written = std::move(packet.written)](std::error_code ec) {
      if (!ec) written();
    };
  }
  sendSealed(packet.block, std::move(written));
}

void HostSession::recordFileTransfer(const FileTransferHub::Event& event,
                                     const std::optional<AccessLogDevice>& device) {
  using Kind = FileTransferHub::Event::Kind;
  if (!device || (event.kind != Kind::completed && event.kind != Kind::failed)) return;
  std::string name = event.info.name;
  if (event.kind == Kind::completed && event.path) name = std::filesystem::path(*event.path).filename().string();
  const bool incoming = event.info.direction == FileTransferHub::Direction::incoming;
  const std::optional<std::string> failure =
      event.kind == Kind::failed ? std::optional<std::string>(event.reason) : std::nullopt;
  accessLog_->fileTransfer(shortID(), *device, incoming, name, event.info.size, event.info.sha256, failure);
}

// ---- the picture engine (driven on `queue`)

void HostSession::startPictureEngine(const DevicePermissions& rights) {
  std::weak_ptr<HostSession> weak = weak_from_this();
  pictures_ = std::make_unique<ClipImageChannel>(
      ClipImageChannel::Role::host,
      [weak](ClipImageChannel::Packet packet) {
        if (auto self = weak.lock()) self->sendPicturePacket(std::move(packet));
      },
      [weak](std::uint32_t id, Bytes png, std::int64_t width, std::int64_t height) {
        if (auto self = weak.lock()) self->deliverPicture(id, std::move(png), width, height);
      },
      [weak](const ClipImageChannel::Event& event) {
        if (auto self = weak.lock()) self->pictureEvent(event);
      });
  pictures_->setAllowed(rights.clipboard);
}

void HostSession::sendPicturePacket(ClipImageChannel::Packet packet) {
  if (auto* message = std::get_if<ControlMessage>(&packet)) {
    send(*message);
  } else {
    sendSealed(std::get<Bytes>(packet));
  }
}

// Received pictures reach the clipboard through deliverPicture, with the rest of the clipboard work.

void HostSession::pictureEvent(const ClipImageChannel::Event& event) {
  using E = ClipImageChannel::Event;
  if (const auto* sending = std::get_if<E::Sending>(&event.value)) {
    hostLog("clipboard picture offered to the device (id " + std::to_string(sending->id) + ")");
  } else if (const auto* sent = std::get_if<E::Sent>(&event.value)) {
    hostLog("clipboard picture sent (id " + std::to_string(sent->id) + ")");
  } else if (const auto* received = std::get_if<E::Received>(&event.value)) {
    hostLog("clipboard picture received (id " + std::to_string(received->id) + ", " +
            std::to_string(received->width) + "x" + std::to_string(received->height) + ")");
  } else if (const auto* failed = std::get_if<E::Failed>(&event.value)) {
    std::string line = "clipboard picture not ";
    line += failed->outgoing ? "sent" : "taken";
    line += ": ";
    line += ClipImage::text(failed->reason);
    hostLog(line);
  } else if (std::holds_alternative<E::RefusedWithoutRight>(event.value)) {
    noteDenied(DeviceRight::clipboard);
  }
  emit(event);
}

// ---- sealed sending

void HostSession::sendSealed(ByteView plaintext, FramedConnection::SendCompletion written) {
  if (ended_ || !sealer_) return;
  // A failed seal leaves the cipher as it was (its nonce was never released), so the host stays in
  // step with the device; only a seal that produced bytes moves it on.
  auto sealed = sealer_->seal(plaintext);
  if (!sealed) {
    if (sealed.handshakeError() == HandshakeError::keysExhausted) {
      end(std::string(keysUsedUpMessage), std::nullopt, SessionEndCause::keysUsedUp);
    }
    return;
  }
  control_->send(std::move(sealed).value(), std::move(written));
}

void HostSession::sendVerdict(PairingVerdict verdict) {
  const std::string_view raw = verdict.rawValue();
  sendSealed(ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

void HostSession::send(const ControlMessage& message) {
  if (ended_) return;
  if (const auto* error = message.as<ControlMessage::Error>()) {
    std::string line(errorSentPrefix);
    line += error->value;
    hostLog(line);
  }
  const auto encoded = message.encoded();
  if (!encoded) return;
  sendSealed(*encoded);
}

std::uint64_t HostSession::secondsSince(std::uint64_t startMicros) const {
  const std::uint64_t now = queue_->now();
  return now > startMicros ? (now - startMicros) / 1'000'000 : 0;
}

}  // namespace qs

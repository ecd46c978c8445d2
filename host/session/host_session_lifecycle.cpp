// Creation, the entry points and their hops, events, and the end.
#include "host/session/host_session.h"

#include <cstdio>

#include "kit/base/base64.h"
#include "kit/crypto/random_source.h"
#include "kit/wire/wire.h"
#include "host/endpoint_text.h"
#include "host/host_log.h"

namespace qs {

namespace {

constexpr std::string_view deviceRemovedMessage = "Device removed";
constexpr std::string_view deviceRemovedDetail = ": this device was removed there.";
constexpr std::string_view connectionFailedPrefix = "Connection failed: ";
constexpr std::string_view relayUnreachableText = "the relay could not be reached";
constexpr std::string_view relayTlsText = "the relay's TLS certificate or protocol was not accepted";

// A random (version 4) UUID in upper-case text.
std::string randomUUID() {
  std::array<std::uint8_t, 16> bytes{};
  if (!SystemRandom::shared().fill(bytes)) {
    // Only unique within this process then; the id names log lines and table entries, nothing secret.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t value = ++counter;
    for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace

HostSession::HostSession(Services services, EventCallback onEvent)
    : id_(randomUUID()),
      services_(std::move(services)),
      queue_(services_.queue),
      onEvent_(std::move(onEvent)),
      settings_(services_.stores.defaults),
      accessLog_(services_.stores.accessLog) {
  if (services_.makeInjector) injector_ = services_.makeInjector();
  if (services_.makeCursorMonitor) cursorMonitor_ = services_.makeCursorMonitor();
  if (services_.makeCapturer) capturer_ = services_.makeCapturer();
}

HostSession::~HostSession() = default;

std::shared_ptr<HostSession> HostSession::create(Services services, std::shared_ptr<asio::ip::tcp::socket> socket,
                                                 EventCallback onEvent) {
  std::shared_ptr<HostSession> session(new HostSession(std::move(services), std::move(onEvent)));
  session->remoteAddress_ = endpointText(*socket);
  session->control_ = FramedConnection::create(socket);
  session->socket_ = std::move(socket);
  return session;
}

std::shared_ptr<HostSession> HostSession::createRelayed(Services services, std::shared_ptr<RelayStream> stream,
                                                        Relay::Route route, Bytes preamble, EventCallback onEvent) {
  std::shared_ptr<HostSession> session(new HostSession(std::move(services), std::move(onEvent)));
  session->control_ = FramedConnection::create(std::static_pointer_cast<FramedConnection::Stream>(stream));
  session->relayStream_ = std::move(stream);
  session->relay_ = std::move(route);
  session->preamble_ = std::move(preamble);
  return session;
}

// ---- start

void HostSession::start() {
  if (started_) return;
  started_ = true;
  handshakeTimer_ = atDeadline(queue_->now() + std::chrono::microseconds(handshakeLimit).count(), [](HostSession& self) {
    if (!self.handshakeDone_) self.end(std::string("Handshake timed out"), std::nullopt, SessionEndCause::error);
  });
  queue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    if (!self->relayStream_) {
      // An accepted socket is connected already.
      self->connectionReady();
      return;
    }
    self->relayStream_->start([weak](std::optional<RelayStream::Failure> failure) {
      auto session = weak.lock();
      if (!session) return;
      if (failure) {
        session->connectionFailed(std::string(*failure == RelayStream::Failure::tls ? relayTlsText : relayUnreachableText));
      } else {
        session->connectionReady();
      }
    });
  });
}

void HostSession::connectionFailed(std::string description) {
  end(std::string(connectionFailedPrefix) + description, std::nullopt, SessionEndCause::connectionLost);
}

// ---- entry points

void HostSession::end(std::optional<std::string> message, std::optional<std::string> detail, SessionEndCause cause) {
  hop([message = std::move(message), detail = std::move(detail), cause](HostSession& self) mutable {
    self.teardown(std::move(message), std::move(detail), cause);
  });
}

void HostSession::pairingAnswered(bool accepted, std::optional<DevicePermissions> permissions) {
  hop([accepted, permissions](HostSession& self) {
    self.pendingPermissions_ = permissions;
    self.applyPairingAnswer(accepted);
  });
}

void HostSession::confirmationAnswered(ConfirmationAnswer answer) {
  hop([answer](HostSession& self) { self.applyConfirmation(answer); });
}

void HostSession::shareRelay(std::optional<RelayConfig> config) {
  hop([config = std::move(config)](HostSession& self) mutable {
    if (self.ended_) return;
    self.relayToShare_ = std::move(config);
  });
}

void HostSession::lockScreenSoon() {
  queue_->postAfter(lockDelay, [self = shared_from_this()] {
    if (!self->services_.screenLock) return;
    self->services_.screenLock->lock([shortID = self->shortID()](bool confirmed) {
      if (!confirmed) hostLog("session " + shortID + ": the screen lock was not confirmed");
    });
  });
}

void HostSession::cancelFile(std::uint32_t id) {
  (void)id;
  hop([](HostSession&) {
    // No file engine exists before the authenticated start; transfers come with it.
  });
}

void HostSession::deviceRemoved(std::string_view identityKeyBase64) {
  if (ended_ || !clientHello_) return;
  if (base64Encode(clientHello_->identityKey) != identityKeyBase64) return;
  end(std::string(deviceRemovedMessage), std::string(Wire::endedByHostPrefix) + std::string(deviceRemovedDetail),
      SessionEndCause::deviceForgotten);
}

void HostSession::rightsChanged(DevicePermissions permissions) {
  if (ended_) return;
  std::lock_guard guard(permissionsLock_);
  permissions_ = permissions;
}

// ---- what the server reads

AccessLogRoute HostSession::accessLogRoute() const {
  if (relay_) return AccessLogRoute{true, std::nullopt};
  return AccessLogRoute{false, remoteAddress_};
}

DevicePermissions HostSession::permissions() const {
  std::lock_guard guard(permissionsLock_);
  return permissions_;
}

void HostSession::emit(const Event& event) {
  if (onEvent_) onEvent_(shared_from_this(), event);
}

// ---- the end

void HostSession::teardown(std::optional<std::string> message, std::optional<std::string> detail,
                           SessionEndCause cause) {
  if (ended_) return;

  // The parting text is sealed when ciphers exist; whether one was given decides the delay below.
  endedForLocking_ = authenticated_ && (!detail || cause == SessionEndCause::idleTimeout);
  if (detail) send(ControlMessage(ControlMessage::Error{*detail}));

  ended_ = true;
  handshakeTimer_.cancel();
  pairingTimer_.cancel();
  confirmationTimer_.cancel();

  if (authenticated_ && logDevice_ && signedInAt_) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *signedInAt_).count();
    accessLog_->sessionEnded(shortID(), *logDevice_, accessLogRoute(), suite_, seconds, label(cause));
  }
  if (authenticated_ && suite_.isHardened()) {
    std::uint16_t datagramSend = 0;
    {
      std::lock_guard guard(udpLock_);
      if (datagramSealer_) datagramSend = datagramSealer_->epoch();
    }
    hostLog("session " + shortID() + ": key epochs: control send " + std::to_string(sealer_ ? sealer_->epoch() : 0) +
            " receive " + std::to_string(opener_ ? opener_->epoch() : 0) + ", datagrams send " +
            std::to_string(datagramSend) + " receive " +
            std::to_string(datagramOpener_ ? datagramOpener_->epoch() : 0));
  }
  sealer_.reset();
  opener_.reset();
  {
    std::lock_guard guard(udpLock_);
    datagramSealer_.reset();
  }
  datagramOpener_.reset();

  if (detail) {
    // Holds the connection, not the session, so the parting text can leave.
    queue_->postAfter(partingDelay, [socket = socket_, relayStream = relayStream_] {
      if (socket) {
        std::error_code ignored;
        socket->close(ignored);
      }
      if (relayStream) relayStream->close();
    });
  } else {
    closeControl();
  }
  emit(Ended{std::move(message), cause});
}

void HostSession::closeControl() {
  if (socket_) {
    std::error_code ignored;
    socket_->close(ignored);
  }
  if (relayStream_) relayStream_->close();
}

}  // namespace qs

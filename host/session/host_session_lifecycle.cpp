// Creation, the entry points and their hops, and events.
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
      rekeyPolicy_(services_.rekeyPolicy.value_or(RekeyPolicy::current())),
      accessLog_(services_.stores.accessLog),
      idle_(std::nullopt, BootClock::time_point(std::chrono::microseconds(queue_->now()))) {
  if (services_.makeInjector) injector_ = services_.makeInjector();
  if (services_.makeCursorMonitor) cursorMonitor_ = services_.makeCursorMonitor();
  if (services_.makeCapturer) capturer_ = services_.makeCapturer();
  // Whether the screens can be darkened is a fact of this computer; the curtain is asked on the
  // main thread, where the server creates sessions.
  curtainCanCover_ = services_.curtain && services_.curtain->canCover();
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

void HostSession::cancelFile(std::uint32_t id) {
  hop([id](HostSession& self) {
    if (self.files_) self.files_->cancel(id);
  });
}

void HostSession::deviceRemoved(std::string_view identityKeyBase64) {
  if (ended_ || !clientHello_) return;
  if (base64Encode(clientHello_->identityKey) != identityKeyBase64) return;
  endRemoved();
}

void HostSession::endRemoved() {
  std::string detail(Wire::endedByHostPrefix);
  detail += deviceRemovedDetail;
  end(std::string(deviceRemovedMessage), std::move(detail), SessionEndCause::deviceForgotten);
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

}  // namespace qs

// Creation, the entry points and their hops, and events.
#include "host/session/host_session.h"

#include <cstdio>

#include "kit/base/base64.h"
#include "kit/crypto/random_source.h"
#include "kit/wire/wire.h"
#include "host/endpoint_text.h"
#include "host/random_uuid.h"
#include "host/host_log.h"

namespace qs {

namespace {

// Builds a session around an accepted socket or a relayed stream, and start() then brings either
// one to connectionReady(). The factories set up what tells the two apart: relay_ and relayStream_
// are set for a relayed session, remoteAddress_ for a direct one. Requests such as end() or a
// pairing answer change the session inside a hop, where the work is done by teardown(),
// applyPairingAnswer() and their like. A failed connection, a handshake timeout, an unread send
// queue and a removed device all finish through end(), each with its own cause.
constexpr std::string_view deviceRemovedMessage = "Device removed";
constexpr std::string_view deviceRemovedDetail = ": this device was removed there.";
constexpr std::string_view connectionFailedPrefix = "Connection failed: ";
constexpr std::string_view relayUnreachableText = "the relay could not be reached";
constexpr std::string_view relayTlsText = "the relay's TLS certificate or protocol was not accepted";
constexpr std::string_view notReadingMessage = "Ended: the device stopped reading what this computer sent";

}  // namespace

// The parameter is moved into services_ and the other initialisers read that member, so services_
// has to be declared before them in the class, and queue_ before idle_, whose start time comes
// from the queue's clock.
HostSession::HostSession(Services services, EventCallback onEvent)
    : id_(randomUUID()),
      services_(std::move(services)),
      queue_(services_.queue),
      onEvent_(std::move(onEvent)),
      settings_(services_.stores.defaults),
      rekeyPolicy_(services_.rekeyPolicy.value_or(RekeyPolicy::current())),
      accessLog_(services_.stores.accessLog),
      idle_(std::nullopt, BootClock::time_point(std::chrono::microseconds(queue_->now()))) {
  // A factory that is not set leaves its member null, so code that uses the injector or the cursor
  // monitor tests it first.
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
  // Wired here and not in the constructor: weak_from_this() yields an empty pointer until a
  // shared_ptr owns the session.
  session->wireMediaSender();
  return session;
}

std::shared_ptr<HostSession> HostSession::createRelayed(Services services, std::shared_ptr<RelayStream> stream,
                                                        Relay::Route route, Bytes preamble, EventCallback onEvent) {
  std::shared_ptr<HostSession> session(new HostSession(std::move(services), std::move(onEvent)));
  session->control_ = FramedConnection::create(std::static_pointer_cast<FramedConnection::Stream>(stream));
  session->relayStream_ = std::move(stream);
  session->relay_ = std::move(route);
  session->preamble_ = std::move(preamble);
  session->wireMediaSender();
  return session;
}

// ---- start

void HostSession::start() {
  // A second call would arm another handshake timer and start the connection again.
  if (started_) return;
  started_ = true;
  // A device that keeps asking but stops reading would grow the send queue without end.
  control_->setOnFull([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    hostLog("session " + self->shortID() + ": more than " + std::to_string(FramedConnection::maxQueuedBytes) +
            " bytes unread by the device");
    self->end(std::string(notReadingMessage), std::nullopt, SessionEndCause::notReading);
  });
  // The limit runs from start(), so the time a relayed session takes to reach the relay counts
  // against it too. The timer may fire after a finished handshake and then does nothing.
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
        // No failure means connected; a failure other than tls is reported as an unreachable
        // relay.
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
    // Set before the answer is applied, because storeAdmission() hands this grant to the peer
    // store when it records a fresh pairing.
    self.pendingPermissions_ = permissions;
    self.applyPairingAnswer(accepted);
  });
}

void HostSession::confirmationAnswered(ConfirmationAnswer answer) {
  hop([answer](HostSession& self) { self.applyConfirmation(answer); });
}

void HostSession::cancelFile(std::uint32_t id) {
  hop([id](HostSession& self) {
    // There is no engine before the authenticated start, nor when no file queue or download folder
    // was available.
    if (self.files_) self.files_->cancel(id);
  });
}

void HostSession::deviceRemoved(std::string_view identityKeyBase64) {
  // Before the hello no identity key is known, so there is nothing to compare. State is read here
  // without a hop, so the caller must already be on the host queue.
  if (ended_ || !clientHello_) return;
  if (base64Encode(clientHello_->identityKey) != identityKeyBase64) return;
  endRemoved();
}

// Shared by deviceRemoved() and storeAdmission(), so a device forgotten during its handshake gets
// the same message and cause as one removed later.
void HostSession::endRemoved() {
  std::string detail(Wire::endedByHostPrefix);
  detail += deviceRemovedDetail;
  end(std::string(deviceRemovedMessage), std::move(detail), SessionEndCause::deviceForgotten);
}

// ---- what the server reads

AccessLogRoute HostSession::accessLogRoute() const {
  // Logged without an address, since createRelayed() sets none.
  if (relay_) return AccessLogRoute{true, std::nullopt};
  return AccessLogRoute{false, remoteAddress_};
}

DevicePermissions HostSession::permissions() const {
  // Returns a copy taken under the lock, because the send queue reads the rights while
  // rightsChanged() may replace them.
  std::lock_guard guard(permissionsLock_);
  return permissions_;
}

// Runs on the file engine's queue and the send queue as well, so the callback must accept any
// thread. It needs a living shared_ptr and cannot be used from the constructor or destructor.
void HostSession::emit(const Event& event) {
  if (onEvent_) onEvent_(shared_from_this(), event);
}

}  // namespace qs

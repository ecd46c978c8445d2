// The end of a session: one teardown on `queue`, whatever the number of calls and threads, and the
// screen lock the server may ask for afterwards.
#include <asio/post.hpp>

#include "host/host_log.h"
#include "host/session/host_session.h"

namespace qs {

namespace {

constexpr std::string_view privacyEndReason = "a session that used the privacy screen ended";

}  // namespace

void HostSession::teardown(std::optional<std::string> message, std::optional<std::string> detail,
                           SessionEndCause cause) {
  // Once only: every end after the first, also one asked for from inside this teardown, finds this.
  if (ended_) return;

  // Whether a detail was given, not whether it could be sealed, decides the close's delay.
  endedForLocking_ = authenticated_ && (!detail || cause == SessionEndCause::idleTimeout);
  if (detail) send(ControlMessage(ControlMessage::Error{*detail}));

  applyPrivacyEffects(privacy_.sessionEnded(), privacyEndReason);
  if (pictures_) pictures_->reset();
  pictures_.reset();
  // The session may outlive its end for a while; a picture it was still delivering must not reach the
  // clipboard (the next device's may be on the way) nor take the shared queue's time to decode.
  supersedePictureDelivery();

  ended_ = true;  // nothing more is sent from here on
  handshakeTimer_.cancel();
  pairingTimer_.cancel();
  confirmationTimer_.cancel();
  promptWatchTimer_.cancel();
  sessionTimer_.cancel();

  if (authenticated_ && logDevice_ && signedInAt_) {
    accessLog_->sessionEnded(shortID(), *logDevice_, accessLogRoute(), suite_,
                             static_cast<std::int64_t>(secondsSince(*signedInAt_)), label(cause));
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
  {
    std::lock_guard guard(genLock_);
    ++streamGen_;
  }
  // The engine fails its transfers on its own queue; the end holds the session until their records
  // are written, since the server lets the session go as soon as `ended` reaches it, and quit waits
  // for them.
  if (files_) {
    auto recorded = std::make_shared<EndEffects::Token>(beginEndEffect({}));
    files_->end([self = shared_from_this(), recorded] { recorded->release(); });
  }
  stopStream(true);
  closeControl(detail ? std::optional<std::chrono::milliseconds>(partingDelay) : std::nullopt);
  emit(Ended{std::move(message), cause});
}

// Stops whatever stream runs; at the session's end (final) also the datagram connection.
void HostSession::stopStream(bool final) {
  stopStreamWork(final);
  if (!final) return;
  beaconTimer_.cancel();
  relayReconnectTimer_.cancel();
  setDatagramConnection(nullptr);
}

void HostSession::closeControl(std::optional<std::chrono::milliseconds> delay) {
  // Holds the connection, not the session; each close runs on its connection's own strand.
  auto close = [socket = socket_, relayStream = relayStream_] {
    if (socket) {
      asio::post(socket->get_executor(), [socket] {
        std::error_code ignored;
        socket->close(ignored);
      });
    }
    if (relayStream) asio::post(relayStream->executor(), [relayStream] { relayStream->close(); });
  };
  if (delay) {
    queue_->postAfter(*delay, std::move(close));
  } else {
    close();
  }
}

EndEffects::Token HostSession::beginEndEffect(EndEffects::Hurry hurry) {
  return services_.endEffects ? services_.endEffects->begin(std::move(hurry)) : EndEffects::Token();
}

void HostSession::lockScreenSoon() {
  queue_->postAfter(lockDelay, [self = shared_from_this()] { self->lockScreen(); });
}

}  // namespace qs

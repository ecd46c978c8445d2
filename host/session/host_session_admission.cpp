// From the connection's first bytes to one of: refused and ended, waiting for the person at the
// computer (pairing prompt or connection confirmation), or handed to the authenticated start.
#include <poll.h>
#include <sys/socket.h>

#include <system_error>
#include <utility>

#include <asio/error.hpp>

#include "kit/accesslog/access_event.h"
#include "kit/base/base64.h"
#include "kit/base/graphemes.h"
#include "kit/base/text_cleaning.h"
#include "kit/base/unicode_category.h"
#include "kit/base/utf8.h"
#include "kit/channel/session_ciphers.h"
#include "kit/relay/relay_line.h"
#include "kit/trust/suite_refusal.h"
#include "host/host_log.h"
#include "host/host_name.h"
#include "host/session/host_session.h"

namespace qs {

namespace {

// Texts named Message become the message given to end(), while pairingBitLine goes to the host
// log. That line starts with a colon because it is appended to "session " and the short ID.
constexpr std::string_view relayClosedMessage = "Relay closed the connection";
constexpr std::string_view badHelloMessage = "Bad hello";
constexpr std::string_view versionMismatchMessage = "Protocol version mismatch";
constexpr std::string_view authenticationFailedMessage = "Authentication failed";
constexpr std::string_view pairingBitMessage = "Refused: pairing request changed during the handshake";
constexpr std::string_view pairingBitLine = ": refused: the device changed its pairing request in the middle of the handshake";
constexpr std::string_view standardRefusedMessage = "Refused: standard encryption";
constexpr std::string_view unpairedRelayMessage = "Unpaired device refused over the relay";
constexpr std::string_view pairingRejectedMessage = "Pairing rejected";
constexpr std::string_view pairingTimedOutMessage = "Pairing timed out";
// The end's message is shown at the computer, so it names the computer.
constexpr std::string_view notConfirmedMessagePrefix = "Connection not confirmed at the computer (";

// These short tags go into the access log as the reason for a refusal, separate from the sentences
// passed to end().
constexpr std::string_view pairingBitReason = "pairing-bit";
constexpr std::string_view unknownDeviceRelayReason = "unknown-device-relay";
constexpr std::string_view unpairedReason = "unpaired";
// The framing reports a stream that ended early as a reset, so a close and a reset read alike.
constexpr std::string_view deviceClosedText = "the device closed the connection";

// Turns a suite refusal into its access log tag. The switch has no default, so the return after it
// covers a value outside the listed cases and reports it as a downgrade.
std::string_view refusalReason(SuiteRefusal refusal) {
  switch (refusal) {
    case SuiteRefusal::downgrade: return "downgrade";
    case SuiteRefusal::required: return "hardened-required";
    case SuiteRefusal::unavailable: return "hardened-unavailable";
  }
  return "downgrade";
}

// Deadlines here are built by adding to queue_->now(), which is an unsigned microsecond count. A
// negative duration would wrap to a huge value, so limits must not be negative.
std::uint64_t micros(std::chrono::microseconds duration) { return static_cast<std::uint64_t>(duration.count()); }

// A frame the framing refused is the device's bad input; every other failure is the connection's.
bool isBadFrame(std::error_code ec) {
  return ec == std::errc::message_size || ec == std::errc::operation_in_progress;
}

std::string connectionFailureText(std::error_code ec) {
  // Asio's own category does not map its errors onto the generic conditions.
  if (ec == std::errc::connection_reset || ec == asio::error::connection_reset || ec == asio::error::eof) {
    return std::string(deviceClosedText);
  }
  return ec.message();
}

// Whether the device has closed or reset the connection, without reading it: the peer's shutdown
// shows even behind bytes it sent earlier and nobody has read.
std::error_code peerLeft(asio::ip::tcp::socket& socket) {
  // POLLRDHUP has to be requested, whereas poll reports POLLERR and POLLHUP whether or not they
  // are asked for.
  pollfd watched{socket.native_handle(), POLLRDHUP, 0};
  // The zero timeout makes this a look and not a wait, so the caller is never held up. Nothing to
  // report and a failed poll both count as the device still being there.
  if (::poll(&watched, 1, 0) <= 0) return {};
  // The socket's own error is asked for first because it says more than a plain reset. Reading
  // SO_ERROR also clears it, so it can be had once; if none is found, the check below still
  // reports a reset.
  if ((watched.revents & POLLERR) != 0) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(watched.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) {
      return {error, std::system_category()};
    }
  }
  // The generic reset code is one that connectionFailureText recognises, so this case ends with
  // the text for a device that closed the connection.
  if ((watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return std::make_error_code(std::errc::connection_reset);
  return {};
}

}  // namespace

// ---- the device's name

std::string HostSession::cleanDeviceName(std::string_view name) { return cleanText(name); }

// Cleaning and trimming come before the empty test, so a name made of nothing but white space gets
// the default name. The cut comes last and counts graphemes, not bytes, so a visible character is
// not split.
std::string HostSession::displayName(std::string_view name) {
  const std::string trimmed = trimCodePoints(cleanDeviceName(name), [](char32_t c) { return isWhiteSpace(c); });
  if (trimmed.empty()) return std::string(defaultDeviceName);
  return cutToGraphemes(trimmed, maxNameGraphemes);
}

void HostSession::setDeviceName(const ClientHello& hello) {
  std::optional<std::string> stored;
  // A hardened hello may leave the name empty, and then the name stored for that identity key is
  // used. With no stored name, displayName turns the empty name into the default. This reads
  // suite_, so installCiphers must have run before.
  if (suite_.isHardened() && hello.deviceName.empty()) stored = services_.peers->name(hello.identityKey);
  deviceName_ = stored ? *stored : displayName(hello.deviceName);
  logDevice_ = AccessLogDevice{deviceName_, hello.identityKey};
}

// ---- connection and relay line

void HostSession::connectionReady() {
  // A direct connection goes straight to the hello. A relayed one first waits for a line from the
  // relay, and relayLineReceived then carries on to the same hello step.
  if (ended_) return;
  if (!relayStream_) {
    receiveClientHello();
    return;
  }
  Relay::receiveLine(relayStream_, [weak = weak_from_this()](std::optional<Json> line) {
    if (auto self = weak.lock()) self->relayLineReceived(line.has_value());
  });
}

void HostSession::relayLineReceived(bool gotLine) {
  if (ended_) return;
  // What matters is that a line came, not what it says: the caller passes on just has_value(). A
  // missing line is treated as the relay having closed.
  if (!gotLine) {
    end(std::string(relayClosedMessage), std::nullopt, SessionEndCause::error);
    return;
  }
  // The relay stream keeps one ordered write queue for lines and frames alike, so the preamble
  // leaves before any frame.
  relayStream_->send(*preamble_, nullptr);
  receiveClientHello();
}

// ---- handshake

void HostSession::receiveClientHello() {
  // The callback holds a weak pointer, so a pending receive does not keep the session alive, and a
  // frame that arrives after the session is gone is dropped.
  control_->receive(firstFrameLimit, [weak = weak_from_this()](std::error_code ec, Bytes frame) {
    if (auto self = weak.lock()) self->receivedClientHello(ec, std::move(frame));
  });
}

void HostSession::receivedClientHello(std::error_code ec, Bytes frame) {
  if (ended_) return;
  const auto badHello = [this] { end(std::string(badHelloMessage), std::nullopt, SessionEndCause::error); };
  if (ec) return handshakeReceiveFailed(ec, badHelloMessage);
  if (frame.size() > Handshake::maxMessageBytes) return badHello();
  auto hello = Handshake::decode<ClientHello>(frame);
  if (!hello) return badHello();

  const std::string hostName = services_.hostName ? services_.hostName() : localHostName();
  auto state = Handshake::hostState(*hello, *services_.identity, hostName, services_.udpPort, true, relay_.has_value());
  if (!state) {
    if (state.error() == HandshakeError::versionMismatch) {
      end(std::string(versionMismatchMessage), std::nullopt, SessionEndCause::error);
    } else {
      badHello();
    }
    return;
  }
  // Encoding is done before clientHello_ is stored and before state is moved away below, so a
  // failure here ends the session with nothing sent in reply.
  auto encoded = state->hello.encode();
  if (!encoded) return badHello();
  // The hello is kept for the rest of admission: hostFinish checks the reveal against it, and its
  // identity key is what the peer and mark lookups use.
  clientHello_ = std::move(*hello);
  control_->send(std::move(*encoded), nullptr);

  // The handshake state lives in the callback and not in the session, so it is released together
  // with the callback once the reveal has been dealt with.
  auto kept = std::make_shared<Handshake::HostState>(std::move(state).value());
  control_->receive(firstFrameLimit, [weak = weak_from_this(), kept](std::error_code receiveError, Bytes reveal) {
    if (auto self = weak.lock()) self->receivedClientReveal(kept, receiveError, std::move(reveal));
  });
}

void HostSession::receivedClientReveal(std::shared_ptr<Handshake::HostState> state, std::error_code ec, Bytes frame) {
  if (ended_) return;
  const auto failed = [this] {
    end(std::string(authenticationFailedMessage), std::nullopt, SessionEndCause::error);
  };
  if (ec) return handshakeReceiveFailed(ec, authenticationFailedMessage);
  if (frame.size() > Handshake::maxMessageBytes) return failed();
  const auto reveal = Handshake::decode<ClientReveal>(frame);
  if (!reveal) return failed();

  auto finished = Handshake::hostFinish(*clientHello_, *state, *reveal, *services_.identity);
  if (!finished) {
    // This refusal comes before installCiphers and setDeviceName, so suite_ and logDevice_ are not
    // set yet. The suite is therefore taken from the handshake state and the device is logged as
    // absent.
    if (finished.error() == HandshakeError::pairingBitChanged) {
      accessLog_->connectionRefused(pairingBitReason, shortID(), std::nullopt, accessLogRoute(), state->suite);
      hostLog("session " + shortID() + std::string(pairingBitLine));
      end(std::string(pairingBitMessage), std::nullopt, SessionEndCause::error);
      return;
    }
    return failed();
  }
  auto proof = HostProof{finished->signature}.encode();
  if (!proof) return failed();
  // The proof is handed over before the session's ciphers are installed, as the last handshake
  // message from this side.
  control_->send(std::move(*proof), nullptr);
  if (!installCiphers(finished->keys)) return failed();
  pairingCode_ = finished->keys.pairingCode;

  // Must follow installCiphers, which sets suite_, and come before the refusal check and admit,
  // which use deviceName_ and logDevice_.
  setDeviceName(*clientHello_);

  const Bytes& key = clientHello_->identityKey;
  // The suite is judged before admit, so a device refused for its encryption never raises a
  // pairing prompt or a confirmation.
  const auto refusal = SuiteRefusal::check(suite_, services_.marks->contains(key), settings_.requireHardened(),
                                           CipherSuite::hardenedAvailable());
  if (refusal) {
    accessLog_->connectionRefused(refusalReason(*refusal), shortID(), logDevice_, accessLogRoute(), suite_);
    emit(Refused{refusal->messageOnHost(deviceName_)});
    sendVerdict(PairingVerdict::rejected);
    send(ControlMessage(ControlMessage::Error{refusal->messageForDevice()}));
    refuseLater(std::string(standardRefusedMessage));
    return;
  }
  admit(reveal->needsPairing);
}

// A frame the framing rejected ends with the message of the current handshake step, passed as
// badInput; a lost connection is reported by its own cause.
void HostSession::handshakeReceiveFailed(std::error_code ec, std::string_view badInput) {
  if (isBadFrame(ec)) {
    end(std::string(badInput), std::nullopt, SessionEndCause::error);
    return;
  }
  connectionFailed(connectionFailureText(ec));
}

bool HostSession::installCiphers(const SessionKeys& keys) {
  auto made = ciphers(keys, SessionKeys::Side::host, rekeyPolicy_);
  // Nothing in the session has changed yet at this point, so a failure leaves the handshake timer
  // running and handshakeDone_ unset for the caller to end.
  if (!made) return false;
  handshakeDone_ = true;
  handshakeTimer_.cancel();
  suite_ = keys.suite;
  sealer_.emplace(std::move(made->sealer));
  opener_.emplace(std::move(made->opener));
  {
    // The datagram sealer is replaced under udpLock_, unlike the other three ciphers, so code that
    // touches it from elsewhere must take the same lock.
    std::lock_guard guard(udpLock_);
    datagramSealer_ = std::move(made->datagramSealer);
  }
  datagramOpener_ = std::move(made->datagramOpener);
  return true;
}

// ---- admission

void HostSession::admit(bool revealAskedToPair) {
  const Bytes& key = clientHello_->identityKey;
  const std::string fingerprint = DeviceIdentity::fingerprint(key);
  // A device already paired is sent through pairing again if its reveal asked for it. Over the
  // relay both cases are refused, so a paired device that asks to pair again must connect
  // directly.
  if (!services_.peers->isPaired(key) || revealAskedToPair) {
    if (relay_) {
      accessLog_->connectionRefused(unknownDeviceRelayReason, shortID(), logDevice_, accessLogRoute(), suite_);
      sendVerdict(PairingVerdict::rejected);
      refuseLater(std::string(unpairedRelayMessage));
      return;
    }
    awaitingPairing_ = true;
    emit(NeedsPairing{deviceName_, pairingCode_.value_or(""), fingerprint, suite_, *logDevice_, accessLogRoute()});
    // The deadline is stored as well as timed, because applyPairingAnswer compares against it and
    // can turn down an answer that runs before the timer's callback does.
    pairingDeadline_ = queue_->now() + micros(pairingLimit);
    pairingTimer_ = atDeadline(*pairingDeadline_, [](HostSession& self) {
      if (!self.authenticated_) {
        self.end(std::string(pairingTimedOutMessage), std::nullopt, SessionEndCause::pairingTimeout);
      }
    });
    watchWhilePrompted();
    return;
  }
  // Reached by paired devices that did not ask to pair. With confirmation switched off they start
  // at once, with no prompt.
  if (!settings_.confirmConnections()) {
    beginAuthenticated(Entry::readmitted);
    return;
  }
  awaitingConfirmation_ = true;
  emit(NeedsConfirmation{deviceName_, fingerprint, suite_, *logDevice_, accessLogRoute()});
  // Running out of time is passed on as an answer like the person's own, not as a direct end of
  // the session.
  confirmationTimer_ = atDeadline(queue_->now() + micros(confirmationLimit), [](HostSession& self) {
    if (self.awaitingConfirmation_) self.confirmationAnswered(ConfirmationAnswer::timeout);
  });
  watchWhilePrompted();
}

// Direct connections only: a relayed device's leaving reaches the relay, not this socket.
void HostSession::watchWhilePrompted() {
  // Checked on each round, so the watch stops by itself once the prompt has been answered or the
  // session has ended.
  if (!socket_ || ended_ || !(awaitingPairing_ || awaitingConfirmation_)) return;
  socket_->async_wait(asio::socket_base::wait_read, [weak = weak_from_this()](std::error_code ec) {
    if (auto self = weak.lock()) self->promptedConnectionReadable(ec);
  });
}

void HostSession::promptedConnectionReadable(std::error_code ec) {
  // A wait that outlives its prompt finds the answer given; the receive loop reads from here on.
  if (ended_ || !(awaitingPairing_ || awaitingConfirmation_)) return;
  // A readable socket can mean waiting bytes or a closed peer, and peerLeft tells them apart
  // without consuming the bytes.
  if (!ec) ec = peerLeft(*socket_);
  if (ec) {
    connectionFailed(connectionFailureText(ec));
    return;
  }
  // Bytes the device sent early wait for the authenticated start; they keep the socket readable, so
  // the next look comes after a pause rather than at once.
  promptWatchTimer_ = afterWeakly(promptWatchPause, [](HostSession& self) { self.watchWhilePrompted(); });
}

void HostSession::applyPairingAnswer(bool accepted) {
  if (authenticated_ || ended_ || !awaitingPairing_) return;
  // An answer that comes after the limit admits nobody: the limit's end follows.
  if (pairingDeadline_ && queue_->now() >= *pairingDeadline_) return;
  // Clearing the flag makes a second answer return at the top, and it also stops the connection
  // watch.
  awaitingPairing_ = false;
  pairingTimer_.cancel();
  if (accepted) {
    beginAuthenticated(Entry::freshPairing);
    return;
  }
  sendVerdict(PairingVerdict::rejected);
  refuseLater(std::string(pairingRejectedMessage));
}

void HostSession::applyConfirmation(ConfirmationAnswer answer) {
  if (authenticated_ || ended_ || !awaitingConfirmation_ || !clientHello_) return;
  awaitingConfirmation_ = false;
  confirmationTimer_.cancel();
  if (answer == ConfirmationAnswer::allow) {
    // Pairing is looked up again because it may have been removed while the prompt was open. An
    // allow for such a device becomes a refusal marked unpaired.
    if (services_.peers->isPaired(clientHello_->identityKey)) {
      beginAuthenticated(Entry::confirmed);
      return;
    }
    answer = ConfirmationAnswer::unpaired;
    if (logDevice_) {
      accessLog_->prompt(AccessEvent::confirmDenied, shortID(), *logDevice_, accessLogRoute(), suite_, std::nullopt,
                         std::string(unpairedReason));
    }
  }
  sendVerdict(PairingVerdict::rejected);
  send(ControlMessage(ControlMessage::Error{confirmRefusalText(answer)}));
  // The prefix already holds the opening bracket, so the answer's name and the closing bracket are
  // added here.
  refuseLater(std::string(notConfirmedMessagePrefix) + std::string(caseName(answer)) + ")");
}

void HostSession::refuseLater(std::string message) {
  // The strong pointer keeps the session alive through the delay so that end() does run. The pause
  // lets the verdict and error queued before it go out before the connection is closed.
  queue_->postAfter(refusalDelay, [self = shared_from_this(), message = std::move(message)]() mutable {
    self->end(std::move(message), std::nullopt, SessionEndCause::error);
  });
}

}  // namespace qs

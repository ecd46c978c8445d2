/*
 * Keeps one control connection to a relay open and turns valid incoming notices on it into new
 * streams for onIncoming_. After configure, the path is connect, the relay's nonce, a signed
 * registration line, then a loop that reads one line at a time until the connection is lost. A
 * failure on that path goes through fail, which closes the connection and schedules another
 * connect after a growing delay. Timers and stream callbacks are tied to generation_, so raising
 * that number silences whatever was started before.
 */
#include "host/relay/relay_client.h"

#include <algorithm>
#include <utility>

#include "kit/accesslog/access_event.h"
#include "kit/base/base64.h"
#include "kit/base/graphemes.h"
#include "kit/base/text_cleaning.h"
#include "kit/relay/relay_line.h"

namespace qs {

namespace Relay {

namespace {

// The real line and its size bound are both built here, so they differ only in the signature text;
// a field added here counts in both.
Bytes registrationLine(const Bytes& pub, const std::string& id, const std::string& sig, std::string_view accessKey) {
  return line(Json{{"role", "host"}, {"id", id}, {"pub", base64Encode(pub)}, {"sig", sig}, {"key", normalizedKey(accessKey)}});
}

}  // namespace

Bytes hostRegistration(const DeviceIdentity& identity, std::string_view accessKey, std::string_view nonce) {
  const Bytes pub = identity.publicKey();
  const std::string id = AccessEvent::keyID(pub);
  // The nonce is signed along with the key id, so a signature made for one challenge does not fit
  // another.
  std::string signedText(registrationLabel);
  signedText += id;
  signedText += '|';
  signedText += nonce;
  const auto signature = identity.sign(ByteView(reinterpret_cast<const std::uint8_t*>(signedText.data()), signedText.size()));
  // A failed signing still sends a line, with an empty sig, and leaves the verdict to the relay.
  return registrationLine(pub, id, signature ? base64Encode(*signature) : std::string(), accessKey);
}

std::size_t hostRegistrationBound(const DeviceIdentity& identity, std::string_view accessKey) {
  constexpr std::size_t signatureBytes = 64;
  const Bytes pub = identity.publicKey();
  // A 64-byte signature takes 88 base64 characters. Making them all slashes covers a line writer
  // that escapes a slash to more than one byte. The nonce is signed but not sent, so its length
  // plays no part.
  const std::string everySlash(base64Encode(Bytes(signatureBytes)).size(), '/');
  return registrationLine(pub, AccessEvent::keyID(pub), everySlash, accessKey).size();
}

std::string refusalMessage(std::optional<std::string_view> reason) {
  if (reason == accountLimitReason) return "This access has used up its data allowance for today or this month.";
  if (reason == "expired") return "Your relay access has expired.";
  if (reason == "revoked") return "Your relay access was withdrawn.";
  if (reason == "wrong host") return "This relay access belongs to a different computer.";
  if (reason == "not-yet-valid") return "Your relay access is not valid yet. Check the date on this device.";
  return "The relay refused the access key.";
}

}  // namespace Relay

namespace {

std::chrono::microseconds seconds(double s) {
  return std::chrono::microseconds(static_cast<std::int64_t>(s * 1'000'000));
}

std::optional<std::string> stringMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::shared_ptr<RelayClient> RelayClient::create(std::shared_ptr<Executor> queue, asio::any_io_executor socketExecutor,
                                                 DeviceIdentity identity, IncomingHandler onIncoming,
                                                 StatusHandler onStatus) {
  return std::shared_ptr<RelayClient>(new RelayClient(std::move(queue), std::move(socketExecutor), std::move(identity),
                                                      std::move(onIncoming), std::move(onStatus)));
}

RelayClient::RelayClient(std::shared_ptr<Executor> queue, asio::any_io_executor socketExecutor, DeviceIdentity identity,
                         IncomingHandler onIncoming, StatusHandler onStatus)
    : queue_(std::move(queue)),
      socketExecutor_(std::move(socketExecutor)),
      identity_(std::move(identity)),
      onIncoming_(std::move(onIncoming)),
      onStatus_(std::move(onStatus)) {}

RelayClient::~RelayClient() { stopConnection(); }

template <typename F>
auto RelayClient::guarded(std::int64_t generation, F work) {
  // The callback holds the client weakly, so a pending timer or read does not keep it alive. When
  // work runs, the generation it was made with equals generation_, which is why the callbacks
  // below can pass self.generation_ on.
  return [weak = weak_from_this(), generation, work = std::move(work)](auto&&... args) mutable {
    auto self = weak.lock();
    if (!self || self->generation_ != generation) return;
    work(*self, std::forward<decltype(args)>(args)...);
  };
}

void RelayClient::configure(std::string_view server, std::string_view accessKey, bool useTLS) {
  std::string trimmedServer = Relay::trimmed(server);
  std::string key = Relay::normalizedKey(accessKey);
  // Compared after trimming and normalizing, so entering the same settings again neither drops a
  // working connection nor cuts a retry wait short.
  if (trimmedServer == server_ && key == accessKey_ && useTLS == useTLS_) return;
  server_ = std::move(trimmedServer);
  accessKey_ = std::move(key);
  useTLS_ = useTLS;
  endpoint_ = server_.empty() ? std::nullopt : Relay::Endpoint::parse(server_, useTLS_);

  // Raised before the close, so anything the old connection reports while closing is already out
  // of date.
  ++generation_;
  stopConnection();
  retryDelay_ = initialRetrySeconds;

  if (server_.empty()) return report(std::string(offText));
  if (!endpoint_) return report(std::string(notUnderstoodText));
  // Retrying could never help: whichever nonce comes, the line may be too long.
  if (Relay::hostRegistrationBound(identity_, accessKey_) > Relay::maxLineBytes + 1) {
    return report(std::string(keyTooLongText));
  }
  connect(generation_);
}

void RelayClient::stopConnection() {
  deadline_.cancel();
  keepAlive_.cancel();
  retry_.cancel();
  if (connection_) connection_->close();
  connection_.reset();
  streamReady_ = false;
  answered_ = false;
}

void RelayClient::connect(std::int64_t generation) {
  if (generation != generation_ || !endpoint_) return;
  report(std::string(connectingPrefix) + endpoint_->host + "…");
  connection_ = RelayStream::create(socketExecutor_, endpoint_->host, endpoint_->port, endpoint_->transport);
  streamReady_ = false;
  answered_ = false;
  // One deadline covers opening the stream, the challenge and the first line after the
  // registration.
  deadline_ = queue_->postAfter(answerDeadline, guarded(generation, [](RelayClient& self) {
    self.deadlinePassed(self.generation_);
  }));
  connection_->start(guarded(generation, [](RelayClient& self, std::optional<RelayStream::Failure> failure) {
    self.streamStarted(self.generation_, failure);
  }));
}

void RelayClient::streamStarted(std::int64_t generation, std::optional<RelayStream::Failure> failure) {
  if (failure) {
    return fail(generation, *failure == RelayStream::Failure::tls ? certificateText : unreachableText);
  }
  streamReady_ = true;
  Relay::receiveLine(connection_, guarded(generation, [](RelayClient& self, std::optional<Json> line) {
    self.challengeArrived(self.generation_, std::move(line));
  }));
}

void RelayClient::deadlinePassed(std::int64_t generation) {
  if (answered_) return;
  // streamReady_ tells a relay that could not be reached from one that connected but did not
  // finish the exchange.
  fail(generation, streamReady_ ? unexpectedText : unreachableText);
}

void RelayClient::challengeArrived(std::int64_t generation, std::optional<Json> line) {
  std::optional<std::string> nonce;
  if (line && !line->empty()) nonce = stringMember(*line, "nonce");
  if (!nonce || graphemeCount(*nonce) > maxNonceCharacters) return fail(generation, unexpectedText);
  // A broken connection shows through the reader; the write's own error adds nothing.
  connection_->send(Relay::hostRegistration(identity_, accessKey_, *nonce), nullptr);
  readAnswer(generation);
  scheduleKeepAlive(generation, connection_);
}

void RelayClient::readAnswer(std::int64_t generation) {
  Relay::receiveLine(connection_, guarded(generation, [](RelayClient& self, std::optional<Json> line) {
    self.answerArrived(self.generation_, std::move(line));
  }));
}

void RelayClient::answerArrived(std::int64_t generation, std::optional<Json> line) {
  if (!line) return fail(generation, lostText);
  if (!answered_) {
    answered_ = true;
    deadline_.cancel();
  }
  const auto ok = line->find("ok");
  if (ok != line->end() && ok->is_boolean()) {
    const auto error = stringMember(*line, "error");
    const auto reason = stringMember(*line, "reason");
    if (ok->get<bool>()) {
      // Only an accepted registration or new settings bring the delay back down. Merely reaching
      // the relay does not, so repeated drops before acceptance keep backing off.
      retryDelay_ = initialRetrySeconds;
      report(std::string(readyText));
    } else if (error == "access key") {
      // A refusal does not close the connection: reading goes on below, and a retry follows only
      // once the connection is lost.
      report(Relay::refusalMessage(reason));
    } else if (error == "busy" && reason == Relay::accountLimitReason) {
      report(Relay::refusalMessage(Relay::accountLimitReason));
    } else {
      report(std::string(refusedPrefix) + (error ? cleanAndCut(*error, refusalTextLimit) : std::string("unknown")));
    }
  } else if (stringMember(*line, "incoming")) {
    handOver(*line);
  }
  readAnswer(generation);
}

void RelayClient::handOver(const Json& line) {
  const auto token = Relay::hexData(*stringMember(line, "incoming"));
  // The copy below checks no bounds, so a token of any other length is dropped first.
  if (!token || token->size() != 16 || !endpoint_) return;
  Relay::Route route;
  route.server = endpoint_->host;
  std::copy(token->begin(), token->end(), route.token.begin());
  route.udpPort = Relay::defaultUDPPort;
  if (const auto udp = line.find("udp"); udp != line.end() && udp->is_number_integer()) {
    // The range is checked at full width before narrowing: 70000 cast straight to 16 bits would
    // become 4464, whereas here it leaves the default port. Unsigned values are compared as
    // unsigned, since a huge one read as signed could turn negative.
    const bool inRange = udp->is_number_unsigned() ? udp->get<std::uint64_t>() <= 65535
                                                   : (udp->get<std::int64_t>() >= 0 && udp->get<std::int64_t>() <= 65535);
    if (inRange) route.udpPort = static_cast<std::uint16_t>(udp->get<std::int64_t>());
  }
  auto stream = RelayStream::create(socketExecutor_, endpoint_->host, endpoint_->port, endpoint_->transport);
  Bytes preamble = Relay::acceptMessage(route.token);
  // The stream is handed over unstarted, with the preamble beside it; without a handler both are
  // dropped here.
  if (onIncoming_) onIncoming_(std::move(stream), std::move(route), std::move(preamble));
}

void RelayClient::scheduleKeepAlive(std::int64_t generation, std::shared_ptr<RelayStream> registeredOn) {
  keepAlive_ = queue_->postAfter(keepAliveInterval, guarded(generation, [registeredOn](RelayClient& self) {
    if (self.connection_ != registeredOn) return;
    self.connection_->send(Relay::pingMessage(), nullptr);
    self.scheduleKeepAlive(self.generation_, registeredOn);
  }));
}

void RelayClient::fail(std::int64_t generation, std::string_view text) {
  if (generation != generation_) return;
  stopConnection();
  // Later callbacks of the closed connection no longer match. The retry below is bound to the new
  // number, so configure can void it in turn.
  ++generation_;
  report(std::string(text) + std::string(retryingSuffix));
  retry_ = queue_->postAfter(seconds(retryDelay_), guarded(generation_, [](RelayClient& self) {
    self.connect(self.generation_);
  }));
  // Doubled after use, so from an initial delay d the waits run d, 2d, 4d and so on, up to
  // maxRetrySeconds.
  retryDelay_ = std::min(maxRetrySeconds, retryDelay_ * 2);
}

void RelayClient::report(std::string text) {
  if (onStatus_) onStatus_(text);
}

}  // namespace qs

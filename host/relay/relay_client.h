#pragma once
// The host's registration connection to one relay server. It connects to the configured entry,
// answers the relay's challenge with a registration signed by the host's identity, keeps the
// connection alive, reports its state as a status text, reconnects after any failure with a delay of
// 3, 6, 12 … up to 60 s (back to 3 s after a successful registration or a new configuration), and
// hands every session the relay announces to the host server as an unstarted RelayStream.
//
// Bounds: connecting, the challenge and the first answer must all happen within 20 s, or the client
// fails ("Relay unreachable" before the connection is up, "Relay did not answer as expected"
// after); a relay that accepts and stays silent is therefore retried rather than shown as
// "Connecting to …" for good. A path that dies after registration is noticed through the stream's
// TCP user timeout and the keep-alive.
//
// Queue: every call, timer and callback runs on `queue` (the host queue); the socket executor must
// deliver its completions onto that same serial queue (the queue's own strand in production, the
// manual executor's ioExecutor in tests). Callbacks hold the client weakly and carry the generation
// they were made under; a callback of a gone client or an older generation does nothing. The access
// key is never shown or logged; it travels only inside the registration line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "kit/base/bytes.h"
#include "kit/base/executor.h"
#include "kit/base/strict_json.h"
#include "kit/channel/device_identity.h"
#include "kit/relay/relay.h"
#include "kit/relay/relay_route.h"
#include "kit/relay/relay_stream.h"

namespace qs {

namespace Relay {

// The registration line answering a challenge: role "host", id, pub, sig (empty when signing
// failed) and the normalised key.
Bytes hostRegistration(const DeviceIdentity& identity, std::string_view accessKey, std::string_view nonce);
// The most bytes that line can take, whatever the nonce: a signature's Base64 may hold any number of
// "/", each written as two bytes.
std::size_t hostRegistrationBound(const DeviceIdentity& identity, std::string_view accessKey);
// The text shown when the relay refuses the access key for this reason.
std::string refusalMessage(std::optional<std::string_view> reason);

}  // namespace Relay

class RelayClient final : public std::enable_shared_from_this<RelayClient> {
 public:
  using IncomingHandler = std::function<void(std::shared_ptr<RelayStream>, Relay::Route, Bytes preamble)>;
  using StatusHandler = std::function<void(const std::string&)>;

  static constexpr std::chrono::seconds keepAliveInterval{25};
  static constexpr std::chrono::seconds answerDeadline{20};
  static constexpr double initialRetrySeconds = 3.0;
  static constexpr double maxRetrySeconds = 60.0;
  static constexpr std::size_t maxNonceCharacters = 64;
  // The relay's error text is outside input: cleaned and cut before it is shown.
  static constexpr std::size_t refusalTextLimit = 120;

  static constexpr std::string_view offText = "Off — same-network connections need no service";
  static constexpr std::string_view notUnderstoodText = "Relay address not understood";
  // A key whose registration line would pass the relay's line limit: no relay could take it.
  static constexpr std::string_view keyTooLongText = "Relay key too long";
  static constexpr std::string_view connectingPrefix = "Connecting to ";
  static constexpr std::string_view readyText = "Remote access ready";
  static constexpr std::string_view certificateText = "Relay certificate not accepted";
  static constexpr std::string_view unreachableText = "Relay unreachable";
  static constexpr std::string_view unexpectedText = "Relay did not answer as expected";
  static constexpr std::string_view lostText = "Relay connection lost";
  static constexpr std::string_view refusedPrefix = "Relay refused: ";
  static constexpr std::string_view retryingSuffix = " — retrying";

  static std::shared_ptr<RelayClient> create(std::shared_ptr<Executor> queue, asio::any_io_executor socketExecutor,
                                             DeviceIdentity identity, IncomingHandler onIncoming,
                                             StatusHandler onStatus);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // (Re)starts the client for a server entry, or stops it for an empty one. Same values: no change.
  // An entry that does not parse, or a key too long for the registration line, leaves it idle with
  // that status until the next configuration.
  void configure(std::string_view server, std::string_view accessKey, bool useTLS);

  // For tests and diagnostics: the delay before the next reconnection.
  double retryDelaySeconds() const { return retryDelay_; }

 private:
  RelayClient(std::shared_ptr<Executor> queue, asio::any_io_executor socketExecutor, DeviceIdentity identity,
              IncomingHandler onIncoming, StatusHandler onStatus);

  // Runs `work` on the queue only while the client lives and the generation is unchanged.
  template <typename F>
  auto guarded(std::int64_t generation, F work);

  void stopConnection();
  void connect(std::int64_t generation);
  void streamStarted(std::int64_t generation, std::optional<RelayStream::Failure> failure);
  void deadlinePassed(std::int64_t generation);
  void challengeArrived(std::int64_t generation, std::optional<Json> line);
  void readAnswer(std::int64_t generation);
  void answerArrived(std::int64_t generation, std::optional<Json> line);
  void handOver(const Json& line);
  void scheduleKeepAlive(std::int64_t generation, std::shared_ptr<RelayStream> registeredOn);
  void fail(std::int64_t generation, std::string_view text);
  void report(std::string text);

  const std::shared_ptr<Executor> queue_;
  const asio::any_io_executor socketExecutor_;
  const DeviceIdentity identity_;
  const IncomingHandler onIncoming_;
  const StatusHandler onStatus_;

  std::shared_ptr<RelayStream> connection_;
  std::string server_;
  std::string accessKey_;
  bool useTLS_ = false;
  std::optional<Relay::Endpoint> endpoint_;
  std::int64_t generation_ = 0;
  double retryDelay_ = initialRetrySeconds;

  bool streamReady_ = false;
  bool answered_ = false;
  TimerHandle deadline_;
  TimerHandle keepAlive_;
  TimerHandle retry_;
};

}  // namespace qs

#pragma once
// The host server with real sessions, registered over pinned TLS with the test relay, and devices
// that reach it directly or through that relay: a device's control connection is bridged by the
// relay to the session connection the host opened for it, and its datagrams travel over the relay's
// UDP port with the session's token in front (kind byte 1, the device's role).
//
// DeviceEnd runs the test device's side: on its own thread the relay's line (when relayed), the
// handshake, then every sealed message into an inbox until the host closes. The test's thread sends
// control messages and datagrams meanwhile and pumps the host's executors.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/accesslog/access_event.h"
#include "kit/channel/device_identity.h"
#include "kit/relay/relay.h"
#include "kit/relay/relay_route.h"
#include "kit/store/security_settings.h"
#include "kit/trust/paired_peers.h"
#include "kit/trust/peer_permissions.h"
#include "host/server/host_server.h"
#include "host/server/host_session_entry.h"
#include "tests/host/server/server_harness.h"
#include "tests/host/session/stream_harness.h"
#include "tests/support/test_device/test_device.h"
#include "tests/support/test_relay/test_certificates.h"
#include "tests/support/test_relay/test_relay.h"

namespace qs::test {

class DeviceEnd {
 public:
  explicit DeviceEnd(std::string name = "Test Phone") : device_(*DeviceIdentity::fresh()) { options_.name = std::move(name); }
  ~DeviceEnd() {
    device_.join();
  }
  DeviceEnd(const DeviceEnd&) = delete;
  DeviceEnd& operator=(const DeviceEnd&) = delete;

  const DeviceIdentity& identity() const { return device_.identity(); }

  // Straight to the host's control listener.
  bool startDirect(std::uint16_t port) {
    if (!device_.connect(port)) return false;
    run(std::nullopt);
    return true;
  }
  // Through the relay, to the registered host with this id, presenting this key.
  bool startRelayed(const TestRelay& relay, std::string hostID, std::string key) {
    if (!device_.connect(relay.devicePort())) return false;
    relayUdp_ = asio::ip::udp::endpoint(asio::ip::make_address(relay.address()), relay.udpPort());
    run(clientRegistrationLine(hostID, key));
    return true;
  }

  bool finished() const { return device_.finished(); }
  bool handshook() const { return handshook_.load(); }
  // The relay's answer to the client line, as read (relayed devices only).
  std::optional<std::string> relayAnswer() const {
    std::lock_guard guard(lock_);
    return relayAnswer_;
  }
  std::optional<std::string> verdict() const {
    std::lock_guard guard(lock_);
    return verdict_;
  }
  std::vector<ControlMessage> messages() const {
    std::lock_guard guard(lock_);
    return inbox_;
  }
  template <typename Kind>
  std::vector<Kind> messagesOf() const {
    std::vector<Kind> out;
    for (const auto& m : messages()) {
      if (const auto* k = m.as<Kind>()) out.push_back(*k);
    }
    return out;
  }
  // Test thread, once handshook (the device's thread only reads).
  bool send(const ControlMessage& message) { return device_.sendMessage(message); }

  // ---- Datagrams, once handshook: through the relay with the route's token ----
  const std::optional<Relay::Route>& route() const { return route_; }
  void sendDatagram(ByteView plaintext) {
    auto sealed = device_.datagramSealer()->seal(plaintext);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(route_) << "datagrams go through the relay";
    udp_.sendTo(*relayUdp_, Relay::wrapDatagram(*sealed, *route_, static_cast<std::uint8_t>(Relay::Role::client)));
  }
  void sendKind(DatagramType kind) { sendDatagram(kindOnly(kind)); }
  // The next datagram from the host that unwraps and opens; absent after `limit` without one.
  std::optional<Bytes> receiveDatagram(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto datagram = udp_.receive(std::max(left, std::chrono::milliseconds(0)));
      if (!datagram) return std::nullopt;
      auto payload = route_ ? Relay::unwrapDatagram(*datagram, *route_) : std::nullopt;
      if (!payload) continue;
      if (auto opened = device_.datagramOpener()->open(*payload)) return opened;
      ++refused_;
    }
  }
  // Datagrams from the relay with this session's token that did not open.
  int refused() const { return refused_; }

 private:
  void run(std::optional<std::string> relayLine) {
    device_.run([this, relayLine = std::move(relayLine)](TestDevice& d) {
      if (relayLine) {
        if (!d.sendRaw(std::string_view(*relayLine))) return;
        const auto answer = d.receiveLine();
        if (!answer) return;
        {
          std::lock_guard guard(lock_);
          relayAnswer_ = *answer;
        }
        route_ = routeFrom(*answer);
        if (!route_) return;
      }
      TestDevice::Outcome outcome;
      if (!d.handshake(options_, outcome)) return;
      handshook_ = true;
      bool first = true;
      while (auto plain = d.receivePlaintext()) {
        std::lock_guard guard(lock_);
        if (first) {
          verdict_ = std::string(plain->begin(), plain->end());
          first = false;
        } else if (auto message = ControlMessage::decode(ByteView(*plain))) {
          inbox_.push_back(std::move(*message));
        }
      }
    });
  }

  // {"ok":true,"token":…,"udp":…} as the relay answers a bridged device.
  static std::optional<Relay::Route> routeFrom(const std::string& line) {
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_object() || parsed.value("ok", false) != true) return std::nullopt;
    if (!parsed.contains("token") || !parsed["token"].is_string()) return std::nullopt;
    const auto token = Relay::hexData(parsed["token"].get<std::string>());
    if (!token || token->size() != 16) return std::nullopt;
    Relay::Route route;
    std::copy(token->begin(), token->end(), route.token.begin());
    route.udpPort = parsed.value("udp", std::uint16_t{0});
    return route;
  }

  TestDevice device_;
  TestDevice::Options options_;
  std::atomic<bool> handshook_{false};
  mutable std::mutex lock_;
  std::optional<std::string> relayAnswer_;
  std::optional<std::string> verdict_;
  std::vector<ControlMessage> inbox_;
  // Written by the device's thread before handshook_ turns true, read by the test's thread after.
  std::optional<Relay::Route> route_;
  std::optional<asio::ip::udp::endpoint> relayUdp_;
  UdpEnd udp_;
  int refused_ = 0;
};

// A started host server with real sessions whose relay client is registered with the test relay.
class RelayedServer {
 public:
  static constexpr std::string_view accessKey = "relay-test-key";

  // `adjust` makes last changes to the sessions' services (the pieces a stream needs, say).
  explicit RelayedServer(const std::function<void(HostSession::Services&)>& adjust = {}) {
    HostSession::Services base = harness.realSessionServices();
    if (adjust) adjust(base);
    hostIdentity = base.identity;
    harness.services().makeSession = HostSessionEntry::factory(base);
    harness.services().advertiser = nullptr;
    harness.services().identity = hostIdentity;
    EXPECT_TRUE(SecuritySettings(harness.defaults()).setConfirmConnections(false));
    harness.make().start();
    harness.settle();
    server().applyRelay(entry(), accessKey, false);
    EXPECT_TRUE(harness.pumpUntil([&] { return server().relayStatus() == HostServer::relayReadyText; }))
        << server().relayStatus();
  }
  ~RelayedServer() {
    server().shutdown();
    // Stops the relay client on the host queue before the sockets' reactor goes.
    server().applyRelay("", "", false);
    harness.settle();
  }

  HostServer& server() { return harness.server(); }
  // The relay as the owner enters it: its address and port, pinned to its certificate.
  std::string entry() const {
    return relay.address() + ":" + std::to_string(relay.port()) + "#sha256=" +
           TestCertificates::fingerprint(certificates.selfSigned().certificate);
  }
  std::string hostID() const { return AccessEvent::keyID(hostIdentity->publicKey()); }

  // Pairs the device with these rights.
  void pair(const DeviceEnd& device, DevicePermissions rights = DevicePermissions::standard()) {
    EXPECT_TRUE(PairedPeers(harness.defaults()).add(device.identity().publicKey(), "Paired Phone"));
    EXPECT_TRUE(PeerPermissions(harness.defaults()).set(rights, PairedPeers::keyText(device.identity().publicKey())));
  }

  // Shuts the server down and pumps the host, its time running on, until every device has seen
  // its connection close.
  bool endSessions(const std::vector<const DeviceEnd*>& devices) {
    server().shutdown();
    const auto allFinished = [&] {
      return std::all_of(devices.begin(), devices.end(), [](const DeviceEnd* d) { return d->finished(); });
    };
    for (int round = 0; round < 100 && !allFinished(); ++round) {
      harness.pumpUntil(allFinished, std::chrono::milliseconds(50));
      harness.advance(std::chrono::milliseconds(100));
    }
    return allFinished();
  }

  // Pumps the host until the device has authenticated and the first messages after it have come.
  bool waitHandshook(const DeviceEnd& device) {
    return harness.pumpUntil([&] { return device.handshook() && device.verdict().has_value(); }, std::chrono::seconds(20));
  }

  // The device says hello through the relay until the host's acknowledgement comes back. The
  // host's first acknowledgement went out before the relay had heard from the device, so the relay
  // could not pass it on; host time stands still meanwhile, so the answer is the reply to a hello,
  // not the host's beacon.
  bool helloAnswered(DeviceEnd& device) {
    auto lastHello = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    return harness.pumpUntil([&] {
      if (std::chrono::steady_clock::now() - lastHello > std::chrono::milliseconds(100)) {
        device.sendKind(DatagramType::hello);
        lastHello = std::chrono::steady_clock::now();
      }
      const auto datagram = device.receiveDatagram(std::chrono::milliseconds(2));
      return datagram && *datagram == kindOnly(DatagramType::helloAck);
    });
  }

  // The median round trip of `count` pings from the device, each answered before the next goes
  // (pings numbered on from `nextValue`); absent when one went unanswered for 30 s.
  std::optional<std::chrono::milliseconds> medianPingRoundTrip(DeviceEnd& device, int count, std::uint64_t& nextValue) {
    std::vector<std::chrono::milliseconds> trips;
    for (int n = 0; n < count; ++n) {
      const std::uint64_t value = nextValue++;
      const auto sent = std::chrono::steady_clock::now();
      const auto ponged = [&] {
        const auto pongs = device.messagesOf<ControlMessage::Pong>();
        return std::any_of(pongs.begin(), pongs.end(), [&](const ControlMessage::Pong& p) { return p.value == value; });
      };
      if (!device.send(ControlMessage(ControlMessage::Ping{value})) || !harness.pumpUntil(ponged, std::chrono::seconds(30))) {
        return std::nullopt;
      }
      trips.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
    }
    std::sort(trips.begin(), trips.end());
    return trips[trips.size() / 2];
  }

  // Pumps the host until a message of this kind reached the device; the last one.
  template <typename Kind>
  std::optional<Kind> waitFor(const DeviceEnd& device, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<Kind> found;
    harness.pumpUntil([&] {
      const auto all = device.template messagesOf<Kind>();
      if (!all.empty()) found = all.back();
      return found.has_value();
    }, limit);
    return found;
  }

  ServerHarness harness;
  TestCertificates certificates;
  TestRelay relay{"127.0.0.1", certificates.selfSigned()};
  std::shared_ptr<const DeviceIdentity> hostIdentity;
};

}  // namespace qs::test

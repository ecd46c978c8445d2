// A device reaches the host from outside through the test relay: the host's relay client is
// registered over pinned TLS, the relay announces the device, the host opens the session's own
// connection and the relay bridges it to the device. The handshake, sealed control messages and
// datagrams (over the relay's UDP port, behind the session's token) then go both ways. The relay
// settings go to a direct device that asks for them, never over a relay.

#include <gtest/gtest.h>

#include "kit/accesslog/access_event.h"
#include "tests/host/server/relayed_route.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

TEST(RelayedEndToEnd, ControlAndDatagramsCrossTheRelay) {
  RelayedServer r;
  DeviceEnd device("Far Phone");
  r.pair(device);
  ASSERT_TRUE(device.startRelayed(r.relay, r.hostID(), std::string(RelayedServer::accessKey)));
  ASSERT_TRUE(r.waitHandshook(device)) << device.relayAnswer().value_or("no answer from the relay");
  EXPECT_EQ(device.verdict(), "accepted");
  EXPECT_EQ(r.relay.bridgedCount(), 1u);
  ASSERT_TRUE(r.harness.pumpUntil([&] { return !r.harness.records(AccessEvent::sessionStart).empty(); }));
  EXPECT_EQ(r.harness.records(AccessEvent::sessionStart)[0].fields.at("route").text(), "relay");
  EXPECT_EQ(r.server().clientName(), "Far Phone");

  // Sealed control both ways.
  ASSERT_TRUE(device.send(ControlMessage(ControlMessage::Ping{41})));
  const auto pong = r.waitFor<ControlMessage::Pong>(device);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->value, 41u);
  EXPECT_FALSE(device.messagesOf<ControlMessage::HostInfo>().empty());
  EXPECT_TRUE(device.messagesOf<ControlMessage::HostAddresses>().empty()) << "the local addresses stay local";

  // Datagrams both ways.
  ASSERT_TRUE(r.helloAnswered(device));
  EXPECT_EQ(device.refused(), 0);

  // The host heard the device, so its beacon has stopped: once the hellos still on their way are
  // answered, two seconds of host time bring nothing.
  r.harness.pumpUntil([&] {
    while (device.receiveDatagram(1ms)) {
    }
    return false;
  }, 300ms);
  r.harness.advance(2s);
  r.harness.pumpUntil([] { return false; }, 100ms);
  EXPECT_FALSE(device.receiveDatagram(100ms)) << "the beacon went on";

  // Every datagram the device got came from the host through the relay.
  EXPECT_GE(r.relay.forwardedDatagrams(), 2u);
  ASSERT_TRUE(r.endSessions({&device}));
}

// The settings in use are handed over the direct route only, to a device that lists "relayConfig".
TEST(RelayedEndToEnd, OnlyADirectDeviceIsGivenTheRelaySettings) {
  RelayedServer r;
  const ControlMessage caps(ControlMessage::ClientCaps{{std::string(RelayConfig::capabilityName)}});

  DeviceEnd direct("Near Phone");
  r.pair(direct);
  ASSERT_TRUE(direct.startDirect(*r.server().controlPort()));
  ASSERT_TRUE(r.waitHandshook(direct));
  ASSERT_TRUE(direct.send(caps));
  const auto shared = r.waitFor<ControlMessage::RelayConfig>(direct);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->server, r.entry());
  EXPECT_EQ(shared->key, RelayedServer::accessKey);
  EXPECT_FALSE(shared->tls);

  // The relayed device takes over; it asks the same way and is given nothing, also when the
  // settings change while it is connected.
  DeviceEnd relayed("Far Phone");
  r.pair(relayed);
  ASSERT_TRUE(relayed.startRelayed(r.relay, r.hostID(), std::string(RelayedServer::accessKey)));
  ASSERT_TRUE(r.waitHandshook(relayed));
  ASSERT_TRUE(relayed.send(caps));
  ASSERT_TRUE(relayed.send(ControlMessage(ControlMessage::Ping{1})));
  ASSERT_TRUE(r.waitFor<ControlMessage::Pong>(relayed));
  r.server().applyRelay(r.entry(), "another-relay-key", false);
  ASSERT_TRUE(r.harness.pumpUntil([&] { return r.server().relayStatus() == HostServer::relayReadyText; }));
  ASSERT_TRUE(relayed.send(ControlMessage(ControlMessage::Ping{2})));
  ASSERT_TRUE(r.harness.pumpUntil([&] { return relayed.messagesOf<ControlMessage::Pong>().size() == 2; }));
  EXPECT_TRUE(relayed.messagesOf<ControlMessage::RelayConfig>().empty());

  ASSERT_TRUE(r.endSessions({&direct, &relayed}));
  EXPECT_EQ(direct.messagesOf<ControlMessage::RelayConfig>().size(), 1u);
}

}  // namespace
}  // namespace qs::test

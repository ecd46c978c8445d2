// One pairing end to end: the test device asks to pair, the server shows the prompt, the person
// allows with chosen rights, and the real session lets the device in.

#include <gtest/gtest.h>

#include "kit/accesslog/access_event.h"
#include "kit/channel/device_identity.h"
#include "kit/trust/paired_peers.h"
#include "host/server/host_server.h"
#include "host/server/host_session_entry.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/fake_screen_lock.h"
#include "tests/support/test_device/test_device.h"

namespace qs::test {
namespace {

// Runs a pairing through a real server and real sessions, with only the presenter standing in for
// the person. The test device handshakes on its own thread while the test body pumps the server's
// queue, answers the prompt and waits for the session to start. The device's variables are shared
// between the two threads, so they are checked only after the join. The access log read last must
// tell the same story as the server's state.
TEST(PairingEndToEnd, AllowedWithChosenRightsTheDeviceAuthenticates) {
  ServerHarness harness;
  HostSession::Services base = harness.realSessionServices();
  harness.services().makeSession = HostSessionEntry::factory(base);
  harness.services().advertiser = nullptr;
  auto& server = harness.make();
  server.start();
  harness.settle();

  TestDevice device(*DeviceIdentity::fresh());
  TestDevice::Options options;
  options.name = "New Phone";
  options.needsPairing = true;
  TestDevice::Outcome outcome;
  bool handshook = false;
  ASSERT_TRUE(device.connect(*server.controlPort()));
  // The device needs its own thread because its handshake waits for an answer that this thread
  // gives further down.
  device.run([&](TestDevice& d) {
    handshook = d.handshake(options, outcome);
    if (handshook) d.readUntilClosed(outcome);
  });

  ASSERT_TRUE(harness.pumpUntil([&] { return harness.presenter().pairingShown(); }));
  const auto prompt = harness.presenter().lastPairing();
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->name, "New Phone");
  EXPECT_EQ(prompt->code.size(), 6u);
  EXPECT_EQ(harness.presenter().calls().back().activate, true);

  // Neither all on nor all off, so a blanket grant or refusal cannot pass for the chosen rights in
  // the state or the records.
  const DevicePermissions chosen{false, true, false, true, false};
  harness.presenter().answerPairing(true, chosen);
  ASSERT_TRUE(harness.pumpUntil([&] { return server.clientName() == std::optional<std::string>("New Phone"); }));
  ASSERT_TRUE(harness.pumpUntil([&] { return !harness.records(AccessEvent::sessionStart).empty(); }));
  const std::string key = PairedPeers::keyText(device.identity().publicKey());
  EXPECT_EQ(server.connectedKey(), key);
  EXPECT_EQ(server.pairedDevices().count(key), 1u);
  EXPECT_EQ(server.devicePermissions().at(key), chosen);

  // Shutting down closes the connection, which lets readUntilClosed return; joining before that
  // could wait forever.
  server.shutdown();
  ASSERT_TRUE(harness.pumpUntil([&] { return device.finished(); }));
  device.join();
  ASSERT_TRUE(handshook);
  EXPECT_EQ(outcome.pairingCode, prompt->code);
  EXPECT_EQ(outcome.verdict.value_or(""), "accepted");

  std::vector<std::string> events;
  for (const auto& record : harness.records()) {
    if (record.event == AccessEvent::hostStart) continue;
    events.push_back(record.event);
    if (record.event == AccessEvent::pairingAllowed || record.event == AccessEvent::sessionStart) {
      EXPECT_EQ(record.fields.at("rights").text(), AccessEvent::describeRights(chosen)) << record.event;
      // Records carry the short form of the session id, so the prompt's full id is shortened the
      // same way before comparing.
      EXPECT_EQ(record.fields.at("session").text(), HostServer::shortID(prompt->id));
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"pairing.requested", "pairing.allowed", "session.start", "session.end",
                                              "host.stop"}));
}

}  // namespace
}  // namespace qs::test

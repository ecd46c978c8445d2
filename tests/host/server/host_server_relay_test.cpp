// Relay clients in the server: one per listed entry, kept in step with the settings, their states
// folded into one line, hand-overs reaching intake, and the configuration sessions may share.
// Real relay clients against the test relay (and against closed loopback ports).

#include <gtest/gtest.h>

#include "kit/accesslog/access_event.h"
#include "kit/channel/device_identity.h"
#include "host/server/host_server.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/test_relay/test_certificates.h"
#include "tests/support/test_relay/test_relay.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view offText = "Off — same-network connections need no service";
constexpr std::string_view readyText = "Remote access ready";
constexpr std::string_view unreachable = "Relay unreachable — retrying";

// A loopback port nothing listens on.
std::string closedPort(int n) { return "127.0.0.1:" + std::to_string(9 + n); }

std::string entry(const TestRelay& relay, const std::string& suffix = "") {
  return relay.address() + ":" + std::to_string(relay.port()) + suffix;
}

class RelayServer : public ::testing::Test {
 protected:
  RelayServer() {
    harness.services().identity = std::make_shared<DeviceIdentity>(*DeviceIdentity::fresh());
    harness.make().setOnChange([this](HostServer::Field field) {
      if (field == HostServer::Field::relayStatus) statuses.push_back(harness.server().relayStatus());
    });
  }
  ~RelayServer() override {
    // Stops every client on the host queue before the sockets' reactor goes.
    harness.server().applyRelay("", "", false);
    harness.settle();
  }
  bool waitStatus(std::string_view text) {
    return harness.pumpUntil([&] { return harness.server().relayStatus() == text; });
  }
  HostServer& server() { return harness.server(); }

  ServerHarness harness;
  std::vector<std::string> statuses;
};

TEST_F(RelayServer, EntriesBecomeClientsAndTheirStatesFoldIntoOneLine) {
  TestRelay relay("127.0.0.1");
  struct Case {
    const char* name;
    std::string text;
    std::size_t clients;
    std::string status;
  };
  const Case cases[] = {
      {"one relay: its own text", entry(relay), 1, std::string(readyText)},
      {"the same relay twice: one client", entry(relay) + ", " + entry(relay), 1, std::string(readyText)},
      {"two relays, one ready", closedPort(1) + " " + entry(relay), 2, "Remote access ready — 1 of 2 regions"},
      // "1…" sorts before "t…", whatever the order of the text.
      {"two relays, none ready: the first by code point", "tcp://[zz; " + closedPort(1), 2, std::string(unreachable)},
      {"one entry that cannot be parsed", "tcp://[zz", 1, "Relay address not understood"},
      {"six entries: the first five", closedPort(1) + "," + closedPort(2) + "," + closedPort(3) + "," + closedPort(4) +
                                           "," + closedPort(5) + "," + closedPort(6),
       5, std::string(unreachable)},
      {"nothing listed", "", 0, std::string(offText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().applyRelay(c.text, "key", false);
    EXPECT_EQ(server().relayClientCount(), c.clients);
    EXPECT_TRUE(waitStatus(c.status)) << server().relayStatus();
    harness.settle();
    EXPECT_EQ(server().relayStatus(), c.status);
  }
}

TEST_F(RelayServer, ClientsShowConnectingUntilTheyReport) {
  server().applyRelay(closedPort(1) + " " + closedPort(2), "key", false);
  EXPECT_EQ(server().relayStatus(), "Connecting…");
  EXPECT_TRUE(waitStatus(unreachable));
}

TEST_F(RelayServer, KeyChangesReconnectTheSameClientsAndReachTheSessions) {
  ScopedDiagnosticRecorder log;
  TestRelay relay("127.0.0.1");
  server().accept(harness.idleConnection(), 47801);
  harness.settle();
  auto session = harness.made(0);

  server().applyRelay(entry(relay), "first-key", false);
  ASSERT_TRUE(waitStatus(readyText));
  server().applyRelay(entry(relay), "second-key", false);
  ASSERT_TRUE(harness.pumpUntil([&] { return relay.connectionCount() == 2 && !relay.connection(1).lines.empty(); }));
  harness.settle();
  EXPECT_EQ(server().relayClientCount(), 1u);
  EXPECT_NE(relay.connection(1).lines[0].find("second-key"), std::string::npos);
  EXPECT_TRUE(relay.connection(0).closed);
  EXPECT_EQ(server().relayInUse(), RelayConfig::make(entry(relay), "second-key", false));

  const auto shared = session->shared();
  ASSERT_EQ(shared.size(), 3u);  // at intake (nothing), then each configuration
  EXPECT_EQ(shared[1], RelayConfig::make(entry(relay), "first-key", false));
  EXPECT_EQ(shared[2], RelayConfig::make(entry(relay), "second-key", false));
  // The first application of the run reports no setting change.
  EXPECT_TRUE(harness.records(AccessEvent::settingChanged).empty());
  EXPECT_FALSE(log.contains("setting changed: relay"));

  // Emptying the text removes the client and reports the removal once.
  server().applyRelay("", "second-key", false);
  harness.settle();
  EXPECT_EQ(server().relayStatus(), offText);
  EXPECT_EQ(server().relayInUse(), std::nullopt);
  EXPECT_TRUE(log.contains("setting changed: relay = removed"));
  const auto changes = harness.records(AccessEvent::settingChanged);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].fields.at("name").text(), "relay");
  EXPECT_EQ(changes[0].fields.at("value").text(), "removed");
  // Removing hands the sessions nothing new and withdraws nothing.
  EXPECT_EQ(session->shared().size(), 4u);
  EXPECT_EQ(session->shared().back(), std::nullopt);
  ASSERT_TRUE(harness.pumpUntil([&] { return relay.connection(1).closed; }));
}

TEST_F(RelayServer, NothingIsSharedWhenSharingIsOffOrTheKeyIsNotValid) {
  TestRelay relay("127.0.0.1");
  server().accept(harness.idleConnection(), 47801);
  harness.settle();
  auto session = harness.made(0);

  server().applyRelay(entry(relay), "   ", false);
  ASSERT_TRUE(waitStatus(readyText)) << "the client registers with the normalised key";
  EXPECT_EQ(server().relayInUse(), std::nullopt);
  EXPECT_EQ(session->shared().size(), 1u);

  ASSERT_EQ(server().setShareRelay(false), HostServer::SettingWrite::stored);
  harness.settle();
  server().applyRelay(entry(relay), "valid-key", false);
  harness.settle();
  EXPECT_TRUE(server().relayInUse());
  EXPECT_EQ(session->shared().back(), std::nullopt);
}

// An entry removed and listed again at once gets a new client; the old one's late "Off" text is not
// taken for the new client's state.
TEST_F(RelayServer, ARemovedClientsLateTextIsDropped) {
  TestRelay relay("127.0.0.1");
  server().applyRelay(entry(relay), "key", false);
  ASSERT_TRUE(waitStatus(readyText));
  statuses.clear();

  server().applyRelay("", "key", false);
  server().applyRelay(entry(relay), "key", false);
  harness.settle();
  ASSERT_TRUE(waitStatus(readyText));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::string(offText)), 1) << "only the removal itself";
  EXPECT_EQ(statuses.front(), offText);
  for (std::size_t i = 1; i < statuses.size(); ++i) EXPECT_NE(statuses[i], offText);
}

TEST_F(RelayServer, AnnouncedSessionsReachIntakeOverPinnedTls) {
  ScopedDiagnosticRecorder log;
  TestCertificates certificates;
  TestRelay relay("127.0.0.1", certificates.selfSigned());
  server().applyRelay(entry(relay, "#sha256=" + TestCertificates::fingerprint(certificates.selfSigned().certificate)),
                      "key", false);
  ASSERT_TRUE(waitStatus(readyText));
  relay.sendOn(0, "{\"incoming\":\"00112233445566778899aabbccddeeff\",\"udp\":4000}\n");
  ASSERT_TRUE(harness.pumpUntil([&] { return harness.made().size() == 1; }));
  const auto& intake = harness.made(0)->intake();
  ASSERT_TRUE(intake.connection.route);
  EXPECT_EQ(intake.connection.route->udpPort, 4000);
  EXPECT_TRUE(intake.connection.relayStream);
  EXPECT_EQ(intake.connection.preamble, Relay::acceptMessage(intake.connection.route->token));
  EXPECT_EQ(intake.remoteAddress, std::nullopt);
  // The connection's own end (the relay's address and port), as a direct connection's line gives it.
  EXPECT_TRUE(log.contains("incoming connection from " + entry(relay) + " relay=true"));
}

}  // namespace
}  // namespace qs::test

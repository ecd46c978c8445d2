// Start-up: the "host.start" record, permission flags, the listeners with their status texts and
// the display-change debounce.

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

#include "kit/accesslog/access_event.h"
#include "kit/store/security_settings.h"
#include "host/server/host_server.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/fake_service_advertiser.h"
#include "tests/support/recording_diagnostic_sink.h"

namespace qs::test {
namespace {

// Starts host servers through ServerHarness and checks what start() makes visible: the access log
// record, the permission flags, the control port, the status text and the notices sent to
// sessions. Services, permissions and stored settings are put in place before start(), and
// settle() comes before the results are read, because the outcome arrives through the harness's
// executors. Tests with no interest in advertising set the advertiser to null. The field helper
// turns a missing record field into "<absent>", so the comparison fails with readable text instead
// of dereferencing end().
std::string field(const AccessLogRecord& record, const std::string& name) {
  auto it = record.fields.find(name);
  return it == record.fields.end() ? std::string("<absent>") : it->second.text();
}

TEST(HostServerStart, HostStartCarriesTheStoredSettingsAndTheVersion) {
  // The empty version covers the fallback: the record then carries "?" rather than an empty field.
  for (const std::string version : {"2.4.0", ""}) {
    SCOPED_TRACE(version);
    ServerHarness harness;
    harness.services().version = version;
    harness.services().advertiser = nullptr;
    // Written to the same defaults the server reads, and before start(), so the record has to show
    // stored values and not built-in ones.
    SecuritySettings settings(harness.defaults());
    ASSERT_TRUE(settings.setIdleMinutes(15));
    ASSERT_TRUE(settings.setLockOnEnd(true));
    ASSERT_TRUE(settings.setShareRelay(false));
    harness.make().start();
    harness.settle();
    const auto records = harness.records(AccessEvent::hostStart);
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(field(r, "version"), version.empty() ? "?" : version);
    EXPECT_EQ(field(r, "os"), "linux");
    EXPECT_EQ(field(r, "idleMinutes"), "15");
    EXPECT_EQ(field(r, "lockOnEnd"), "yes");
    EXPECT_EQ(field(r, "shareRelay"), "no");
    // The test stores nothing for the settings from here on, so these lines pin what a fresh
    // harness reports.
    EXPECT_EQ(field(r, "confirmConnections"), "no");
    EXPECT_EQ(field(r, "requireHardened"), "no");
    EXPECT_EQ(field(r, "retentionMonths"), "12");
    EXPECT_EQ(field(r, "relay"), "no");
    EXPECT_EQ(field(r, "hardened"), "yes");
  }
}

TEST(HostServerStart, PermissionFlagsAndTheStartLine) {
  // The first three flags are what the fake permissions answer; the next two and the line are what
  // the server must make of them.
  struct Case {
    bool capture, posting, accessible;
    bool screenRecording, accessibility;
    const char* line;
  };
  const Case cases[] = {
      {true, true, true, true, true, "host started: screenRecording=true accessibility=true"},
      // Mouse and keyboard go through input posting, whatever desktop accessibility says.
      {false, false, true, false, false, "host started: screenRecording=false accessibility=false"},
      {true, true, false, true, true, "host started: screenRecording=true accessibility=true"},
      {true, false, false, true, false, "host started: screenRecording=true accessibility=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The recorder has to exist before start(), which writes the lines checked below.
    ScopedDiagnosticRecorder log;
    ServerHarness harness;
    harness.services().advertiser = nullptr;
    harness.permissions().capture = c.capture;
    harness.permissions().posting = c.posting;
    harness.permissions().accessible = c.accessible;
    auto& server = harness.make();
    server.start();
    harness.settle();
    EXPECT_EQ(server.screenRecordingGranted(), c.screenRecording);
    EXPECT_EQ(server.accessibilityGranted(), c.accessibility);
    EXPECT_TRUE(log.sink().contains(c.line));
    EXPECT_TRUE(log.sink().contains("access log: " + harness.stores().accessLog->directory().string()));
  }
}

TEST(HostServerStart, ReadyOnlyWhileTheAnnouncementIsRegistered) {
  ServerHarness harness;
  auto& server = harness.make();
  std::vector<std::string> seen;
  // Installed before start() so that no status change is missed.
  server.setOnChange([&](HostServer::Field f) {
    if (f == HostServer::Field::status) seen.push_back(server.status());
  });
  server.start();
  harness.settle();
  ASSERT_TRUE(server.controlPort());
  EXPECT_EQ(harness.advertiser().port(), *server.controlPort());
  EXPECT_EQ(harness.advertiser().name(), ServerHarness::hostName);
  // An open port is not enough: until the advertiser reports, the status stays at the starting
  // text.
  EXPECT_EQ(server.status(), HostServer::startingText);

  harness.advertiser().report({false, {}, "Daemon not running"});
  harness.settle();
  EXPECT_EQ(server.status(), "Could not advertise: Daemon not running");

  harness.advertiser().report({true, "Test Computer", {}});
  harness.settle();
  EXPECT_EQ(server.status(), HostServer::readyText);
  harness.advertiser().report({false, {}, "Daemon connection failed"});
  harness.settle();
  EXPECT_EQ(server.status(), "Could not advertise: Daemon connection failed");
  // The checks above see only settled states. Counting every announced status also proves that
  // neither failure passed through the ready text on its way.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(HostServer::readyText)), 1);
}

TEST(HostServerStart, ATakenControlPortMovesToAnotherAndBothLoopbacksConnect) {
  asio::io_context io;
  // Stays open to the end of the test, so the port remains occupied while the server looks for
  // one.
  asio::ip::tcp::acceptor taken(io);
  taken.open(asio::ip::tcp::v6());
  // Dual-stack and set before bind, so the port is taken for IPv4 as well as IPv6.
  taken.set_option(asio::ip::v6_only(false));
  taken.bind({asio::ip::address_v6::any(), 0});
  taken.listen();
  const std::uint16_t takenPort = taken.local_endpoint().port();

  ServerHarness harness;
  harness.services().controlPort = takenPort;
  harness.services().advertiser = nullptr;
  auto& server = harness.make();
  server.start();
  harness.settle();
  ASSERT_TRUE(server.controlPort());
  EXPECT_NE(*server.controlPort(), takenPort);
  // With no advertiser there is no registration to wait for, so the open listener alone makes the
  // server ready.
  EXPECT_EQ(server.status(), HostServer::readyText);

  ScopedDiagnosticRecorder log;
  for (const auto& address : {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")}) {
    asio::ip::tcp::socket device(io);
    // This blocking connect completes in the system's listen backlog, before the host has
    // accepted; pumping afterwards lets the server take the connection and make its session.
    device.connect({address, *server.controlPort()});
    const std::size_t before = harness.made().size();
    ASSERT_TRUE(harness.pumpUntil([&] { return harness.made().size() == before + 1; })) << address.to_string();
    const auto& intake = harness.made().back()->intake();
    EXPECT_EQ(intake.udpPort, server.udpPortForSessions());
    const std::string expected =
        (address.is_v4() ? address.to_string() : "[::1]") + ":" + std::to_string(device.local_endpoint().port());
    // An IPv4 device reads as bare IPv4 on the dual-stack listener.
    EXPECT_EQ(intake.remoteAddress, expected);
    EXPECT_TRUE(log.sink().contains("incoming connection from " + expected + " relay=false"));
  }
}

TEST(HostServerStart, DisplayChangesAreDebounced) {
  ServerHarness harness;
  harness.services().advertiser = nullptr;
  auto& server = harness.make();
  server.start();
  harness.settle();
  server.accept(harness.idleConnection(), 1);
  server.accept(harness.idleConnection(), 1);
  harness.settle();

  // The second change restarts the wait. With changes at 0 and 500 ms, a timer left running from
  // the first would fire at 1000 ms; here nothing has come by 1499 ms and the notice goes out at
  // 1500 ms.
  harness.displays().announceChange();
  harness.advance(std::chrono::milliseconds(500));
  harness.displays().announceChange();
  harness.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(harness.made(0)->displayNotices(), 0);
  harness.advance(std::chrono::milliseconds(1));
  for (const auto& session : harness.made()) EXPECT_EQ(session->displayNotices(), 1);
  // Two changes make one notice, so more time must not bring a second.
  harness.advance(std::chrono::seconds(5));
  EXPECT_EQ(harness.made(0)->displayNotices(), 1);
}

TEST(HostServerStart, AnAdvertiserThatCannotStartShowsWhy) {
  ServerHarness harness;
  auto advertiser = std::make_shared<FakeServiceAdvertiser>();
  // Set before start(), so the failure comes from starting the advertiser and not from a later
  // report; the status has the same form in both cases.
  advertiser->failWith = "Bad state";
  harness.services().advertiser = advertiser;
  auto& server = harness.make();
  server.start();
  harness.settle();
  EXPECT_EQ(server.status(), "Could not advertise: Bad state");
}

}  // namespace
}  // namespace qs::test

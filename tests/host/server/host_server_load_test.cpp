// A flood of unauthenticated connections against real sessions: idle sockets, senders that trickle
// a hello byte by byte and senders that announce a 4 MiB frame and stall. The registry never holds
// more than 16 sessions, every drop is logged, dropped sockets are closed, a paired device still
// gets in, and a device waiting at the pairing prompt is never the one dropped.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>

#include "kit/accesslog/access_event.h"
#include "kit/channel/device_identity.h"
#include "kit/trust/paired_peers.h"
#include "host/server/host_server.h"
#include "host/server/host_session_entry.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/fake_screen_lock.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/test_device/test_device.h"

namespace qs::test {
namespace {

enum class Closed { no, eof, reset };

// Whether the host closed the client's socket, without waiting.
Closed closedState(asio::ip::tcp::socket& socket) {
  std::uint8_t byte = 0;
  const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) return Closed::eof;
  if (got < 0 && (errno == ECONNRESET || errno == EPIPE)) return Closed::reset;
  return Closed::no;
}

class Load : public ::testing::Test {
 protected:
  Load() {
    HostSession::Services base = harness.realSessionServices();
    harness.services().makeSession = HostSessionEntry::factory(base);
    harness.services().advertiser = nullptr;
    harness.make().start();
    harness.settle();
    port = *harness.server().controlPort();
  }

  std::unique_ptr<asio::ip::tcp::socket> connect() {
    auto socket = std::make_unique<asio::ip::tcp::socket>(io);
    socket->connect({asio::ip::address_v4::loopback(), port});
    return socket;
  }

  // Pumps the host until the predicate holds, noting the largest registry seen and trickling one
  // byte from each trickler per round.
  bool pump(const std::function<bool()>& predicate) {
    return harness.pumpUntil([&] {
      most = std::max(most, harness.server().sessionCount());
      for (auto& t : tricklers) {
        if (closedState(*t) == Closed::no) {
          const std::uint8_t byte = 0x20;
          (void)::send(t->native_handle(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
      }
      return predicate();
    }, std::chrono::seconds(30));
  }

  // 64 idle sockets, 8 that trickle a 100-byte hello and 8 that announce 4 MiB and stall; the
  // number of connections made.
  std::size_t flood() {
    for (int i = 0; i < 64; ++i) idle.push_back(connect());
    for (int i = 0; i < 8; ++i) {
      tricklers.push_back(connect());
      // A frame header announcing a 100-byte hello; the rest comes one byte per round.
      const std::uint8_t header[4] = {0, 0, 0, 100};
      asio::write(*tricklers.back(), asio::buffer(header));
    }
    for (int i = 0; i < 8; ++i) {
      stallers.push_back(connect());
      const std::uint8_t header[4] = {0, 0x40, 0, 0};  // 4 MiB announced, nothing follows
      asio::write(*stallers.back(), asio::buffer(header));
    }
    return idle.size() + tricklers.size() + stallers.size();
  }

  std::size_t linesWith(const RecordingDiagnosticSink& sink, std::string_view text) {
    const auto lines = sink.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  ServerHarness harness;
  asio::io_context io;
  std::uint16_t port = 0;
  std::size_t most = 0;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle, tricklers, stallers;
};

TEST_F(Load, FloodKeepsTheRegistrySmallAndAPairedDeviceStillGetsIn) {
  ScopedDiagnosticRecorder log;
  const std::size_t total = flood();
  ASSERT_TRUE(pump([&] { return linesWith(log.sink(), "incoming connection from 127.0.0.1:") == total; }));
  harness.settle();
  most = std::max(most, harness.server().sessionCount());
  EXPECT_LE(most, HostServer::maxRegistered + 1);

  // Every drop went through the session's end with its text.
  const std::size_t drops = linesWith(log.sink(), "ended(Dropped: too many unauthenticated connections) cause=error");
  EXPECT_GT(drops, 0u);

  // All but the newest few unauthenticated sockets are closed; idle ones see a clean end of stream.
  std::size_t open = 0;
  ASSERT_TRUE(pump([&] {
    open = 0;
    for (auto* group : {&idle, &tricklers, &stallers}) {
      for (auto& s : *group) open += closedState(*s) == Closed::no ? 1 : 0;
    }
    return open <= HostServer::maxUnauthenticated + 1;
  }));
  for (auto& s : idle) EXPECT_NE(closedState(*s), Closed::reset);

  // A paired device arriving now is registered (the oldest waiting socket makes room) and admitted.
  TestDevice device(*DeviceIdentity::fresh());
  ASSERT_TRUE(PairedPeers(harness.defaults()).add(device.identity().publicKey(), "Paired Phone"));
  TestDevice::Outcome outcome;
  bool handshook = false;
  ASSERT_TRUE(device.connect(port));
  device.run([&](TestDevice& d) { handshook = d.handshake(TestDevice::Options{}, outcome); });
  ASSERT_TRUE(pump([&] { return device.finished(); }));
  device.join();
  EXPECT_TRUE(handshook);
  ASSERT_TRUE(pump([&] { return !harness.records(AccessEvent::sessionStart).empty(); }));
  harness.settle();
  EXPECT_LE(most, HostServer::maxRegistered + 1);

  // A device still in its handshake when the flood comes is dropped like any other.
  TestDevice late(*DeviceIdentity::fresh());
  ASSERT_TRUE(late.connect(port));
  ASSERT_TRUE(pump([&] { return linesWith(log.sink(), "incoming connection from") == total + 2; }));
  for (int i = 0; i < 8; ++i) idle.push_back(connect());
  ASSERT_TRUE(pump([&] { return linesWith(log.sink(), "incoming connection from") == total + 10; }));
  bool closed = false;
  late.run([&](TestDevice& d) { closed = d.waitClosed(); });
  ASSERT_TRUE(pump([&] { return late.finished(); }));
  late.join();
  EXPECT_TRUE(closed);
  EXPECT_LE(most, HostServer::maxRegistered + 1);
}

// The pairing prompt's session is not droppable: the flood passes it by, and the person's answer
// afterwards lets the device in.
TEST_F(Load, OneWaitingAtThePairingPromptSurvives) {
  ScopedDiagnosticRecorder log;
  TestDevice asker(*DeviceIdentity::fresh());
  TestDevice::Options options;
  options.name = "Asking Phone";
  options.needsPairing = true;
  TestDevice::Outcome outcome;
  bool handshook = false;
  ASSERT_TRUE(asker.connect(port));
  asker.run([&](TestDevice& d) {
    handshook = d.handshake(options, outcome);
    if (handshook) d.readUntilClosed(outcome);
  });
  ASSERT_TRUE(pump([&] { return harness.presenter().pairingShown(); }));
  const auto prompt = harness.server().pairing();
  ASSERT_TRUE(prompt);
  const std::string askerLine = "session " + HostServer::shortID(prompt->id) + ": ended(";

  const std::size_t total = flood() + 1;
  ASSERT_TRUE(pump([&] { return linesWith(log.sink(), "incoming connection from 127.0.0.1:") == total; }));
  // Every other unauthenticated socket goes in turn, until only the newest few are left.
  ASSERT_TRUE(pump([&] {
    std::size_t open = 0;
    for (auto* group : {&idle, &tricklers, &stallers}) {
      for (auto& s : *group) open += closedState(*s) == Closed::no ? 1 : 0;
    }
    return open <= HostServer::maxUnauthenticated;
  }));
  harness.settle();
  EXPECT_GT(linesWith(log.sink(), "ended(Dropped: too many unauthenticated connections) cause=error"), 0u);
  EXPECT_LE(most, HostServer::maxRegistered + 1);
  EXPECT_EQ(linesWith(log.sink(), askerLine), 0u) << "the device at the prompt was dropped";
  EXPECT_TRUE(harness.presenter().pairingShown());
  EXPECT_TRUE(harness.server().session(prompt->id));
  EXPECT_FALSE(asker.finished());

  harness.presenter().answerPairing(true, DevicePermissions::standard());
  ASSERT_TRUE(pump([&] { return harness.server().clientName() == std::optional<std::string>("Asking Phone"); }));
  ASSERT_TRUE(pump([&] { return !harness.records(AccessEvent::sessionStart).empty(); }));
  EXPECT_EQ(harness.server().connectedKey(), PairedPeers::keyText(asker.identity().publicKey()));

  harness.server().shutdown();
  ASSERT_TRUE(pump([&] { return asker.finished(); }));
  asker.join();
  EXPECT_TRUE(handshook);
  EXPECT_EQ(outcome.verdict.value_or(""), "accepted");
}

}  // namespace
}  // namespace qs::test

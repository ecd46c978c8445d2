// Shutdown: open prompts answered, every session torn down before "host.stop", nothing recorded
// after it, and no screen lock for the ends that follow.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include "kit/accesslog/access_event.h"
#include "kit/base/asio_executor.h"
#include "kit/channel/device_identity.h"
#include "kit/store/security_settings.h"
#include "kit/trust/paired_peers.h"
#include "host/server/host_server.h"
#include "host/server/host_session_entry.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/fake_screen_lock.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/test_device/test_device.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;
using Authenticated = HostSession::Authenticated;

// A teardown that records what a real authenticated session's teardown records.
std::function<void(RecordingSession&)> recordsSessionEnd(const HostStores& stores) {
  // Holds the log's own pointer and not the reference to the stores, as the hook runs later,
  // during the teardown. It writes "host-quit" whatever ended the session, so these records say
  // nothing about the cause; that is checked through ends().
  return [accessLog = stores.accessLog](RecordingSession& session) {
    accessLog->sessionEnded(HostServer::shortID(session.id()), AccessLogDevice{"Fake", Bytes(32, 9)},
                            AccessLogRoute{false, std::nullopt}, CipherSuite::classic, 3, "host-quit");
  };
}

std::vector<std::string> eventNames(const std::vector<AccessLogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.event);
  return out;
}

// An absent reason becomes an empty string, which callers use to tell records without a reason
// apart.
std::string reasonOf(const AccessLogRecord& record) {
  auto it = record.fields.find("reason");
  return it == record.fields.end() ? std::string() : it->second.text();
}

// Sixteen sessions in different states are live at quit: ten authenticated fakes, five that are
// not, and one real one. Each must leave its end in the log before "host.stop", and what arrives
// afterwards must leave nothing.
TEST(Shutdown, LiveSessionsEndBeforeHostStopAndNothingFollowsIt) {
  ServerHarness harness;
  auto screenLock = std::make_shared<FakeScreenLock>();
  HostSession::Services base = harness.realSessionServices();
  base.screenLock = screenLock;
  auto real = HostSessionEntry::factory(base);
  // Taken before the factory is replaced below, since the replacement passes idle sockets on to
  // it.
  auto fake = harness.services().makeSession;
  // Sockets connected by a device get real sessions; idle ones (never connected) recording ones.
  harness.services().makeSession = [real, fake](HostServer::Intake intake) -> std::shared_ptr<ServerSession> {
    // With an error code, asking an unconnected socket for its peer does not throw. It yields an
    // endpoint with port 0 and sets the code, so the intake goes to the recording factory. A
    // missing socket is caught before the call.
    std::error_code ec;
    const bool connected = intake.connection.socket && intake.connection.socket->remote_endpoint(ec).port() != 0 && !ec;
    // The choice is made beforehand because the intake is moved into whichever factory is called.
    return connected ? real(std::move(intake)) : fake(std::move(intake));
  };
  harness.services().advertiser = nullptr;
  harness.services().identity = base.identity;
  auto& server = harness.make();
  // With locking on, an ordinary end could ask for the lock, which gives the zero requests
  // expected at the end their meaning.
  ASSERT_TRUE(SecuritySettings(harness.defaults()).setLockOnEnd(true));
  server.start();
  harness.settle();
  const std::uint16_t port = *server.controlPort();

  // 15 recording sessions: ten authenticated (each taking over from the one before, whose end is
  // only noted), five not, the last of them waiting at the pairing prompt. Only then do their ends
  // tear them down.
  for (int i = 0; i < 15; ++i) {
    server.accept(harness.idleConnection(), 47801);
    harness.settle();
    if (i < 10) harness.made().back()->raise(Authenticated{"Fake", "CQkJ", CipherSuite::classic});
    harness.settle();
  }
  for (const auto& session : harness.made()) {
    session->tearDownOn(harness.queuePointer(), recordsSessionEnd(harness.stores()));
  }
  // Counting from 0, this is the fifteenth session, one of the five that were never authenticated.
  auto asking = harness.made(14);
  asking->raise(HostSession::NeedsPairing{"Asker", "654321", "EF:01", CipherSuite::classic,
                                          AccessLogDevice{"Asker", Bytes(32, 4)}, AccessLogRoute{}});
  harness.settle();
  ASSERT_TRUE(harness.presenter().pairingShown());

  // One real session, authenticated, as the active one (the registry's 16th).
  TestDevice device(*DeviceIdentity::fresh());
  ASSERT_TRUE(PairedPeers(harness.defaults()).add(device.identity().publicKey(), "Real Phone"));
  TestDevice::Outcome outcome;
  // This and the outcome are written on the device's own thread, so they are read only after
  // join().
  bool handshook = false;
  ASSERT_TRUE(device.connect(port));
  device.run([&](TestDevice& d) {
    handshook = d.handshake(TestDevice::Options{}, outcome);
    if (handshook) d.readUntilClosed(outcome);
  });
  // The server shows "Test Phone" and not "Real Phone", the name stored with the pairing. Waiting
  // for it also makes sure that the real session is the active one before quit.
  ASSERT_TRUE(harness.pumpUntil([&] { return server.clientName() == std::optional<std::string>("Test Phone"); }));
  // The 15 recording sessions plus the real one. Those taken over still count, because until their
  // teardown was set up their ends were only noted.
  ASSERT_EQ(server.sessionCount(), 16u);
  const std::string realID = server.activeSessionID().value_or("");

  server.shutdown();
  EXPECT_TRUE(server.shuttingDown());

  auto records = harness.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().event, AccessEvent::hostStop);
  EXPECT_TRUE(harness.stores().accessLog->verify().isIntact());
  const auto names = eventNames(records);
  // Fifteen records come from the teardown hook and one from the real session.
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string(AccessEvent::sessionEnd)), 16);
  bool realEnd = false;
  for (const auto& record : records) {
    if (record.event == AccessEvent::pairingDenied) {
      EXPECT_EQ(reasonOf(record), "user");
    }
    // The hook's records carry the same event and reason, so only the session's short ID tells the
    // real end from the fifteen others.
    if (record.event == AccessEvent::sessionEnd && record.fields.at("session").text() == HostServer::shortID(realID)) {
      EXPECT_EQ(reasonOf(record), "host-quit");
      realEnd = true;
    }
  }
  EXPECT_TRUE(realEnd) << "the real session's end was not recorded before host.stop";
  EXPECT_NE(std::find(names.begin(), names.end(), std::string(AccessEvent::pairingDenied)), names.end());
  EXPECT_EQ(asking->pairingAnswers().size(), 1u);
  for (const auto& session : harness.made()) {
    ASSERT_FALSE(session->ends().empty());
    // A session that was taken over already holds an earlier end, so only its last one has to be
    // the quit's.
    EXPECT_EQ(session->ends().back().cause, SessionEndCause::hostQuit);
    EXPECT_EQ(session->ends().back().message, std::nullopt);
    EXPECT_EQ(session->ends().back().detail, std::nullopt);
  }

  // During the application's grace: the ended events are handled, a device tries to connect and a
  // relay hands a session over. None of it records anything or locks the screen.
  asio::io_context io;
  asio::ip::tcp::socket late(io);
  std::error_code connectError;
  // Connecting may succeed or be refused, and both are accepted; the error code keeps a refusal
  // from throwing.
  late.connect({asio::ip::address_v4::loopback(), port}, connectError);
  Relay::Route route;
  route.server = "relay.example";
  auto stream = RelayStream::create(harness.queue().ioExecutor(harness.reactor()), "127.0.0.1", 9, Relay::Transport::plain());
  HostServer::acceptRelayed(harness.serverPointer(), harness.mainPointer(), HostServer::Connection{nullptr, stream, route, {}});
  // The device's thread finishes only when the host closes its connection, and that needs the
  // queues pumped. Joining first could block the very thread that has to pump them.
  ASSERT_TRUE(harness.pumpUntil([&] { return device.finished(); }));
  device.join();
  EXPECT_TRUE(handshook);
  EXPECT_TRUE(outcome.closed);
  // Lets delayed work come due, so that a lock planned for after an end would show in the counts
  // below.
  harness.advance(3s);
  EXPECT_EQ(server.sessionCount(), 0u);
  // Still the first 15. The relayed connection has no socket, so a session made for it would have
  // been a recording one and would be counted here.
  EXPECT_EQ(harness.made().size(), 15u);
  EXPECT_EQ(server.status(), HostServer::readyText);
  EXPECT_EQ(screenLock->requests(), 0u);
  for (const auto& session : harness.made()) EXPECT_EQ(session->lockRequests(), 0);
  if (!connectError) {
    // Accepted by the kernel before the listener closed: the host closes it unseen.
    std::uint8_t byte = 0;
    std::error_code readError;
    late.read_some(asio::buffer(&byte, 1), readError);
    EXPECT_TRUE(readError);
  }
  // Compares the whole list with the one taken right after shutdown(), so a changed record would
  // show as well as an added one.
  EXPECT_EQ(harness.records(), records);
  EXPECT_TRUE(harness.stores().accessLog->verify().isIntact());
}

// An entry of "events" is the event's name, followed by a slash and the reason when the record has
// one, as in "pairing.denied/user".
struct QuitCase {
  const char* name;
  std::function<void(ServerHarness&)> before;
  std::vector<std::string> events;  // the prompt records and "host.stop", in order
};

TEST(Shutdown, OpenPromptsAreAnsweredAsDeniedBeforeHostStop) {
  auto connect = [](ServerHarness& h) {
    h.server().accept(h.idleConnection(), 47801);
    h.settle();
    return h.made().back();
  };
  const QuitCase cases[] = {
      {"no session", [](ServerHarness&) {}, {"host.stop"}},
      {"the pairing prompt open",
       [&](ServerHarness& h) {
         auto s = connect(h);
         s->raise(HostSession::NeedsPairing{"P", "111111", "F", CipherSuite::classic, AccessLogDevice{"P", Bytes(32, 1)},
                                            AccessLogRoute{}});
       },
       {"pairing.requested", "pairing.denied/user", "host.stop"}},
      {"the confirmation prompt open",
       [&](ServerHarness& h) {
         auto s = connect(h);
         ASSERT_TRUE(PairedPeers(h.defaults()).add(Bytes(32, 2), "C"));
         s->raise(HostSession::NeedsConfirmation{"C", "F", CipherSuite::classic, AccessLogDevice{"C", Bytes(32, 2)},
                                                 AccessLogRoute{}});
       },
       {"confirm.requested", "confirm.denied/user", "host.stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness harness;
    // The server is never started here, which is why the expected lists have no "host.start".
    auto& server = harness.make();
    c.before(harness);
    // Lets the raised request reach the server and open its prompt. Without this it would still be
    // on its way when shutdown begins, which is the separate situation tried at the end of the
    // loop.
    harness.settle();
    server.shutdown();
    std::vector<std::string> events;
    for (const auto& record : harness.records()) {
      std::string text = record.event;
      if (!reasonOf(record).empty()) text += "/" + reasonOf(record);
      events.push_back(text);
    }
    EXPECT_EQ(events, c.events);
    EXPECT_FALSE(server.pairing());
    EXPECT_FALSE(server.confirmation());
    EXPECT_FALSE(harness.presenter().pairingShown());
    EXPECT_FALSE(harness.presenter().confirmationShown());
    for (const auto& session : harness.made()) {
      // Only one kind of prompt was opened, so the two lists together must hold a single answer: a
      // prompt is neither left waiting nor answered twice. Without a session the loop has nothing
      // to check.
      EXPECT_EQ(session->pairingAnswers().size() + session->confirmationAnswers().size(), 1u);
      if (!session->confirmationAnswers().empty()) {
        EXPECT_EQ(session->confirmationAnswers()[0], ConfirmationAnswer::deny);
      }
    }
    // A request still on its way when shutdown began neither opens a prompt nor records anything.
    if (!harness.made().empty()) {
      harness.made(0)->raise(HostSession::NeedsPairing{"Late", "1", "F", CipherSuite::classic,
                                                       AccessLogDevice{"Late", Bytes(32, 3)}, AccessLogRoute{}});
    }
    harness.settle();
    EXPECT_FALSE(server.pairing());
    EXPECT_EQ(harness.records().back().event, AccessEvent::hostStop);
  }
}

// Without a drain given, the main thread waits on the host queue itself.
TEST(Shutdown, WaitsForTeardownsOnARealHostQueue) {
  // The pool and its queue are declared before the harness and so destroyed after it; the threads
  // are still there while the server goes away.
  ExecutorPool pool(2);
  auto queue = pool.makeExecutor();
  ServerHarness harness;
  harness.services().queue = queue;
  // With no drain to pump a manual queue, shutdown() has to block until the pool's threads have
  // run the teardowns.
  harness.services().drainQueue = nullptr;
  auto& server = harness.make();
  for (int i = 0; i < 8; ++i) {
    server.accept(harness.idleConnection(), 47801);
    auto session = harness.made().back();
    // A slow teardown: shutdown must still wait for it.
    session->tearDownOn(queue, [hook = recordsSessionEnd(harness.stores())](RecordingSession& s) {
      // Long enough that a shutdown which did not wait would write "host.stop" before the ends, or
      // miss some of them.
      std::this_thread::sleep_for(5ms);
      hook(s);
    });
  }
  server.shutdown();
  const auto names = eventNames(harness.records());
  // Eight ends and "host.stop". The server was not started, so there is no record of a start.
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string(AccessEvent::sessionEnd)), 8);
  EXPECT_EQ(names.back(), AccessEvent::hostStop);
  for (const auto& session : harness.made()) EXPECT_TRUE(session->tornDown());
}

}  // namespace
}  // namespace qs::test

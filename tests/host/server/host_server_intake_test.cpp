// Intake limits and the session registry, over recording sessions.

#include <gtest/gtest.h>

#include "host/server/host_server.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/recording_diagnostic_sink.h"

namespace qs::test {
namespace {

using Ended = HostSession::Ended;
using Authenticated = HostSession::Authenticated;

// The server is made but not started, so connections reach it only through the tests' direct
// accept calls, and sessions do what a test raises on them.
class Intake : public ::testing::Test {
 protected:
  Intake() { harness.make(); }

  // Registers `count` sessions through intake; the first `authenticated` of them authenticate.
  void registerSessions(std::size_t count, std::size_t authenticated = 0) {
    // Counting from the sessions already made lets the helper be called more than once in a test.
    const std::size_t before = harness.made().size();
    // The authenticated ones first, each before the next arrives, so intake drops none of them.
    for (std::size_t i = 0; i < count; ++i) {
      harness.server().accept(harness.idleConnection(), 47801);
      // The session is looked up before settle runs, so this relies on accept having created it by
      // the time it returns. A call with (16, 10) leaves indexes 0 to 9 authenticated and 10 to 15
      // waiting, with 10 the oldest of those.
      if (i < authenticated) harness.made(before + i)->raise(Authenticated{"Phone", "a2V5", CipherSuite::classic});
      harness.settle();
    }
  }
  std::string id(std::size_t index) { return harness.made(index)->id(); }

  ServerHarness harness;
};

// One row of the limits table: the registry's state before one more connection arrives, and what
// that arrival must do. The session indexes count among the unauthenticated sessions only, oldest
// first, so 0 is the longest waiting.
struct LimitCase {
  const char* name;
  std::size_t unauthenticated;
  std::size_t authenticated;
  std::optional<std::size_t> pairingOn;       // index of the session the pairing prompt waits for
  std::optional<std::size_t> confirmationOn;  // likewise the confirmation
  std::optional<std::size_t> dropped;         // index of the session the new connection ends
  bool registered;                            // whether the new connection becomes a session
};

// Each row builds its registry, places the prompts, then accepts one more connection. The drop and
// the registration are judged separately: with 10 authenticated and 6 waiting, the newcomer is
// turned away at 16 registered and the oldest waiting session is still told to end.
TEST_F(Intake, LimitsTable) {
  const LimitCase cases[] = {
      {"five unauthenticated: nobody is dropped", 5, 0, {}, {}, {}, true},
      {"six unauthenticated: the oldest is dropped", 6, 0, {}, {}, 0, true},
      {"the pairing prompt's session is skipped", 6, 0, 0, {}, 1, true},
      {"both prompts' sessions are skipped", 6, 0, 1, 0, 2, true},
      {"sixteen registered, some authenticated: cancelled", 6, 10, {}, {}, 0, false},
      {"fifteen registered: accepted", 5, 10, {}, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, since sessions left from the row before would count towards the
    // limits.
    ServerHarness fresh;
    auto& server = fresh.make();
    // Building the row drops nobody: even the sixth unauthenticated session finds only five
    // waiting when it arrives.
    for (std::size_t i = 0; i < c.authenticated + c.unauthenticated; ++i) {
      server.accept(fresh.idleConnection(), 47801);
      if (i < c.authenticated) fresh.made(i)->raise(Authenticated{"Phone", "a2V5", CipherSuite::classic});
      fresh.settle();
    }
    // Authenticated sessions are made first, so an index from the table is shifted past them: with
    // 10 authenticated, index 0 is made(10).
    auto nth = [&](std::size_t i) { return fresh.made(c.authenticated + i)->id(); };
    server.setPromptSessions(c.pairingOn ? std::optional(nth(*c.pairingOn)) : std::nullopt,
                             c.confirmationOn ? std::optional(nth(*c.confirmationOn)) : std::nullopt);
    const std::size_t before = fresh.made().size();

    server.accept(fresh.idleConnection(), 47801);
    fresh.settle();

    // Looking at each waiting session, not just the expected one, shows that a single arrival ends
    // at most one of them.
    for (std::size_t i = 0; i < c.unauthenticated; ++i) {
      const auto ends = fresh.made(c.authenticated + i)->ends();
      if (c.dropped && *c.dropped == i) {
        ASSERT_EQ(ends.size(), 1u) << "session " << i;
        EXPECT_EQ(ends[0].message, std::string(HostServer::droppedText));
        EXPECT_EQ(ends[0].detail, std::nullopt);
        EXPECT_EQ(ends[0].cause, SessionEndCause::error);
        // The dropped session leaves the unauthenticated list as soon as it is asked to end, so a
        // later arrival does not pick it again.
        EXPECT_EQ(std::count(server.unauthenticated().begin(), server.unauthenticated().end(), nth(i)), 0);
      } else {
        EXPECT_TRUE(ends.empty()) << "session " << i;
      }
    }
    // Intake never drops an authenticated session (each one's successor took over from it, which
    // is the only end it may have had).
    for (std::size_t i = 0; i < c.authenticated; ++i) {
      for (const auto& end : fresh.made(i)->ends()) EXPECT_EQ(end.cause, SessionEndCause::takenOver) << "session " << i;
    }
    // A cancelled connection never gets a session object, so the count of made sessions stays as
    // it was.
    EXPECT_EQ(fresh.made().size(), before + (c.registered ? 1 : 0));
    if (c.registered) {
      EXPECT_TRUE(fresh.made().back()->started());
      // The list is kept in order of arrival with the newest at the back, which is what makes its
      // front the oldest.
      EXPECT_EQ(server.unauthenticated().back(), fresh.made().back()->id());
    }
    // The dropped session stays registered until its end is handled.
    EXPECT_EQ(server.sessionCount(), fresh.made().size());
  }
}

// Follows one place in a full registry: asking a session to end does not free it, handling its
// reported end does.
TEST_F(Intake, AnEndedSessionMakesRoomAndADroppedOneStillCounts) {
  registerSessions(16, 10);
  harness.server().accept(harness.idleConnection(), 47801);
  harness.settle();
  ASSERT_EQ(harness.made().size(), 16u);  // cancelled, and the oldest unauthenticated one was asked to end
  ASSERT_EQ(harness.made(10)->ends().size(), 1u);

  // The dropped one has not reported its end: it still counts, so the next is cancelled too.
  harness.server().accept(harness.idleConnection(), 47801);
  harness.settle();
  EXPECT_EQ(harness.made().size(), 16u);

  // Raising the end by hand stands for the session finishing its close; until then the count stays
  // at 16.
  harness.made(10)->raise(Ended{std::string(HostServer::droppedText), SessionEndCause::error});
  harness.settle();
  EXPECT_EQ(harness.server().sessionCount(), 15u);
  harness.server().accept(harness.idleConnection(), 47801);
  harness.settle();
  // made() keeps ended sessions, so it reaches 17 while the registry holds 16: 15 left after the
  // end, plus the new one.
  EXPECT_EQ(harness.made().size(), 17u);
  EXPECT_EQ(harness.server().sessionCount(), 16u);
}

// Authentication takes a session off the unauthenticated list but keeps it registered; an end
// removes it from both.
TEST_F(Intake, RegistryFollowsAuthenticationAndEnd) {
  ScopedDiagnosticRecorder log;
  registerSessions(2);
  EXPECT_EQ(harness.server().unauthenticated(), (std::vector<std::string>{id(0), id(1)}));
  harness.made(1)->raise(Authenticated{"Phone", "a2V5", CipherSuite::classic});
  harness.settle();
  EXPECT_EQ(harness.server().unauthenticated(), (std::vector<std::string>{id(0)}));
  EXPECT_EQ(harness.server().sessionCount(), 2u);

  harness.made(0)->raise(Ended{std::string(HostServer::droppedText), SessionEndCause::error});
  // An end without a message is logged as nil, and the pairingTimeout cause appears in the log as
  // error.
  harness.made(1)->raise(Ended{std::nullopt, SessionEndCause::pairingTimeout});
  harness.settle();
  EXPECT_TRUE(harness.server().unauthenticated().empty());
  EXPECT_EQ(harness.server().sessionCount(), 0u);
  // Log lines carry only the first eight characters of the session's id.
  EXPECT_TRUE(log.sink().contains(id(0).substr(0, 8) + ": ended(Dropped: too many unauthenticated connections) cause=error"));
  EXPECT_TRUE(log.sink().contains(id(1).substr(0, 8) + ": ended(nil) cause=error"));
}

TEST_F(Intake, EveryConnectionIsLoggedAndSessionsGetTheSharedRelayOnlyWhenSharing) {
  ScopedDiagnosticRecorder log;
  registerSessions(1);
  EXPECT_TRUE(log.sink().contains("incoming connection from unknown relay=false"));
  // The session is told about the shared relay once even when there is none, with an empty value.
  ASSERT_EQ(harness.made(0)->shared().size(), 1u);
  EXPECT_EQ(harness.made(0)->shared()[0], std::nullopt);  // no relay in use
  EXPECT_EQ(harness.made(0)->intake().udpPort, 47801);
  EXPECT_EQ(harness.made(0)->intake().remoteAddress, std::nullopt);
}

// acceptRelayed takes no datagram port, unlike accept, so the server has to supply its own; it
// must be started first to have one.
TEST_F(Intake, RelayedIntakeGetsTheCurrentDatagramPortAndAGoneServerClosesTheStream) {
  ServerHarness started;
  started.services().advertiser = nullptr;
  auto& server = started.make();
  server.start();
  started.settle();
  // Without a real port here, the comparison below could pass with zero on both sides.
  ASSERT_NE(server.udpPortForSessions(), 0);

  Relay::Route route;
  route.server = "relay.example";
  auto stream = RelayStream::create(started.queue().ioExecutor(started.reactor()), "127.0.0.1", 9, Relay::Transport::plain());
  HostServer::acceptRelayed(started.serverPointer(), started.mainPointer(),
                            HostServer::Connection{nullptr, stream, route, Bytes{1, 2}});
  started.settle();
  ASSERT_EQ(started.made().size(), 1u);
  EXPECT_EQ(started.made(0)->intake().udpPort, server.udpPortForSessions());
  EXPECT_EQ(started.made(0)->intake().remoteAddress, std::nullopt);
  // Bytes already read ahead of the session must reach it unchanged with the connection.
  EXPECT_EQ(started.made(0)->intake().connection.preamble, (Bytes{1, 2}));

  // An empty weak pointer behaves like one whose server has been destroyed: locking it gives null.
  std::weak_ptr<HostServer> gone;
  bool closed = false;
  auto orphan = RelayStream::create(started.queue().ioExecutor(started.reactor()), "127.0.0.1", 9, Relay::Transport::plain());
  HostServer::acceptRelayed(gone, started.mainPointer(),
                            HostServer::Connection{nullptr, orphan, route, {}});
  started.settle();
  // The flag is set only when the callback carries a failure, so a callback without one would not
  // satisfy the wait.
  orphan->start([&](std::optional<RelayStream::Failure> failure) { closed = failure.has_value(); });
  EXPECT_TRUE(started.pumpUntil([&] { return closed; }));
  EXPECT_EQ(started.made().size(), 1u);
}

}  // namespace
}  // namespace qs::test

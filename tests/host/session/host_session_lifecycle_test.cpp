// The session's lifecycle: creation without start, the once-only end, device removal, gate answers
// that come late or twice, and the delayed screen lock.
#include <gtest/gtest.h>

#include <chrono>

#include "kit/base/base64.h"
#include "kit/store/security_settings.h"
#include "kit/wire/wire.h"
#include "tests/host/session/session_harness.h"
#include "tests/support/test_device/test_device.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::SessionHarness;
using test::TestDevice;

// A device that has finished the handshake and waits at the gate (pairing, or confirmation when
// `paired`), reading everything the host sends until it closes.
struct AtTheGate {
  explicit AtTheGate(bool paired) {
    if (paired) {
      EXPECT_TRUE(harness.peers().add(device.identity().publicKey(), "Phone"));
      EXPECT_TRUE(SecuritySettings(harness.stores().defaults).setConfirmConnections(true));
    }
    EXPECT_TRUE(device.connect(harness.port()));
    EXPECT_TRUE(harness.acceptDirect());
    held = harness.session();
    device.run([this](TestDevice& d) {
      if (d.handshake(TestDevice::Options{}, outcome)) d.readUntilClosed(outcome);
    });
    EXPECT_TRUE(harness.pumpUntil([this] { return session().handshakeDone(); }));
    harness.main().runReady();
  }
  ~AtTheGate() {
    session().end(std::nullopt, std::nullopt, SessionEndCause::hostQuit);
    harness.pumpUntil([this] { return device.finished(); });
    device.join();
  }
  HostSession& session() { return *held; }
  std::string key() const { return base64Encode(device.identity().publicKey()); }

  SessionHarness harness;
  std::shared_ptr<HostSession> held;  // read after the end as well
  TestDevice device{*DeviceIdentity::fresh()};
  TestDevice::Outcome outcome;
};

TEST(SessionLifecycle, NeverStartedDoesNothing) {
  SessionHarness harness;
  TestDevice device(*DeviceIdentity::fresh());
  ASSERT_TRUE(device.connect(harness.port()));
  ASSERT_TRUE(harness.acceptDirect(false));
  const auto session = harness.session();  // read also after the end
  TestDevice::Options options;
  device.run([&](TestDevice& d) { d.sendRaw(*d.helloFrame(options)); });
  ASSERT_TRUE(harness.pumpUntil([&] { return device.finished(); }));
  harness.advance(HostSession::handshakeLimit * 2);
  harness.pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(device.framesReceived(), 0);
  EXPECT_FALSE(session->ended());
  EXPECT_TRUE(harness.events().empty());
}

TEST(SessionLifecycle, EndRunsOnceWithTheFirstMessage) {
  AtTheGate gate(false);
  gate.session().end(std::string("first"), std::nullopt, SessionEndCause::device);
  gate.session().end(std::string("second"), std::nullopt, SessionEndCause::connectionLost);
  gate.harness.queue().runReady();
  gate.harness.main().runReady();
  const auto ends = gate.harness.eventsOf<HostSession::Ended>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].message, "first");
  EXPECT_EQ(ends[0].cause, SessionEndCause::device);
  EXPECT_FALSE(gate.session().endedForLocking());
  // Answers after the end change nothing.
  gate.session().pairingAnswered(true, std::nullopt);
  gate.harness.queue().runReady();
  EXPECT_FALSE(gate.session().authenticated());
}

TEST(SessionLifecycle, RemovalOfAnotherDeviceLeavesTheSession) {
  AtTheGate gate(true);
  gate.session().deviceRemoved(base64Encode(Bytes(32, 7)));
  gate.harness.queue().runReady();
  EXPECT_FALSE(gate.session().ended());
}

TEST(SessionLifecycle, RemovalDuringConfirmationSendsThePartingTextAndClosesLater) {
  AtTheGate gate(true);
  ASSERT_TRUE(gate.session().awaitingConfirmation());
  gate.session().deviceRemoved(gate.key());
  gate.harness.queue().runReady();
  ASSERT_TRUE(gate.session().ended());
  // The parting text goes out first (real I/O), the connection closes half a second later.
  ASSERT_TRUE(gate.harness.pumpUntil([&] { return gate.device.framesReceived() == 3; }));
  gate.harness.advance(499ms);
  EXPECT_FALSE(gate.device.finished());
  gate.harness.advance(1ms);
  ASSERT_TRUE(gate.harness.pumpUntil([&] { return gate.device.finished(); }));
  gate.device.join();
  // No verdict was sent before the removal: the parting text is the first sealed message.
  ASSERT_TRUE(gate.outcome.verdict);
  const auto parting = ControlMessage::decode(std::string_view(*gate.outcome.verdict));
  ASSERT_TRUE(parting && parting->as<ControlMessage::Error>());
  EXPECT_EQ(parting->as<ControlMessage::Error>()->value,
            std::string(Wire::endedByHostPrefix) + ": this device was removed there.");
  const auto ends = gate.harness.eventsOf<HostSession::Ended>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].message, "Device removed");
  EXPECT_EQ(ends[0].cause, SessionEndCause::deviceForgotten);
}

// The answer is handled after the limit has fired but before the end it asked for has run.
TEST(SessionLifecycle, PairingAnswerAfterTheLimitAdmitsNobody) {
  SessionHarness harness;
  TestDevice device(*DeviceIdentity::fresh());
  ASSERT_TRUE(device.connect(harness.port()));
  ASSERT_TRUE(harness.acceptDirect());
  const auto session = harness.session();  // read also after the end
  // Virtual time stands still until the prompt opens, so this task is due with the limit and, being
  // posted first, runs just before it.
  harness.queue().postAfter(HostSession::pairingLimit,
                            [&] { session->pairingAnswered(true, std::nullopt); });
  TestDevice::Outcome outcome;
  device.run([&](TestDevice& d) {
    if (d.handshake(TestDevice::Options{}, outcome)) d.readUntilClosed(outcome);
  });
  ASSERT_TRUE(harness.pumpUntil([&] { return session->awaitingPairing(); }));
  harness.advance(HostSession::pairingLimit);
  ASSERT_TRUE(harness.pumpUntil([&] { return device.finished(); }));
  device.join();
  EXPECT_FALSE(session->authenticated());
  EXPECT_EQ(outcome.verdict, std::nullopt);
  const auto ends = harness.eventsOf<HostSession::Ended>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].message, "Pairing timed out");
  EXPECT_EQ(ends[0].cause, SessionEndCause::pairingTimeout);
}

TEST(SessionLifecycle, LimitsAfterAnAnswerDoNothing) {
  for (const bool paired : {false, true}) {
    SCOPED_TRACE(paired);
    AtTheGate gate(paired);
    if (paired) {
      gate.session().confirmationAnswered(ConfirmationAnswer::allow);
    } else {
      gate.session().pairingAnswered(true, DevicePermissions::standard());
    }
    gate.harness.queue().runReady();
    ASSERT_TRUE(gate.session().authenticated());
    gate.harness.advance(HostSession::confirmationLimit + 1s);
    EXPECT_FALSE(gate.session().ended());
    EXPECT_TRUE(gate.harness.eventsOf<HostSession::Ended>().empty());
  }
}

TEST(SessionLifecycle, ScreenLockComesOneAndAHalfSecondsLater) {
  AtTheGate gate(false);
  gate.session().end(std::nullopt, std::nullopt, SessionEndCause::device);
  gate.session().lockScreenSoon();
  gate.harness.advance(1499ms);
  EXPECT_EQ(gate.harness.screenLock().requests(), 0u);
  gate.harness.advance(1ms);
  EXPECT_EQ(gate.harness.screenLock().requests(), 1u);
  EXPECT_TRUE(gate.harness.screenLock().isLocked());
}

}  // namespace
}  // namespace qs

// Handshake driving over loopback: bad input on the control connection, the relay's line, the limit
// of 15 s, and the device's name as the prompt shows it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "kit/base/graphemes.h"
#include "kit/channel/handshake.h"
#include "tests/host/session/session_harness.h"
#include "tests/support/test_device/test_device.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::SessionHarness;
using test::TestDevice;

// The newline ends the relay's line. In the relay test the device's first frame follows directly
// behind it in the same buffer.
constexpr std::string_view relayGreeting = "{\"incoming\":\"session\"}\n";

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A standard hello whose encoded form is exactly `size` bytes, by the length of its name. One hello
// is grown, since its Base64 fields vary in length with the escaped "/" they happen to hold.
Bytes helloOfSize(const DeviceIdentity& identity, std::size_t size) {
  // The same hello is lengthened on each pass by what is still lacking: if the first encoding has
  // 300 bytes and 4095 are wanted, 3795 letters are appended. A hello that is already longer comes
  // back as it is, so the caller has to check the length.
  auto state = Handshake::clientHello(identity, "");
  for (;;) {
    const auto encoded = state->hello.encode();
    if (encoded->size() >= size) return *encoded;
    state->hello.deviceName.append(size - encoded->size(), 'n');
  }
}

struct BadInput {
  const char* name;
  // Played on the device's side once the connection is accepted. The test waits for the close
  // afterwards, so a script need not do so itself.
  std::function<void(TestDevice&)> script;
  std::chrono::microseconds silence;  // virtual time that must pass before the end
  const char* endMessage;
  SessionEndCause cause;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing row by its name
// instead of dumping the struct's bytes.
void PrintTo(const BadInput& value, std::ostream* out) { *out << value.name; }


class HandshakeInput : public ::testing::TestWithParam<BadInput> {};

// Plays one row of the table against a fresh session and expects exactly one end, with the row's
// message and cause, and no completed handshake.
TEST_P(HandshakeInput, EndsTheSessionWithoutAnswer) {
  const BadInput& input = GetParam();
  SessionHarness harness;
  TestDevice device(*DeviceIdentity::fresh());
  ASSERT_TRUE(device.connect(harness.port()));
  ASSERT_TRUE(harness.acceptDirect());
  device.run([&](TestDevice& d) {
    input.script(d);
    d.waitClosed();
  });
  // Holding the shared pointer keeps the session readable after its end, for the checks further
  // down.
  const auto held = harness.session();
  auto& session = *held;
  // Work already queued runs before the clock moves. The limit is then tested on both sides: with
  // 15 s the session must still be open at 14.999999 s, and the last microsecond must end it.
  if (input.silence > 0us) {
    harness.queue().runReady();
    harness.advance(input.silence - 1us);
    EXPECT_FALSE(session.ended());
    harness.advance(1us);
  }
  // Both sides are awaited, since the device may finish before the end event has been delivered,
  // or the other way round.
  ASSERT_TRUE(harness.pumpUntil(
      [&] { return device.finished() && !harness.eventsOf<HostSession::Ended>().empty(); }));
  device.join();
  const auto ends = harness.eventsOf<HostSession::Ended>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].message.value_or("<none>"), input.endMessage);
  EXPECT_EQ(ends[0].cause, input.cause);
  EXPECT_FALSE(session.handshakeDone());
  // Just one row may leave an access record; its content is checked in a test of its own below.
  // The string_view makes this a comparison of text, not of pointers.
  EXPECT_TRUE(harness.records().empty() || std::string_view(input.name) == "ChangedPairingBit");
}

constexpr const char* closedMessage = "Connection failed: the device closed the connection";

// Brings the handshake to the point where the host expects the reveal, then puts `second` in its
// place. helloFrame already carries its length prefix and so goes out raw, while sendFrame adds
// one. The host's hello is read first, so that `second` comes as the reply to it.
void sendHelloThen(TestDevice& device, const Bytes& second) {
  TestDevice::Options options;
  device.sendRaw(*device.helloFrame(options));
  device.receiveFrame();
  device.sendFrame(second);
}

// A fault in the first frame ends as "Bad hello", one in the reveal as "Authentication failed".
// The frames of 4096 bytes are one byte over Handshake::maxMessageBytes; HelloOf4095BytesIsDecoded
// covers the largest size that still passes.
const BadInput badInputs[] = {
    {"FirstFrameOf4096Bytes", [](TestDevice& d) { d.sendFrame(Bytes(4096, '{')); },
     0us, "Bad hello", SessionEndCause::error},
    {"EmptyFrame", [](TestDevice& d) { d.sendRaw(Bytes{0, 0, 0, 0}); }, 0us, "Bad hello", SessionEndCause::error},
    {"NotJson", [](TestDevice& d) { d.sendFrame(bytesOf("hello, computer")); },
     0us, "Bad hello", SessionEndCause::error},
    // The connection's own failure is a lost connection, whenever in the handshake it comes.
    {"ClosedBeforeHello", [](TestDevice& d) { d.close(); }, 0us, closedMessage, SessionEndCause::connectionLost},
    {"ResetBeforeHello", [](TestDevice& d) { d.reset(); }, 0us, closedMessage, SessionEndCause::connectionLost},
    {"ClosedInsideHello",
     [](TestDevice& d) {
       // The prefix announces 100 bytes but only two follow, so the close falls in the middle of a
       // frame.
       d.sendRaw(Bytes{0, 0, 0, 100, '{', '"'});
       d.close();
     },
     0us, closedMessage, SessionEndCause::connectionLost},
    {"ClosedAfterTheHostHello",
     [](TestDevice& d) {
       d.sendRaw(*d.helloFrame(TestDevice::Options{}));
       d.receiveFrame();
       d.close();
     },
     0us, closedMessage, SessionEndCause::connectionLost},
    {"ResetAfterTheHostHello",
     [](TestDevice& d) {
       d.sendRaw(*d.helloFrame(TestDevice::Options{}));
       d.receiveFrame();
       d.reset();
     },
     0us, closedMessage, SessionEndCause::connectionLost},
    {"OtherVersion",
     [](TestDevice& d) {
       auto state = Handshake::clientHello(d.identity(), "Test Phone");
       // Only the version differs from a proper hello, so the mismatch message cannot stem from
       // anything else in it.
       state->hello.version = Wire::protocolVersion + 1;
       d.sendFrame(*state->hello.encode());
     },
     0us, "Protocol version mismatch", SessionEndCause::error},
    {"RevealNotJson", [](TestDevice& d) { sendHelloThen(d, bytesOf("nope")); },
     0us, "Authentication failed", SessionEndCause::error},
    {"RevealOf4096Bytes", [](TestDevice& d) { sendHelloThen(d, Bytes(4096, '{')); },
     0us, "Authentication failed", SessionEndCause::error},
    {"RevealWithBadSignature",
     [](TestDevice& d) {
       // The parentheses matter: Bytes(32, 9) is 32 bytes of value 9, whereas braces would give
       // the two bytes 32 and 9. The reveal can be encoded, but its signature was not made with
       // the device's key.
       ClientReveal reveal{Bytes(32, 9), Bytes(16, 9), false, Bytes(64, 9)};
       sendHelloThen(d, *reveal.encode());
     },
     0us, "Authentication failed", SessionEndCause::error},
    {"ChangedPairingBit",
     [](TestDevice& d) {
       TestDevice::Options options;
       options.hardened = true;
       options.changePairingBit = true;
       TestDevice::Outcome outcome;
       d.handshake(options, outcome);
     },
     0us, "Refused: pairing request changed during the handshake", SessionEndCause::error},
    {"SilenceFor15Seconds", [](TestDevice&) {},
     HostSession::handshakeLimit, "Handshake timed out", SessionEndCause::error},
    {"HelloThenSilence",
     [](TestDevice& d) {
       TestDevice::Options options;
       // The host's answer is never read and no reveal follows. A hello alone must not lift the
       // limit.
       d.sendRaw(*d.helloFrame(options));
     },
     HostSession::handshakeLimit, "Handshake timed out", SessionEndCause::error},
};

// The row's name becomes part of the test's name, as in
// Table/HandshakeInput.EndsTheSessionWithoutAnswer/EmptyFrame, so names must be unique and may not
// contain spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Table, HandshakeInput, ::testing::ValuesIn(badInputs),
                         [](const ::testing::TestParamInfo<BadInput>& input) { return std::string(input.param.name); });

// A plain TEST can share the name because the table's rows are registered under the separate suite
// Table/HandshakeInput.
TEST(HandshakeInput, ChangedPairingBitIsRecordedWithoutDevice) {
  SessionHarness harness;
  TestDevice device(*DeviceIdentity::fresh());
  ASSERT_TRUE(device.connect(harness.port()));
  ASSERT_TRUE(harness.acceptDirect());
  const auto session = harness.session();  // read also after the end
  device.run([](TestDevice& d) {
    TestDevice::Options options;
    options.hardened = true;
    options.changePairingBit = true;
    TestDevice::Outcome outcome;
    d.handshake(options, outcome);
    d.waitClosed();
  });
  ASSERT_TRUE(harness.pumpUntil([&] { return device.finished(); }));
  const auto records = harness.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event, "connection.refused");
  EXPECT_EQ(records[0].fields.at("reason").text(), "pairing-bit");
  EXPECT_EQ(records[0].fields.at("suite").text(), "pq1");
  EXPECT_EQ(records[0].fields.at("session").text(), session->shortID());
  EXPECT_EQ(records[0].fields.count("device"), 0u);
}

TEST(HandshakeInput, HelloOf4095BytesIsDecoded) {
  SessionHarness harness;
  TestDevice device(*DeviceIdentity::fresh());
  const Bytes hello = helloOfSize(device.identity(), Handshake::maxMessageBytes);
  // Pins the limit's value and also proves that helloOfSize did not overshoot.
  ASSERT_EQ(hello.size(), 4095u);
  ASSERT_TRUE(device.connect(harness.port()));
  ASSERT_TRUE(harness.acceptDirect());
  const auto session = harness.session();  // read also after the end
  bool answered = false;
  device.run([&](TestDevice& d) {
    d.sendFrame(hello);
    // Any frame in reply shows that the hello was decoded, since a bad one ends the session
    // without an answer.
    answered = d.receiveFrame().has_value();
  });
  ASSERT_TRUE(harness.pumpUntil([&] { return device.finished(); }));
  // `answered` is a plain bool written on the device's side; joining first makes it sound to read
  // here.
  device.join();
  EXPECT_TRUE(answered);
  EXPECT_FALSE(session->ended());
}

// ---- relayed connections

struct RelayCase {
  const char* name;
  std::function<void(TestDevice&)> relay;
  std::chrono::microseconds silence;
  const char* endMessage;
};

void PrintTo(const RelayCase& value, std::ostream* out) { *out << value.name; }


class RelayLine : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayLine, EndsWithoutALine) {
  const RelayCase& relayCase = GetParam();
  SessionHarness harness;
  TestDevice device(*DeviceIdentity::fresh());
  // The roles are turned round: the device listens and the session connects to it. Listening
  // starts before the session learns the port, so the connection can be made even if the accept
  // comes later.
  harness.acceptRelayed(device.listenAsRelay());
  // Atomic because the pump below reads it while the device's script is still running.
  std::atomic<bool> accepted{false};
  device.run([&](TestDevice& d) {
    if (!d.acceptRelayed()) return;
    accepted = true;
    relayCase.relay(d);
    d.waitClosed();
  });
  if (relayCase.silence > 0us) {
    // The clock moves only once the connection stands, so that the time runs out while waiting for
    // the line and not while connecting.
    ASSERT_TRUE(harness.pumpUntil([&] { return accepted.load(); }));
    harness.advance(relayCase.silence);
  }
  ASSERT_TRUE(harness.pumpUntil(
      [&] { return device.finished() && !harness.eventsOf<HostSession::Ended>().empty(); }));
  const auto ends = harness.eventsOf<HostSession::Ended>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].message.value_or("<none>"), relayCase.endMessage);
}

// Every fault in the line is reported as if the relay had closed. "[1,2]" is valid JSON but no
// object; the long line has 1103 bytes with its newline and would still parse as an object, as
// JSON allows leading spaces.
const RelayCase relayCases[] = {
    {"RelayCloses", [](TestDevice& d) { d.close(); }, 0us, "Relay closed the connection"},
    {"LineIsNoObject", [](TestDevice& d) { d.sendRaw(std::string_view("[1,2]\n")); }, 0us,
     "Relay closed the connection"},
    {"LineTooLong", [](TestDevice& d) { d.sendRaw(std::string(1100, ' ') + "{}\n"); }, 0us,
     "Relay closed the connection"},
    {"NoLine", [](TestDevice&) {}, HostSession::handshakeLimit, "Handshake timed out"},
};

INSTANTIATE_TEST_SUITE_P(Table, RelayLine, ::testing::ValuesIn(relayCases),
                         [](const ::testing::TestParamInfo<RelayCase>& c) { return std::string(c.param.name); });

TEST(RelayLine, LineAndFirstFrameInOneWriteCompleteTheHandshake) {
  SessionHarness harness;
  TestDevice device(*DeviceIdentity::fresh());
  // A stored device is accepted without a prompt while confirmation is not switched on, so the
  // verdict comes by itself.
  ASSERT_TRUE(harness.peers().add(device.identity().publicKey(), "Phone"));
  harness.acceptRelayed(device.listenAsRelay());
  TestDevice::Outcome outcome;
  std::optional<std::string> preamble;
  device.run([&](TestDevice& d) {
    if (!d.acceptRelayed()) return;
    TestDevice::Options options;
    Bytes first = bytesOf(relayGreeting);
    const auto hello = d.helloFrame(options);
    first.insert(first.end(), hello->begin(), hello->end());
    // One write makes it likely that the session reads the line and the frame together. What
    // follows the newline must then be kept for the handshake, or the hello would be lost.
    d.sendRaw(first);
    preamble = d.receiveLine();
    if (d.handshake(options, outcome, true)) d.readUntilClosed(outcome);
  });
  // Two handshake frames precede the first sealed message, so the third frame is the verdict.
  // Ending the session earlier could cut it off.
  ASSERT_TRUE(harness.pumpUntil([&] { return device.framesReceived() >= 3; }));
  const auto held = harness.session();
  auto& session = *held;
  EXPECT_TRUE(session.authenticated());
  EXPECT_EQ(session.accessLogRoute(), (AccessLogRoute{true, std::nullopt}));
  // readUntilClosed returns only when the connection closes, so the device would not finish
  // without this end.
  session.end(std::nullopt, std::nullopt, SessionEndCause::hostQuit);
  ASSERT_TRUE(harness.pumpUntil([&] { return device.finished(); }));
  device.join();
  EXPECT_EQ(preamble.value_or(""), "{\"role\":\"accept\",\"token\":\"a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5\"}");
  EXPECT_TRUE(outcome.proofVerified);
  EXPECT_EQ(outcome.verdict.value_or(""), "accepted");
}

TEST(RelayLine, UnreachableRelayEndsAsLostConnection) {
  // A bound port that does not listen refuses the connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays zero from the initializer, which lets the system choose a free one; getsockname
  // then reads it back.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  SessionHarness harness;
  harness.acceptRelayed(ntohs(address.sin_port));
  // The socket stays open until the end has arrived, so that no other process can take the port
  // and listen on it meanwhile.
  ASSERT_TRUE(harness.pumpUntil([&] { return !harness.eventsOf<HostSession::Ended>().empty(); }));
  ::close(fd);
  const auto end = harness.eventsOf<HostSession::Ended>()[0];
  // rfind from position 0 tests for a prefix. The rest of the message is left open.
  EXPECT_EQ(end.message.value_or("").rfind("Connection failed: ", 0), 0u);
  EXPECT_EQ(end.cause, SessionEndCause::connectionLost);
}

// ---- the device's name

struct NameCase {
  const char* name;
  std::string hello;
  std::string shown;
};

void PrintTo(const NameCase& value, std::ostream* out) { *out << value.name; }


// Controls and invisible characters are dropped, not replaced by spaces, and "iPhone" stands in
// when nothing is left.
const NameCase nameCases[] = {
    {"Empty", "", "iPhone"},
    {"OnlySpaces", "   ", "iPhone"},
    {"OnlyControls", "\x01\x02\t\n\x7f", "iPhone"},
    {"ControlsInside", "Ann\tPho\nne\r", "AnnPhone"},
    {"UnicodeSpaceTrimmed", "\u3000\u00a0Bob\u2003 ", "Bob"},
    {"RightToLeftOverrideRemoved", "Evil\u202Eenohp", "Evilenohp"},
    {"ZeroWidthSpaceRemoved", "Pay\u200Bpal", "Paypal"},
    {"FiftyCharactersKeepForty", std::string(50, 'x'), std::string(40, 'x')},
    {"CutByUserPerceivedCharacters", [] {
       std::string s;
       // Each "e" with its combining accent is two code points and three bytes but one character
       // to the user. 45 of them must be cut to 40, which is 80 code points or 120 bytes; a cut by
       // code points would keep only 20.
       for (int i = 0; i < 45; ++i) s += "e\u0301";
       return s;
     }(),
     [] {
       std::string s;
       for (int i = 0; i < 40; ++i) s += "e\u0301";
       return s;
     }()},
};

class DeviceName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceName, IsCleanedTrimmedAndCut) {
  EXPECT_EQ(HostSession::displayName(GetParam().hello), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceName, ::testing::ValuesIn(nameCases),
                         [](const ::testing::TestParamInfo<NameCase>& c) { return std::string(c.param.name); });

// Under the hardened suite an empty name takes the stored one as it is (neither cleaned nor cut).
TEST(DeviceName, HardenedEmptyNameTakesTheStoredName) {
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored);
    SessionHarness harness;
    TestDevice device(*DeviceIdentity::fresh());
    // 49 characters with a tab inside: displayName would drop the tab and cut the rest to 40, so
    // either step would show in the comparison.
    const std::string storedName = "Stored\tName of a device that is longer than forty";
    if (stored) {
      ASSERT_TRUE(harness.peers().add(device.identity().publicKey(), storedName));
      // Without this setting the stored device would be let in directly, and there would be no
      // NeedsConfirmation event to read the name from.
      ASSERT_TRUE(SecuritySettings(harness.stores().defaults).setConfirmConnections(true));
    }
    ASSERT_TRUE(device.connect(harness.port()));
    ASSERT_TRUE(harness.acceptDirect());
    const auto session = harness.session();  // read also after the end
    TestDevice::Outcome outcome;
    device.run([&](TestDevice& d) {
      TestDevice::Options options;
      options.name = "";
      options.hardened = true;
      d.handshake(options, outcome);
    });
    // The device can finish before the host has handled its last message, so the session's own
    // state is awaited too.
    ASSERT_TRUE(harness.pumpUntil([&] { return device.finished() && session->handshakeDone(); }));
    // Delivers the prompt's event, which is posted to the main queue, before the events are read.
    harness.main().runReady();
    EXPECT_EQ(outcome.suite, CipherSuite::pq1);
    EXPECT_EQ(session->deviceName(), stored ? storedName : "iPhone");
    if (stored) {
      ASSERT_EQ(harness.eventsOf<HostSession::NeedsConfirmation>().size(), 1u);
      EXPECT_EQ(harness.eventsOf<HostSession::NeedsConfirmation>()[0].device.name, storedName);
    } else {
      ASSERT_EQ(harness.eventsOf<HostSession::NeedsPairing>().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace qs

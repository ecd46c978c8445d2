// Device and host run against each other in memory, every message through its JSON frame.

#include <gtest/gtest.h>

#include <string>

#include "kit/base/hex.h"
#include "kit/channel/handshake.h"
#include "tests/kit/channel/handshake_test_support.h"

namespace qs {
namespace {

using handshake_test::describe;

// Through the wire: encoded by the sender, decoded strictly by the receiver.
template <typename Message>
Message overTheWire(const Message& message) {
  // The frame is sent and parsed in the same call, so a field lost or altered by the JSON encoding
  // shows up here, next to the message that lost it, and not later as a mismatch of keys.
  const auto frame = message.encode();
  EXPECT_TRUE(frame.has_value());
  EXPECT_LE(frame->size(), Handshake::maxMessageBytes);
  const auto received = Handshake::decode<Message>(*frame);
  EXPECT_TRUE(received.has_value());
  EXPECT_EQ(*received, message);
  return *received;
}

// One negotiation and the suite it must end in. The hardened suite needs both switches: offer
// false with permission true gives classic, and so does offer true with permission false.
struct Setting {
  const char* name;
  bool deviceOffers;
  bool hostMayUseHardened;
  bool relayed;
  bool needsPairing;
  CipherSuite expected;
};

// Walks the handshake in its required order: client hello, host state, suite check, client reveal,
// host finish, host proof. Each step takes the result of an earlier one, and a failed step ends
// the test through ASSERT, since the next would have nothing to work on.
TEST(HandshakeRoundTrip, BothSidesAgreeOnKeysAndCode) {
  const auto device = DeviceIdentity::fresh();
  const auto host = DeviceIdentity::fresh();
  ASSERT_TRUE(device && host);
  std::string longName;
  // The two bytes are one UTF-8 character, so a cut at an odd byte count would split it.
  for (int i = 0; i < 80; ++i) longName += "\xC3\xA9";  // 160 bytes
  longName += longName;                                  // 320 bytes

  const Setting settings[] = {
      {"standard", false, true, false, false, CipherSuite::classic},
      {"standard, pairing, relayed", false, true, true, true, CipherSuite::classic},
      {"hardened", true, true, false, false, CipherSuite::pq1},
      {"hardened, pairing", true, true, false, true, CipherSuite::pq1},
      {"hardened, relayed", true, true, true, false, CipherSuite::pq1},
      {"hardened offer, host keeps to the standard suite", true, false, false, true, CipherSuite::classic},
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    auto client = Handshake::clientHello(*device, longName, s.deviceOffers, s.needsPairing);
    ASSERT_TRUE(client.ok()) << describe(client);

    // From here the host works on the decoded hello while the device keeps its own copy in the
    // client state. The keys agree at the end only if both copies lead to the same transcript.
    const ClientHello hello = overTheWire(client->hello);
    auto state = Handshake::hostState(hello, *host, longName, 47999, s.hostMayUseHardened, s.relayed);
    ASSERT_TRUE(state.ok()) << describe(state);
    EXPECT_EQ(state->suite, s.expected);

    const HostHello hostHello = overTheWire(state->hello);
    // The device looks at the host's choice before it reveals anything.
    const auto negotiated = Handshake::checkNegotiatedSuite(hostHello, client.value());
    ASSERT_TRUE(negotiated.ok()) << describe(negotiated);
    EXPECT_EQ(negotiated.value(), s.expected);
    // Takes the same pairing flag as clientHello did; the hardened hello already carries that flag
    // to the host.
    auto revealed = Handshake::clientReveal(client.value(), hostHello, *device, s.needsPairing);
    ASSERT_TRUE(revealed.ok()) << describe(revealed);

    const ClientReveal reveal = overTheWire(revealed->reveal);
    auto finished = Handshake::hostFinish(hello, state.value(), reveal, *host);
    ASSERT_TRUE(finished.ok()) << describe(finished);

    // Of what hostFinish returns, only the signature travels. The device checks it against the
    // transcript it built itself.
    const HostProof proof = overTheWire(HostProof{finished->signature});
    EXPECT_TRUE(Handshake::verifyHost(proof.signature, hostHello, revealed->transcript).ok());

    const SessionKeys& hostKeys = finished->keys;
    const SessionKeys& deviceKeys = revealed->keys;
    // Keys are named by direction, not by side, so both ends compare the same field. Hex makes a
    // mismatch readable.
    EXPECT_EQ(hexDigits(hostKeys.clientToHost), hexDigits(deviceKeys.clientToHost));
    EXPECT_EQ(hexDigits(hostKeys.hostToClient), hexDigits(deviceKeys.hostToClient));
    EXPECT_EQ(hexDigits(hostKeys.datagramClientToHost), hexDigits(deviceKeys.datagramClientToHost));
    EXPECT_EQ(hexDigits(hostKeys.datagramHostToClient), hexDigits(deviceKeys.datagramHostToClient));
    EXPECT_EQ(hostKeys.pairingCode, deviceKeys.pairingCode);
    EXPECT_EQ(hostKeys.rekeySalt, deviceKeys.rekeySalt);
    EXPECT_EQ(hostKeys.suite, s.expected);
    EXPECT_EQ(deviceKeys.suite, s.expected);

    // Four different keys of 32 bytes each, and a code of six digits.
    const std::string keys[] = {hexDigits(hostKeys.clientToHost), hexDigits(hostKeys.hostToClient),
                                hexDigits(hostKeys.datagramClientToHost), hexDigits(hostKeys.datagramHostToClient)};
    // Starting j at i + 1 compares the six distinct pairs and no key with itself. The 32 bytes
    // make 64 hex digits.
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(keys[i].size(), 64u);
      for (std::size_t j = i + 1; j < 4; ++j) EXPECT_NE(keys[i], keys[j]);
    }
    ASSERT_EQ(hostKeys.pairingCode.size(), 6u);
    EXPECT_EQ(hostKeys.pairingCode.find_first_not_of("0123456789"), std::string::npos);

    // The classic transcript has 225 bytes although both names given have 320, and the host's name
    // arrives uncut.
    if (s.expected == CipherSuite::classic) {
      EXPECT_EQ(revealed->transcript.size(), 225u);
      EXPECT_TRUE(hostKeys.rekeySalt.empty());
      EXPECT_EQ(hostHello.hostName, longName);
    } else {
      EXPECT_EQ(hostKeys.rekeySalt.size(), 64u);
      // With the hardened suite a relayed host leaves its name out; otherwise it sends the
      // shortened one.
      EXPECT_EQ(hostHello.hostName, s.relayed ? std::string() : Handshake::truncatedName(longName));
      EXPECT_EQ(hello.deviceName, Handshake::truncatedName(longName));
      // 254 bytes are 127 whole two-byte characters of the 320-byte name.
      EXPECT_EQ(hello.deviceName.size(), 254u);
    }
  }
}

// The identities stay the same in both runs, so a difference between the keys must come from what
// is drawn anew for a connection. A fixed ephemeral key and nonce would make the second run repeat
// the first key.
TEST(HandshakeRoundTrip, EachConnectionGetsFreshKeys) {
  const auto device = DeviceIdentity::fresh();
  const auto host = DeviceIdentity::fresh();
  std::string firstKey;
  for (int run = 0; run < 2; ++run) {
    auto client = Handshake::clientHello(*device, "Phone", true, false);
    ASSERT_TRUE(client.ok());
    auto state = Handshake::hostState(client->hello, *host, "Host", 1, true, false);
    ASSERT_TRUE(state.ok());
    auto revealed = Handshake::clientReveal(client.value(), state->hello, *device, false);
    ASSERT_TRUE(revealed.ok());
    if (run == 0) {
      firstKey = hexDigits(revealed->keys.clientToHost);
    } else {
      EXPECT_NE(hexDigits(revealed->keys.clientToHost), firstKey);
    }
  }
}

}  // namespace
}  // namespace qs

/*
 * Exercises the stream cipher in pairs: what one side's sealer produces goes to the other side's
 * opener, and the counters and epochs of both ends are compared afterwards. Neither side sends its
 * counter, so messages have to be opened in the order they were sealed. Where a test must know
 * which key, nonce or flag byte a message really used, it goes past the cipher with raw sealing
 * and opening under an explicit key and counter. Time comes from a virtual clock and seal failures
 * from a scoped switch, so rotations and errors happen exactly where a test puts them.
 */
#include "kit/channel/stream_cipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/channel/session_ciphers.h"
#include "tests/kit/channel/cipher_test_support.h"

namespace qs {
namespace {

using testing::filled;
using testing::rawOpen;
using testing::rawSeal;
using testing::testKeys;
using testing::text;
using testing::VirtualClock;

const CipherSuite standard = CipherSuite::classic;
const CipherSuite hardened = CipherSuite::pq1;

// Both sides of one session on a virtual clock.
struct Session {
  explicit Session(CipherSuite suite, double interval = RekeyPolicy::defaultInterval,
                   std::uint64_t maxMessages = RekeyPolicy::defaultMaxMessages)
      : keys(testKeys(suite)),
        host(*ciphers(keys, SessionKeys::Side::host, clock.policy(interval, maxMessages))),
        device(*ciphers(keys, SessionKeys::Side::device, clock.policy(interval, maxMessages))) {}

  // Declared first because members are initialised in declaration order: the initialisers of both
  // cipher sets call policy() on this clock and read the keys, so both must exist by then.
  VirtualClock clock;
  SessionKeys keys;
  SessionCiphers host;
  SessionCiphers device;
};

// Reads the flag byte of a hardened message by opening it with the given key and counter and
// taking the first byte of the body. It gives nullopt when the message does not open under that
// pair, so comparing the result with an expected flag also proves which key and nonce sealed the
// message.
std::optional<std::uint8_t> flagOf(ByteView key, std::uint64_t counter, const Bytes& message) {
  const auto body = rawOpen(hardened, key, counter, message);
  if (!body || body->empty()) return std::nullopt;
  return body->front();
}

// A copy would seal its next message under the same key and nonce as its original.
static_assert(!std::is_copy_constructible_v<StreamCipher>);
static_assert(!std::is_copy_assignable_v<StreamCipher>);
// A move that cannot throw matters to callers that take a cipher out, seal, and store the
// successor back: a throw halfway would leave them with the emptied one.
static_assert(std::is_nothrow_move_constructible_v<StreamCipher>);
static_assert(std::is_nothrow_move_assignable_v<StreamCipher>);

// A move carries key and counter along, so the stream continues at the next nonce, and the emptied
// source reports ordinary errors instead of sealing. The two messages use nonces 0 and 1, which is
// why the moved cipher must stand at 2.
TEST(StreamCipher, AMovedCipherGoesOnAndWhatIsLeftSealsNothing) {
  for (const CipherSuite suite : {standard, hardened}) {
    SCOPED_TRACE(suite.rawValue());
    Session session(suite);
    const Bytes first = session.host.sealer.seal(text("first")).value();
    StreamCipher moved = std::move(session.host.sealer);
    const Bytes second = moved.seal(text("second")).value();

    // What is left behind can neither reuse nonce 1 nor open anything.
    EXPECT_EQ(session.host.sealer.seal(text("again")).error(), CipherError(CipherFailure::sealing));
    EXPECT_EQ(session.host.sealer.open(first).error(), CipherError(CipherFailure::authentication));
    EXPECT_EQ(moved.counter(), 2u);
    EXPECT_EQ(session.device.opener.open(first).value(), text("first"));
    EXPECT_EQ(session.device.opener.open(second).value(), text("second"));

    // Moving into a cipher in use replaces it whole.
    session.device.sealer = std::move(moved);
    // The device's sealer now holds the host's key and counter, so the device's own opener, which
    // has opened two messages and expects nonce 2, can open what it seals.
    EXPECT_EQ(session.device.sealer.counter(), 2u);
    EXPECT_EQ(session.device.opener.open(session.device.sealer.seal(text("third")).value()).value(), text("third"));
  }
}

// A cipher built from a bare key runs the classic suite: a message grows by the tag alone, and the
// epoch stays 0 while the counter rises by one per message.
TEST(StreamCipher, StandardCipherOverAKey) {
  const Bytes key = filled(32, 9);
  StreamCipher sealer(key);
  StreamCipher opener(key);
  EXPECT_EQ(sealer.suite(), CipherSuite::classic);
  for (int i = 0; i < 3; ++i) {
    const Bytes plaintext = text("message " + std::to_string(i));
    const auto sealed = sealer.seal(plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed.value().size(), plaintext.size() + StreamCipher::tagSize);
    const auto opened = opener.open(sealed.value());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened.value(), plaintext);
  }
  EXPECT_EQ(sealer.epoch(), 0);
  EXPECT_EQ(sealer.counter(), 3u);

  // A key of the wrong size cannot seal or open anything.
  StreamCipher broken(filled(31, 9));
  // Construction accepts the 31-byte key without complaint; the error appears at first use. The 20
  // bytes given to open() are longer than a tag, so the answer is an authentication failure and
  // not a malformed message.
  EXPECT_EQ(broken.seal(text("x")).error(), CipherError(CipherFailure::sealing));
  EXPECT_EQ(broken.open(Bytes(20, 0)).error(), CipherError(CipherFailure::authentication));
}

// The shortest acceptable message is the 16-byte tag under the standard suite and 17 bytes, tag
// plus flag, under the hardened one. Anything shorter is malformed and leaves the counter alone
// even under the standard suite, unlike a message of proper length whose tag is wrong.
TEST(StreamCipher, ShortAndEmptyMessages) {
  struct Case {
    const char* name;
    CipherSuite suite;
    bool genuineEmpty;  // else 15 bytes of noise
    std::optional<HandshakeError> error;
    std::uint64_t counterAfter;
  };
  const Case cases[] = {
      {"standard, 15 bytes", standard, false, HandshakeError::malformed, 0},
      {"hardened, 15 bytes", hardened, false, HandshakeError::malformed, 0},
      {"standard, 16 bytes with a right tag", standard, true, std::nullopt, 1},
      // Under the hardened suite 16 bytes hold no flag byte, however good the tag.
      {"hardened, 16 bytes with a right tag", hardened, true, HandshakeError::malformed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(c.suite);
    // Sealed with the host's key at nonce 0, which is what a fresh device opener expects, so a
    // refusal can come only from the length.
    const Bytes message = c.genuineEmpty ? rawSeal(c.suite, session.keys.hostToClient, 0, {}) : Bytes(15, 0xab);
    const auto opened = session.device.opener.open(message);
    if (c.error) {
      EXPECT_EQ(opened.handshakeError(), c.error);
    } else {
      ASSERT_TRUE(opened);
      EXPECT_TRUE(opened.value().empty());
    }
    EXPECT_EQ(session.device.opener.counter(), c.counterAfter);
  }
}

// Under the standard suite a failed open uses up its nonce; under the hardened suite the opener
// stays where it was and still accepts the genuine message.
TEST(StreamCipher, AFailedOpenMovesTheCounterOnlyUnderTheStandardSuite) {
  for (const CipherSuite suite : {standard, hardened}) {
    SCOPED_TRACE(suite.rawValue());
    Session session(suite);
    const Bytes first = session.host.sealer.seal(text("first")).value();
    const Bytes second = session.host.sealer.seal(text("second")).value();
    Bytes damaged = first;
    // Flipping one bit keeps the length, so the message passes the length check and fails on its
    // tag.
    damaged[2] ^= 0x01;

    const auto refused = session.device.opener.open(damaged);
    EXPECT_EQ(refused.error(), CipherError(CipherFailure::authentication));
    StreamCipher& opener = session.device.opener;
    if (suite.isHardened()) {
      // The opener still waits for nonce 0, so the undamaged first message opens after the refused
      // one, and the second follows at nonce 1.
      EXPECT_EQ(opener.counter(), 0u);
      EXPECT_EQ(opener.open(first).value(), text("first"));
      EXPECT_EQ(opener.open(second).value(), text("second"));
    } else {
      EXPECT_EQ(opener.counter(), 1u);
      // The sender counted the damaged message too, so the stream goes on in step.
      EXPECT_EQ(opener.open(second).value(), text("second"));
    }
  }
}

// Makes the second of four seals fail and then finds out which nonces the three delivered messages
// used. If the failure had burned its nonce, the result would be 0, 2, 3 and the peer would lose
// step at the second delivered message.
TEST(StreamCipher, AFailedSealNeverLeadsToANonceUsedTwice) {
  // The two ways to seal: seal() advances the cipher itself, while sealed() consumes it and
  // returns the message result together with the cipher to use next.
  enum class Commit { inPlace, takeThenStoreBack };
  struct Case {
    const char* name;
    CipherSuite suite;
    Commit commit;
    std::vector<std::uint64_t> expectedNonces;
  };
  // A failed seal changes nothing and never returns bytes, so its nonce was never released and the
  // next message takes it: the peer stays in step under both suites.
  const Case cases[] = {
      {"standard, sealing in place", standard, Commit::inPlace, {0, 1, 2}},
      {"standard, sealed() and store back", standard, Commit::takeThenStoreBack, {0, 1, 2}},
      {"hardened, sealing in place", hardened, Commit::inPlace, {0, 1, 2}},
      {"hardened, sealed() and store back", hardened, Commit::takeThenStoreBack, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(c.suite);
    StreamCipher& cipher = session.host.sealer;
    auto seal = [&](const Bytes& plaintext) {
      if (c.commit == Commit::inPlace) return cipher.seal(plaintext);
      auto step = std::move(cipher).sealed(plaintext);
      // Stored back before anyone looks at the message result, because sealed() has consumed the
      // cipher. After a failure the successor must therefore still hold the old key and counter.
      cipher = std::move(step.next);
      return std::move(step.message);
    };

    std::vector<Bytes> sent;
    sent.push_back(seal(text("a")).value());
    {
      // Seals fail while this object lives, so the block's end restores normal sealing for the
      // messages after it.
      const SessionCiphers::SealFailureForTesting failing;
      const auto failed = seal(text("b"));
      EXPECT_EQ(failed.error(), CipherError(CipherFailure::sealing));
    }
    sent.push_back(seal(text("c")).value());
    sent.push_back(seal(text("d")).value());

    std::vector<std::uint64_t> nonces;
    for (const Bytes& message : sent) {
      std::optional<std::uint64_t> found;
      // Trying eight counters covers more than the three nonces expected, so a skipped nonce shows
      // up as a wrong number and a message that opens twice is caught.
      for (std::uint64_t counter = 0; counter < 8; ++counter) {
        if (rawOpen(c.suite, session.keys.hostToClient, counter, message)) {
          EXPECT_FALSE(found) << "opens under two nonces";
          found = counter;
        }
      }
      ASSERT_TRUE(found);
      nonces.push_back(*found);
    }
    EXPECT_EQ(nonces, c.expectedNonces);
    const char* plaintexts[] = {"a", "c", "d"};
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(session.device.opener.open(sent[i]).value(), text(plaintexts[i]));
    }
  }
}

// With four messages per key, the three sealed first use nonces 0 to 2 and the fourth is the one
// that rotates. When that seal fails, neither the stream sealer nor the datagram sealer may have
// moved on; the retry then rotates both together.
TEST(StreamCipher, AFailedSealAtARotationChangesNothing) {
  Session session(hardened, RekeyPolicy::defaultInterval, 4);
  StreamCipher& sealer = session.host.sealer;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session.device.opener.open(sealer.seal(text("x")).value()));
  {
    const SessionCiphers::SealFailureForTesting failing;
    EXPECT_EQ(sealer.seal(text("rotating")).error(), CipherError(CipherFailure::sealing));
  }
  EXPECT_EQ(sealer.epoch(), 0);
  EXPECT_EQ(sealer.counter(), 3u);
  EXPECT_EQ(session.host.datagramSealer->epoch(), 0);

  const auto rotating = sealer.seal(text("rotating"));
  ASSERT_TRUE(rotating);
  EXPECT_EQ(sealer.epoch(), 1);
  EXPECT_EQ(session.host.datagramSealer->epoch(), 1);
  EXPECT_EQ(session.device.opener.open(rotating.value()).value(), text("rotating"));
  EXPECT_EQ(session.device.opener.epoch(), 1);
}

// With four messages per key, nonces 0 to 2 carry flag 0, and nonce 3 carries flag 1 while still
// sealed under the old key. Opening it takes the peer to epoch 1, and the fifth message uses the
// next key from nonce 0.
TEST(StreamCipher, TheLastMessageOfAKeyAnnouncesTheNext) {
  Session session(hardened, RekeyPolicy::defaultInterval, 4);
  const SecretBytes& firstKey = session.keys.hostToClient;
  const SecretBytes nextKey = *SessionCiphers::rekeyKey(firstKey, session.keys.rekeySalt);

  struct Expected {
    ByteView key;
    std::uint64_t nonce;
    std::uint8_t flag;
    std::uint16_t peerEpochAfter;
  };
  const Expected expected[] = {
      {firstKey, 0, 0, 0}, {firstKey, 1, 0, 0}, {firstKey, 2, 0, 0}, {firstKey, 3, 1, 1}, {nextKey, 0, 0, 1},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const Bytes plaintext = text("message " + std::to_string(i));
    const Bytes sealed = session.host.sealer.seal(plaintext).value();
    // The hardened suite puts one flag byte inside the encrypted body: "message 0" is 9 bytes and
    // becomes 9 + 1 + 16 = 26.
    EXPECT_EQ(sealed.size(), plaintext.size() + 1 + StreamCipher::tagSize);
    EXPECT_EQ(flagOf(expected[i].key, expected[i].nonce, sealed), expected[i].flag);
    EXPECT_EQ(session.device.opener.open(sealed).value(), plaintext);
    EXPECT_EQ(session.device.opener.epoch(), expected[i].peerEpochAfter);
  }
  EXPECT_EQ(session.host.sealer.epoch(), 1);
  EXPECT_EQ(session.host.sealer.counter(), 1u);
}

// The interval of 0.01 s is 10'000 µs and the limit is inclusive: 9'999 does not rotate, 10'000
// does. After 250'000 µs, 25 intervals, a message still rotates just once.
TEST(StreamCipher, RotatesOnceTheIntervalHasPassed) {
  struct Case {
    std::uint64_t elapsedMicros;
    std::uint16_t epochAfter;
  };
  const Case cases[] = {{0, 0}, {9'999, 0}, {10'000, 1}, {250'000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsedMicros);
    Session session(hardened, 0.01);
    session.clock.advance(c.elapsedMicros);
    const Bytes sealed = session.host.sealer.seal(text("tick")).value();
    // The expected epoch doubles as the expected flag, since this first message either announces
    // one rotation or none. It is read with the original key because the announcing message is
    // still sealed under the old one.
    EXPECT_EQ(flagOf(session.keys.hostToClient, 0, sealed), c.epochAfter);
    ASSERT_TRUE(session.device.opener.open(sealed));
    EXPECT_EQ(session.host.sealer.epoch(), c.epochAfter);
    EXPECT_EQ(session.device.opener.epoch(), c.epochAfter);
  }
}

TEST(StreamCipher, DatagramsNearTheirLimitTriggerARotation) {
  // maxMessages 8: the datagram sealer may seal 8 per epoch; from 8 − 8 / 4 = 6 on, the next control
  // message rotates, whatever the stream counter and the time.
  struct Case {
    int datagrams;
    std::uint16_t epochAfter;
  };
  for (const Case c : {Case{0, 0}, Case{5, 0}, Case{6, 1}, Case{8, 1}}) {
    SCOPED_TRACE(c.datagrams);
    Session session(hardened, RekeyPolicy::defaultInterval, 8);
    for (int i = 0; i < c.datagrams; ++i) ASSERT_TRUE(session.host.datagramSealer->seal(text("d")));
    // The datagrams themselves are not delivered, so it is the flag in this control message that
    // takes the device to the new epoch.
    ASSERT_TRUE(session.device.opener.open(session.host.sealer.seal(text("control")).value()));
    EXPECT_EQ(session.host.sealer.epoch(), c.epochAfter);
    EXPECT_EQ(session.host.datagramSealer->epoch(), c.epochAfter);
    EXPECT_EQ(session.device.opener.epoch(), c.epochAfter);
    // A rotation restarts the datagram counter at 0; without one it still equals the number of
    // datagrams sealed.
    EXPECT_EQ(session.host.datagramSealer->counter(), c.epochAfter == 1 ? 0u : static_cast<std::uint64_t>(c.datagrams));
  }
}

// The bodies are sealed raw with the right key and nonce, so their tags are good and the flag
// value alone decides. A bad flag is refused without moving the counter. Flag 1 also ends with
// counter 0, but because the new epoch restarted it, so the epoch tells the two apart.
TEST(StreamCipher, TheHardenedFlagMustBeZeroOrOne) {
  struct Case {
    const char* name;
    Bytes body;
    std::optional<Bytes> plaintext;
    std::uint64_t counterAfter;
    std::uint16_t epochAfter;
  };
  const Case cases[] = {
      {"flag 2", {2, 'x'}, std::nullopt, 0, 0},
      {"flag 255 alone", {0xff}, std::nullopt, 0, 0},
      {"flag 0", {0, 'x', 'y'}, text("xy"), 1, 0},
      {"flag 1 alone", {1}, Bytes{}, 0, 1},
      {"flag 1", {1, 'z'}, text("z"), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(hardened);
    const Bytes message = rawSeal(hardened, session.keys.hostToClient, 0, c.body);
    const auto opened = session.device.opener.open(message);
    if (c.plaintext) {
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened.value(), *c.plaintext);
    } else {
      EXPECT_EQ(opened.handshakeError(), HandshakeError::malformed);
    }
    EXPECT_EQ(session.device.opener.counter(), c.counterAfter);
    EXPECT_EQ(session.device.opener.epoch(), c.epochAfter);
    // The flag on the stream moves the datagram opener too, though no datagram has arrived.
    EXPECT_EQ(session.device.datagramOpener->epoch(), c.epochAfter);
  }
}

// Rotates once per message up to the last epoch, then checks each way past it: sealing when a
// rotation is due, receiving an announced rotation, and receiving a datagram from epoch 0.
TEST(StreamCipher, KeysRunOutAfterEpoch65535) {
  Session session(hardened, 0.01);
  for (int i = 0; i < StreamCipher::lastEpoch; ++i) {
    session.clock.advance(10'000);
    const auto sealed = session.host.sealer.seal(text("r"));
    ASSERT_TRUE(sealed) << i;
    ASSERT_TRUE(session.device.opener.open(sealed.value())) << i;
  }
  EXPECT_EQ(session.host.sealer.epoch(), 65535);
  EXPECT_EQ(session.host.datagramSealer->epoch(), 65535);
  EXPECT_EQ(session.device.opener.epoch(), 65535);
  EXPECT_EQ(session.device.datagramOpener->epoch(), 65535);

  // No rotation due: the last key still seals.
  ASSERT_TRUE(session.device.opener.open(session.host.sealer.seal(text("still")).value()));
  session.clock.advance(10'000);
  // The time limit is reached but no epoch is left, so the seal is refused instead of going on
  // with the old key. The counter stays at 1, the count from the one message sealed in this epoch.
  EXPECT_EQ(session.host.sealer.seal(text("rotate")).handshakeError(), HandshakeError::keysExhausted);
  EXPECT_EQ(session.host.sealer.epoch(), 65535);
  EXPECT_EQ(session.host.sealer.counter(), 1u);

  // A peer that announces a rotation anyway: the message authenticates and counts, and is refused.
  SecretBytes lastKey = session.keys.hostToClient;
  // Each key derives from the one before it, so the last key is reached by repeating the
  // derivation 65535 times from the first.
  for (int i = 0; i < StreamCipher::lastEpoch; ++i) lastKey = *SessionCiphers::rekeyKey(lastKey, session.keys.rekeySalt);
  // Nonce 1, because the message before the failed rotation used nonce 0 of this key.
  const Bytes announcing = rawSeal(hardened, lastKey, 1, Bytes{1, 'z'});
  EXPECT_EQ(session.device.opener.open(announcing).handshakeError(), HandshakeError::keysExhausted);
  // Unlike a bad flag, this refusal advances the counter, from 1 to 2.
  EXPECT_EQ(session.device.opener.counter(), 2u);
  EXPECT_EQ(session.device.opener.epoch(), 65535);

  // The datagram opener cannot move past the last epoch either: epoch 0 is not "the next one".
  DatagramSealer restarted(session.keys.datagramHostToClient, session.keys.rekeySalt, session.clock.policy());
  const int derivations = session.device.datagramOpener->keyDerivations();
  EXPECT_FALSE(session.device.datagramOpener->open(*restarted.seal(text("wrapped"))));
  EXPECT_EQ(session.device.datagramOpener->epoch(), 65535);
  // The unchanged count shows that the datagram was refused without deriving a key for it.
  EXPECT_EQ(session.device.datagramOpener->keyDerivations(), derivations);
}

}  // namespace
}  // namespace qs

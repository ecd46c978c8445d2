/*
 * Exercises the receiving side of sealed datagrams: replay refusal, authentication, and in the
 * hardened suite the move from one key epoch to the next. Datagrams come either from
 * DatagramSealer or from a hand-built sealer that allows arbitrary sequences and wrong keys. An
 * opener takes the previous epoch within a grace time, the current one and the next, and a genuine
 * datagram of the next epoch moves it on. Time comes from a virtual clock, so grace limits are
 * tested to the microsecond. Order matters throughout, because each accepted datagram changes the
 * opener's window.
 */
#include "kit/channel/datagram_opener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/channel/datagram_sealer.h"
#include "kit/channel/session_ciphers.h"
#include "tests/kit/channel/cipher_test_support.h"

namespace qs {
namespace {

using testing::filled;
using testing::rawSeal;
using testing::text;
using testing::VirtualClock;

// Sealers and openers must be built from this same key and salt to understand each other; filled
// with another first byte gives a wrong key of the right length.
const Bytes key = filled(32, 3);
const Bytes salt = filled(64, 5);
const CipherSuite standard = CipherSuite::classic;
const CipherSuite hardened = CipherSuite::pq1;

// A datagram sealed by hand: the sequence, then the bare AEAD under its nonce.
Bytes datagramAt(CipherSuite suite, ByteView epochKey, std::uint64_t sequence, ByteView plaintext) {
  // The first 8 bytes carry the sequence big-endian, so 0x0102 puts 1 in byte 6 and 2 in byte 7.
  // The same number makes the nonce, which is what ties the header to the sealed bytes, as rawSeal
  // takes no associated data.
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(7 - i)] = static_cast<std::uint8_t>(sequence >> (8 * i));
  const Bytes sealed = rawSeal(suite, epochKey, sequence, plaintext);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// The epoch fills the top 16 bits and the counter the low 48, so epoch 1 with counter 9 is
// 0x0001000000000009. The counter must stay below 2^48, or its high bits would run into the epoch.
std::uint64_t hardenedSequence(std::uint16_t epoch, std::uint64_t counter) {
  return (std::uint64_t{epoch} << 48) | counter;
}

// One opener per direction, shared by reference: a copy would keep a replay window of its own.
static_assert(!std::is_copy_constructible_v<DatagramOpener>);
static_assert(!std::is_copy_assignable_v<DatagramOpener>);

TEST(DatagramOpenerEpoch, ReplayWindow) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, bool>> steps;  // number, accepted
  };
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // The window covers the highest accepted number and the 63 below it. With 100 on top, 37 is 63
  // behind and passes, while 36 is 64 behind and fails. Going from 11 to 75 moves the window by
  // 64, so 11 falls out and 12 becomes the oldest number still allowed. Near the top of the 64-bit
  // range the distances must still come out right, without wrapping.
  const Case cases[] = {
      {"63 behind is the oldest kept",
       {{100, true}, {37, true}, {36, false}, {100, false}, {99, true}, {99, false}, {37, false}}},
      {"a jump of 64 keeps only the new number",
       {{10, true}, {11, true}, {75, true}, {11, false}, {10, false}, {12, true}, {74, true}}},
      {"a jump of 63 keeps what was seen",
       {{10, true}, {73, true}, {10, false}, {11, true}, {73, false}}},
      {"in order", {{0, true}, {1, true}, {2, true}, {1, false}, {3, true}}},
      {"the first number may be anything", {{top, true}, {top - 1, true}, {top, false}, {top - 64, false}}},
      {"the first number is remembered", {{5, true}, {5, false}, {4, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramOpener::Epoch epoch;
    for (const auto& [number, accepted] : c.steps) EXPECT_EQ(epoch.accept(number), accepted) << number;
  }
}

TEST(DatagramOpener, ShortAndEmptyDatagrams) {
  for (const CipherSuite suite : {standard, hardened}) {
    SCOPED_TRACE(suite.rawValue());
    VirtualClock clock;
    // The constructor decides the suite: a key alone gives the standard one, while a key, salt and
    // policy give the hardened one with epochs.
    DatagramOpener opener = suite.isHardened() ? DatagramOpener(key, salt, clock.policy()) : DatagramOpener(key);
    const Bytes empty = datagramAt(suite, key, 0, {});
    // An empty plaintext still costs 8 bytes of sequence and 16 of tag, which makes 24 the
    // shortest datagram that can open. The cut versions go first, so the later success also shows
    // that they did not use up number 0.
    ASSERT_EQ(empty.size(), 24u);
    EXPECT_FALSE(opener.open(ByteView(empty).first(23)));
    EXPECT_FALSE(opener.open(ByteView(empty).first(7)));
    EXPECT_FALSE(opener.open(Bytes{}));
    const auto opened = opener.open(empty);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    EXPECT_FALSE(opener.open(empty)) << "the same datagram twice";
  }
}

TEST(DatagramOpener, OpensWhatTheSealerSeals) {
  for (const CipherSuite suite : {standard, hardened}) {
    SCOPED_TRACE(suite.rawValue());
    VirtualClock clock;
    DatagramSealer sealer = suite.isHardened() ? DatagramSealer(key, salt, clock.policy()) : DatagramSealer(key);
    DatagramOpener opener = suite.isHardened() ? DatagramOpener(key, salt, clock.policy()) : DatagramOpener(key);
    std::vector<Bytes> datagrams;
    for (int i = 0; i < 5; ++i) datagrams.push_back(*sealer.seal(filled(static_cast<std::size_t>(100 * i), 1)));
    // Arrival out of order is fine as long as the numbers stay within the window; the first
    // plaintext is empty, so that length is covered too.
    for (int i : {4, 0, 2, 1, 3}) {
      const auto opened = opener.open(datagrams[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(opened) << i;
      EXPECT_EQ(*opened, filled(static_cast<std::size_t>(100 * i), 1));
    }
    for (const Bytes& datagram : datagrams) EXPECT_FALSE(opener.open(datagram));

    Bytes out(1000, 0xee);
    const Bytes next = *sealer.seal(text("into"));
    // Refusing for lack of room must not mark the number as seen, because the same datagram has to
    // open on the next line.
    EXPECT_FALSE(opener.open(next, std::span(out).first(3))) << "too small a buffer";
    EXPECT_EQ(opener.open(next, out), std::optional<std::size_t>(4));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), text("into"));
    EXPECT_FALSE(opener.open(next, out));
    // The buffer still held the plaintext of the successful call, so zeros here mean that the
    // refusal itself wiped it.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(4, 0)) << "a refused datagram leaves no plaintext behind";
  }
}

TEST(DatagramOpener, TheStandardWindowRunsOnTheWholeSequence) {
  DatagramOpener opener(key);
  // Read as a hardened sequence this would be epoch 1, counter 5. The standard suite has no such
  // split, so sequence 5 is simply far below the window.
  const std::uint64_t far = (std::uint64_t{1} << 48) + 5;
  EXPECT_TRUE(opener.open(datagramAt(standard, key, far, text("a"))));
  EXPECT_TRUE(opener.open(datagramAt(standard, key, far - 1, text("b"))));
  EXPECT_FALSE(opener.open(datagramAt(standard, key, 5, text("c")))) << "2^48 behind, not another epoch";
  EXPECT_EQ(opener.epoch(), 0);
  EXPECT_EQ(opener.keyDerivations(), 0);
}

TEST(DatagramOpener, ForgedDatagramsChangeNothing) {
  for (const CipherSuite suite : {standard, hardened}) {
    SCOPED_TRACE(suite.rawValue());
    VirtualClock clock;
    DatagramSealer sealer = suite.isHardened() ? DatagramSealer(key, salt, clock.policy()) : DatagramSealer(key);
    DatagramOpener opener = suite.isHardened() ? DatagramOpener(key, salt, clock.policy()) : DatagramOpener(key);
    std::vector<Bytes> genuine;
    for (int i = 0; i < 10; ++i) genuine.push_back(*sealer.seal(text("genuine")));
    // Opening the last one first leaves the other nine behind the top of the window. If the forged
    // 109 below moved the window before its tag was checked, the oldest number allowed would
    // become 46 and those nine would be lost.
    ASSERT_TRUE(opener.open(genuine[9]));

    auto flipped = [&](std::size_t index, std::size_t at) {
      Bytes d = genuine[index];
      d[at] ^= 0x40;
      return d;
    };
    // A sealed "genuine" is 31 bytes: the sequence in 0 to 7, the ciphertext in 8 to 14 and the
    // tag in 15 to 30. The flipped positions hit each part once.
    const Bytes forgeries[] = {
        datagramAt(suite, filled(32, 77), 109, text("wrong key, far ahead")),
        datagramAt(suite, filled(32, 77), 5, text("wrong key, unseen number")),
        flipped(3, 7),             // the sequence
        flipped(3, 9),             // the ciphertext
        flipped(3, 30),            // the tag
        Bytes(genuine[4].begin(), genuine[4].end() - 1),
    };
    for (const Bytes& forged : forgeries) EXPECT_FALSE(opener.open(forged));
    // These must all open, including the ones whose altered copies were refused, since a failed
    // tag may not mark a number as seen.
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(opener.open(genuine[static_cast<std::size_t>(i)])) << i;
    EXPECT_EQ(opener.epoch(), 0);
  }
}

// An opener brought to epoch 2 by genuine datagrams, and a sealer that can seal for any epoch.
struct HardenedPair {
  // The clock has to be declared before the opener, because members are initialised in declaration
  // order and the opener's policy is made from it.
  VirtualClock clock;
  // Starts at epoch 0; a test moves it on by opening a datagram of the next epoch or by calling
  // catchUp.
  DatagramOpener opener{key, salt, clock.policy()};

  Bytes sealedIn(std::uint16_t epoch, std::string_view plaintext) {
    DatagramSealer& sealer = sealerOf(epoch);
    return *sealer.seal(text(plaintext));
  }

  // Keeps one sealer per epoch for the life of the pair. A new sealer on each call would start its
  // counter again, reuse nonces and produce numbers the opener has already seen.
  DatagramSealer& sealerOf(std::uint16_t epoch) {
    auto found = sealers.find(epoch);
    if (found == sealers.end()) {
      auto sealer = std::make_unique<DatagramSealer>(key, salt, clock.policy());
      sealer->advance(epoch);
      found = sealers.emplace(epoch, std::move(sealer)).first;
    }
    return *found->second;
  }

  std::map<std::uint16_t, std::unique_ptr<DatagramSealer>> sealers;
};

TEST(DatagramOpener, PreviousCurrentAndNextEpoch) {
  HardenedPair pair;
  DatagramOpener& opener = pair.opener;
  const Bytes lateFromEpoch1 = pair.sealedIn(1, "e1 late");
  ASSERT_TRUE(opener.open(pair.sealedIn(1, "e1")));
  // Sealed before the rotation, one for each grace check below: a datagram opens only once, so
  // reusing one would mix up a replay with an expired epoch.
  const Bytes late[] = {pair.sealedIn(2, "e2 a"), pair.sealedIn(2, "e2 b"), pair.sealedIn(2, "e2 c")};
  ASSERT_TRUE(opener.open(pair.sealedIn(2, "e2")));
  ASSERT_EQ(opener.epoch(), 2);

  EXPECT_EQ(opener.open(pair.sealedIn(3, "e3")), text("e3"));
  EXPECT_EQ(opener.epoch(), 3);
  pair.clock.advanceSeconds(1);
  EXPECT_EQ(opener.open(late[0]), text("e2 a")) << "1 s after the rotation";
  EXPECT_FALSE(opener.open(late[0])) << "the previous epoch keeps its window";
  // The grace runs from the opening of the epoch 3 datagram. One second and 999,999 microseconds
  // are still inside it, and the next microsecond reaches 2 s, which is already outside.
  pair.clock.advance(999'999);
  EXPECT_EQ(opener.open(late[1]), text("e2 b")) << "1.999999 s after";
  pair.clock.advance(1);
  EXPECT_FALSE(opener.open(late[2])) << "2 s after";

  // The opener is at 3, so only epoch 4 counts as next; a datagram from 5 is refused even though
  // its key is genuine, and the epoch stays put.
  EXPECT_FALSE(opener.open(pair.sealedIn(5, "two ahead")));
  EXPECT_FALSE(opener.open(lateFromEpoch1)) << "older than the previous epoch";
  EXPECT_EQ(opener.epoch(), 3);
  EXPECT_EQ(opener.open(pair.sealedIn(4, "e4")), text("e4"));
  EXPECT_EQ(opener.epoch(), 4);
  // The clock has stood still since the move to epoch 4, so the new grace for epoch 3 has only
  // begun.
  EXPECT_EQ(opener.open(pair.sealedIn(3, "e3 again")), text("e3 again")) << "epoch 3 is now the previous one";
}

TEST(DatagramOpener, GraceFollowsThePolicy) {
  struct Case {
    double grace;
    std::uint64_t after;
    bool opens;
  };
  // The end of the grace is exclusive, so a grace of 0 refuses the old epoch at the very moment of
  // the rotation.
  const Case cases[] = {{0, 0, false}, {0.5, 499'999, true}, {0.5, 500'000, false}, {30, 29'999'999, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grace);
    VirtualClock clock;
    DatagramSealer old(key, salt, clock.policy());
    DatagramSealer next(key, salt, clock.policy());
    next.advance(1);
    DatagramOpener opener(key, salt, clock.policy(RekeyPolicy::defaultInterval, RekeyPolicy::defaultMaxMessages, c.grace));
    const Bytes late = *old.seal(text("late"));
    // This is what rotates the opener from epoch 0 to 1 and starts the grace being measured.
    ASSERT_TRUE(opener.open(*next.seal(text("new"))));
    clock.advance(c.after);
    EXPECT_EQ(opener.open(late).has_value(), c.opens);
  }
}

TEST(DatagramOpener, ExpirePreviousDropsTheOldKeyOnTime) {
  HardenedPair pair;
  DatagramOpener& opener = pair.opener;
  const Bytes late[] = {pair.sealedIn(0, "a"), pair.sealedIn(0, "b")};
  ASSERT_TRUE(opener.open(pair.sealedIn(1, "rotate")));
  pair.clock.advanceSeconds(1.5);
  // Called at 1.5 s of the 2 s grace, this must leave the old key in place; the second call, at
  // exactly 2 s, is the one that may drop it.
  opener.expirePrevious();
  EXPECT_TRUE(opener.open(late[0])) << "still within the grace";
  pair.clock.advanceSeconds(0.5);
  opener.expirePrevious();
  EXPECT_FALSE(opener.open(late[1]));
}

TEST(DatagramOpener, ANextKeyIsDerivedOnceEvenForAForgery) {
  HardenedPair pair;
  DatagramOpener& opener = pair.opener;
  const Bytes genuine = pair.sealedIn(1, "genuine");
  Bytes forged = genuine;
  // The last byte belongs to the tag, so the opener needs the key of epoch 1 to find the forgery
  // out. It keeps that derived key without moving to the epoch, and both the second forgery and
  // the genuine datagram reuse it.
  forged.back() ^= 1;

  EXPECT_FALSE(opener.open(forged));
  EXPECT_EQ(opener.keyDerivations(), 1);
  EXPECT_EQ(opener.epoch(), 0);
  EXPECT_FALSE(opener.open(datagramAt(hardened, filled(32, 1), hardenedSequence(1, 9), text("x"))));
  EXPECT_EQ(opener.keyDerivations(), 1);

  EXPECT_EQ(opener.open(genuine), text("genuine"));
  EXPECT_EQ(opener.keyDerivations(), 1);
  EXPECT_EQ(opener.epoch(), 1);
}

TEST(DatagramOpener, CatchUpFollowsTheStreamOnlyWhenBehind) {
  enum class Before { nothing, genuineDatagram, forgedDatagram };
  struct Case {
    const char* name;
    Before before;  // what reached the opener before the stream's rotation from epoch 0
    int derivationsAfter;
  };
  const Case cases[] = {
      {"the control message first", Before::nothing, 1},
      {"a datagram of the new epoch first", Before::genuineDatagram, 1},
      {"a forgery left the next key behind", Before::forgedDatagram, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HardenedPair pair;
    DatagramOpener& opener = pair.opener;
    if (c.before == Before::genuineDatagram) {
      ASSERT_TRUE(opener.open(pair.sealedIn(1, "new epoch")));
    }
    if (c.before == Before::forgedDatagram) {
      Bytes forged = pair.sealedIn(1, "new epoch");
      // Byte 12 lies in the ciphertext, past the 8-byte sequence, so the datagram still claims
      // epoch 1 and makes the opener derive that key.
      forged[12] ^= 1;
      ASSERT_FALSE(opener.open(forged));
    }
    // The first argument is the epoch the stream has just left. An opener still at 0 moves to 1,
    // while one that a datagram already took to 1 stays there; advancing blindly would put it one
    // epoch ahead of the stream.
    opener.catchUp(0, pair.clock.now());
    EXPECT_EQ(opener.epoch(), 1);
    EXPECT_EQ(opener.keyDerivations(), c.derivationsAfter);
    EXPECT_TRUE(opener.open(pair.sealedIn(1, "after"))) << "the new key is the right one";
    EXPECT_TRUE(opener.open(pair.sealedIn(0, "late"))) << "the old epoch is still in its grace";
  }
}

TEST(DatagramOpener, TheStandardSuiteHasNoEpochs) {
  DatagramOpener opener(key);
  // Without epochs both calls have to do nothing, so the first key goes on working.
  opener.catchUp(0, 0);
  opener.expirePrevious();
  EXPECT_EQ(opener.epoch(), 0);
  EXPECT_EQ(opener.keyDerivations(), 0);
  EXPECT_TRUE(opener.open(datagramAt(standard, key, 0, text("still the first key"))));
}

// Two receive paths (the server's probe of a new flow and the session) opening the same datagrams,
// while the tick drops old keys and the stream side rotates: each genuine datagram opens once.
TEST(DatagramOpener, ParallelOpenersAcceptEachDatagramOnce) {
  HardenedPair pair;
  DatagramOpener& opener = pair.opener;
  std::vector<Bytes> datagrams;
  for (std::uint16_t epoch = 0; epoch < 3; ++epoch) {
    // Sealing is finished before the threads start, because sealedIn changes the pair's map and
    // sealers without a lock. The list holds 300 datagrams per epoch in order, so epoch 2 begins
    // at index 600.
    for (int i = 0; i < 300; ++i) datagrams.push_back(pair.sealedIn(epoch, "d"));
  }
  // Sized once up front, since atomics cannot be moved and the vector could not grow.
  std::vector<std::atomic<int>> opens(datagrams.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = 0; i < datagrams.size(); ++i) {
        if (opener.open(datagrams[i])) ++opens[i];
      }
    });
  }
  threads.emplace_back([&] {
    // The two calls take the opener from 0 to 1 and from 1 to 2 at most, and do nothing where the
    // datagrams got there first.
    for (std::uint16_t e = 0; e < 2; ++e) {
      opener.catchUp(e, pair.clock.now());
      opener.expirePrevious();
    }
  });
  // The joins come before any result is read, so the epoch and the counts below are final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(opener.epoch(), 2);
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    // Whoever reaches an epoch-2 datagram finds the opener at epoch 1 or 2, so each of those opens;
    // earlier ones may come too late.
    if (i >= 600) {
      // Each thread tries the list in order, so whichever one moves the window past a number has
      // already tried that number itself. A slower thread therefore meets a replay, not a lost
      // datagram.
      EXPECT_EQ(opens[i].load(), 1) << i;
    } else {
      EXPECT_LE(opens[i].load(), 1) << i;
    }
  }
}

}  // namespace
}  // namespace qs

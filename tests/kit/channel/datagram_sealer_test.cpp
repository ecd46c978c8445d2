/*
 * Exercises the sealing of numbered datagrams, where each sealed buffer starts with an 8-byte
 * sequence followed by the AEAD output. The tests read that sequence back and open the rest with
 * the bare AEAD, so layout, nonce and key are checked without the sealer's own help. In the
 * hardened suite the top 16 bits of the sequence hold the epoch and the low 48 a counter that
 * restarts when the epoch advances. Single seals and batches draw on the same counter, so the
 * expected numbers depend on the order of calls inside each test.
 */
#include "kit/channel/datagram_sealer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "kit/channel/session_ciphers.h"
#include "tests/kit/channel/cipher_test_support.h"

namespace qs {
namespace {

using testing::filled;
using testing::rawOpen;
using testing::text;
using testing::VirtualClock;

const Bytes key = filled(32, 3);
const Bytes salt = filled(64, 5);

// Reads the first 8 bytes as a big-endian number. Bytes 00 03 00 00 00 00 00 01 give 3 × 2^48 + 1,
// that is epoch 3, counter 1. A datagram shorter than 8 bytes makes at() throw, which fails the
// test instead of reading past the end.
std::uint64_t sequenceOf(const Bytes& datagram) {
  std::uint64_t sequence = 0;
  for (int i = 0; i < 8; ++i) sequence = (sequence << 8) | datagram.at(static_cast<std::size_t>(i));
  return sequence;
}

// The plaintext inside a sealed datagram, opened by the bare AEAD under the nonce its sequence gives.
std::optional<Bytes> rawPlaintext(CipherSuite suite, ByteView epochKey, const Bytes& datagram) {
  return rawOpen(suite, epochKey, sequenceOf(datagram), ByteView(datagram).subspan(8));
}

// Walks the rekey chain from the first key with the same salt at each step, so epoch 0 is the key
// itself and epoch 3 takes three derivations. There is no shortcut to a later epoch, as each key
// is made from the one before.
SecretBytes keyOfEpoch(int epoch) {
  SecretBytes k{ByteView(key)};
  for (int i = 0; i < epoch; ++i) k = *SessionCiphers::rekeyKey(k, salt);
  return k;
}

// One sealer per direction, shared by reference: a copy would hand out its original's sequences again.
static_assert(!std::is_copy_constructible_v<DatagramSealer>);
static_assert(!std::is_copy_assignable_v<DatagramSealer>);

TEST(DatagramSealer, StandardLayout) {
  DatagramSealer sealer(key);
  EXPECT_EQ(sealer.suite(), CipherSuite::classic);
  const Bytes plaintexts[] = {Bytes{}, text("\x13"), filled(1100, 0x10)};
  std::uint64_t expectedSequence = 0;
  for (const Bytes& plaintext : plaintexts) {
    SCOPED_TRACE(plaintext.size());
    const auto sealed = sealer.seal(plaintext);
    ASSERT_TRUE(sealed);
    // The 24 bytes are the 8 of the sequence plus 16 that the AEAD adds, so even the empty
    // plaintext gives a 24-byte datagram.
    EXPECT_EQ(sealed->size(), plaintext.size() + 24);
    EXPECT_EQ(sequenceOf(*sealed), expectedSequence++);
    EXPECT_EQ(rawPlaintext(CipherSuite::classic, key, *sealed), plaintext);
  }
  EXPECT_EQ(sealer.epoch(), 0);
  // Advancing reports success here although nothing moves, so a caller can treat both suites
  // alike.
  EXPECT_TRUE(sealer.advance(5));
  EXPECT_EQ(sealer.epoch(), 0) << "the standard suite has one key";
  // The three plaintexts above took 0, 1 and 2. Getting 3 shows that the call to advance did not
  // restart the counter, which under an unchanged key would repeat a nonce.
  EXPECT_EQ(sequenceOf(*sealer.seal(text("x"))), 3u);
}

TEST(DatagramSealer, HardenedSequenceCarriesTheEpoch) {
  VirtualClock clock;
  DatagramSealer sealer(key, salt, clock.policy());
  EXPECT_EQ(sealer.limit(), RekeyPolicy::defaultMaxMessages);
  struct Step {
    std::uint16_t advanceTo;
    std::uint64_t expectedSequence;
    int keyEpoch;
  };
  // The steps run on one sealer and build on each other. Jumping from epoch 0 to 3 skips two
  // epochs at once, and the counter goes back to 0 only because the key is new. The step back to 2
  // must keep counting in epoch 3.
  const Step steps[] = {
      {0, 0, 0},
      {0, 1, 0},
      {3, 844'424'930'131'968, 3},  // 3 × 2^48: a fresh counter in epoch 3
      {3, 844'424'930'131'969, 3},
      {2, 844'424'930'131'970, 3},  // an earlier target changes nothing
      {4, (std::uint64_t{4} << 48), 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.expectedSequence);
    EXPECT_TRUE(sealer.advance(step.advanceTo));
    const Bytes plaintext = text("video");
    const auto sealed = sealer.seal(plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sequenceOf(*sealed), step.expectedSequence);
    EXPECT_EQ(rawPlaintext(CipherSuite::pq1, keyOfEpoch(step.keyEpoch), *sealed), plaintext);
  }
}

TEST(DatagramSealer, AnEpochSealsAtMostItsLimit) {
  VirtualClock clock;
  DatagramSealer sealer(key, salt, clock.policy(RekeyPolicy::defaultInterval, 4));
  EXPECT_EQ(sealer.limit(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(sealer.seal(text("d"))) << i;
  // Values 0 to 3 are spent. The second refusal and the counter still at 4 show that a refused
  // call does not push the counter beyond the limit.
  EXPECT_FALSE(sealer.seal(text("d")));
  EXPECT_FALSE(sealer.seal(text("d")));
  EXPECT_EQ(sealer.counter(), 4u);

  EXPECT_TRUE(sealer.advance(1));
  const auto sealed = sealer.seal(text("d"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sequenceOf(*sealed), std::uint64_t{1} << 48);
}

TEST(DatagramSealer, AFailedSealUsesItsCounterValueUp) {
  for (const CipherSuite suite : {CipherSuite(CipherSuite::classic), CipherSuite(CipherSuite::pq1)}) {
    SCOPED_TRACE(suite.rawValue());
    VirtualClock clock;
    // Both branches are temporaries of the same type, so the sealer is built in place and no copy
    // is needed.
    DatagramSealer sealer = suite.isHardened() ? DatagramSealer(key, salt, clock.policy()) : DatagramSealer(key);
    EXPECT_EQ(sequenceOf(*sealer.seal(text("a"))), 0u);
    {
      // The guard makes sealing fail for as long as it lives, hence the inner block. The failed
      // call takes value 1, so the next datagram carries 2: a value that may have reached the
      // cipher is not used for a second plaintext.
      const SessionCiphers::SealFailureForTesting failing;
      EXPECT_FALSE(sealer.seal(text("b")));
    }
    EXPECT_EQ(sequenceOf(*sealer.seal(text("c"))), 2u);
  }
}

TEST(DatagramSealer, SealsIntoACallersBuffer) {
  DatagramSealer sealer(key);
  const Bytes plaintext = text("in place");
  Bytes out(plaintext.size() + DatagramSealer::overhead);
  // One byte short is refused, since the buffer must hold the plaintext plus the overhead. The
  // size is judged before a counter value is taken.
  EXPECT_FALSE(sealer.seal(plaintext, std::span(out).first(out.size() - 1)));
  // The plaintext may already sit where its ciphertext goes.
  std::copy(plaintext.begin(), plaintext.end(), out.begin() + 8);
  ASSERT_TRUE(sealer.seal(ByteView(out).subspan(8, plaintext.size()), out));
  EXPECT_EQ(sequenceOf(out), 0u) << "the refused call took no counter value";
  EXPECT_EQ(rawPlaintext(CipherSuite::classic, key, out), plaintext);
}

// A batch holds consecutive counter values of its own, taken at once; the values it does not use are
// never given to anyone else, and near the limit it gets only what is left.
TEST(DatagramSealer, ABatchTakesConsecutiveValuesOnce) {
  VirtualClock clock;
  DatagramSealer sealer(key, salt, clock.policy(RekeyPolicy::defaultInterval, 6));
  const Bytes plaintext = text("chunk");
  Bytes out(plaintext.size() + DatagramSealer::overhead);
  {
    // Takes values 0 to 3 out of the six allowed. The inner block ends the batch with value 3
    // unused.
    DatagramSealer::Batch batch = sealer.batch(4);
    EXPECT_EQ(batch.remaining(), 4u);
    ASSERT_TRUE(batch.seal(plaintext, out));
    EXPECT_EQ(sequenceOf(out), 0u);
    EXPECT_EQ(rawPlaintext(CipherSuite::pq1, key, out), plaintext) << "sealed from a buffer of its own";
    EXPECT_EQ(sequenceOf(*sealer.seal(plaintext)), 4u) << "a seal beside the batch takes the next free value";
    EXPECT_FALSE(batch.seal(plaintext, std::span(out).first(3))) << "a wrong size uses its value up";
    ASSERT_TRUE(batch.seal(plaintext, out));
    EXPECT_EQ(sequenceOf(out), 2u);
    EXPECT_EQ(batch.remaining(), 1u);
  }
  // The batch took four values and the single seal one, so the counter stands at 5. Of the ten
  // asked for, 6 - 5 = 1 is granted.
  DatagramSealer::Batch last = sealer.batch(10);
  EXPECT_EQ(last.remaining(), 1u) << "the limit leaves one value";
  ASSERT_TRUE(last.seal(plaintext, out));
  EXPECT_EQ(sequenceOf(out), 5u);
  EXPECT_FALSE(last.seal(plaintext, out));
  // At the limit a batch is still returned, but an empty one, so callers must look at what remains
  // or at the result of each seal.
  EXPECT_EQ(sealer.batch(1).remaining(), 0u);
  EXPECT_FALSE(sealer.seal(plaintext));
}

// A batch taken before the epoch moved on finishes in the epoch it was taken in, under that key.
TEST(DatagramSealer, ABatchKeepsItsEpoch) {
  VirtualClock clock;
  DatagramSealer sealer(key, salt, clock.policy());
  const Bytes plaintext = text("parity");
  Bytes out(plaintext.size() + DatagramSealer::overhead);
  // Reserves values 0 and 1 of epoch 0 before the advance. The batch has to hold on to the old key
  // as well, because the receiver picks the key by the epoch in the sequence.
  DatagramSealer::Batch batch = sealer.batch(2);
  ASSERT_TRUE(sealer.advance(1));
  ASSERT_TRUE(batch.seal(plaintext, out));
  EXPECT_EQ(sequenceOf(out), 0u);
  EXPECT_EQ(rawPlaintext(CipherSuite::pq1, key, out), plaintext);
  const auto next = sealer.seal(plaintext);
  ASSERT_TRUE(next);
  EXPECT_EQ(sequenceOf(*next), std::uint64_t{1} << 48);
  EXPECT_EQ(rawPlaintext(CipherSuite::pq1, keyOfEpoch(1), *next), plaintext);
}

// Senders on several threads, some sealing one datagram at a time and some in batches, while the
// stream side moves the epoch on: every datagram gets its own sequence and opens under the key of
// the epoch it names.
TEST(DatagramSealer, ParallelSendersNeverShareASequence) {
  VirtualClock clock;
  DatagramSealer sealer(key, salt, clock.policy());
  constexpr int senders = 4;
  constexpr int perSender = 1500;
  constexpr int epochs = 6;
  // Sized before the threads start, so each sender appends to its own element and no lock is
  // needed around the results.
  std::vector<std::vector<Bytes>> sent(senders);
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&sealer, &sent, s] {
      const Bytes plaintext = filled(64, static_cast<std::uint8_t>(s));
      if (s % 2 == 0) {
        for (int i = 0; i < perSender; ++i) {
          auto sealed = sealer.seal(plaintext);
          if (sealed) sent[static_cast<std::size_t>(s)].push_back(std::move(*sealed));
        }
        return;
      }
      constexpr int perBatch = 25;
      for (int i = 0; i < perSender; i += perBatch) {
        DatagramSealer::Batch batch = sealer.batch(perBatch);
        for (int j = 0; j < perBatch; ++j) {
          // A new buffer for each datagram, because a successful seal moves it into the results.
          Bytes out(plaintext.size() + DatagramSealer::overhead);
          if (batch.seal(plaintext, out)) sent[static_cast<std::size_t>(s)].push_back(std::move(out));
        }
      }
    });
  }
  threads.emplace_back([&sealer] {
    for (std::uint16_t e = 1; e < epochs; ++e) {
      sealer.advance(e);
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();

  std::vector<SecretBytes> keys;
  for (int e = 0; e < epochs; ++e) keys.push_back(keyOfEpoch(e));
  std::set<std::uint64_t> sequences;
  for (int s = 0; s < senders; ++s) {
    // A refused seal would leave a gap here. The count therefore also needs the default limit to
    // be above the 6000 datagrams that could all fall into one epoch.
    ASSERT_EQ(sent[static_cast<std::size_t>(s)].size(), static_cast<std::size_t>(perSender));
    for (const Bytes& datagram : sent[static_cast<std::size_t>(s)]) {
      const std::uint64_t sequence = sequenceOf(datagram);
      // The set reports false for a value it already holds, which would mean two datagrams under
      // one nonce.
      EXPECT_TRUE(sequences.insert(sequence).second) << sequence;
      const auto epoch = static_cast<std::size_t>(sequence >> 48);
      ASSERT_LT(epoch, keys.size());
      EXPECT_EQ(rawPlaintext(CipherSuite::pq1, keys[epoch], datagram), filled(64, static_cast<std::uint8_t>(s)));
    }
  }
  EXPECT_EQ(sealer.epoch(), epochs - 1);
}

}  // namespace
}  // namespace qs

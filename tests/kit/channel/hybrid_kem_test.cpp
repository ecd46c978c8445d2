/*
 * Exercises the ML-KEM part of the handshake: making a key, encapsulating to its public half and
 * decapsulating again. Real keys show that both ends reach the same secret, and an injected
 * decapsulator shows which checks come before and after it. Scripted randomness makes key
 * generation repeatable, so it can be held against the shared vector file. Further tests fix which
 * error comes first when an input is wrong in more than one way, or when the suite is switched
 * off.
 */
#include "kit/channel/hybrid_kem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kit/base/hex.h"
#include "kit/base/strict_json.h"
#include "kit/crypto/scripted_random.h"
#include "kit/channel/cipher_suite.h"
#include "tests/kit/channel/handshake_test_support.h"

namespace qs {

namespace {

// Copies the secret into plain bytes, which gtest can compare and print.
Bytes view(const SecretBytes& secret) { return Bytes(secret.view().begin(), secret.view().end()); }

TEST(HybridKEM, SharedSecretsAgree) {
  auto key = HybridKEM::PrivateKey::generate();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value()->publicKey().size(), 1568u);
  auto encapsulation = HybridKEM::encapsulate(key.value()->publicKey());
  ASSERT_TRUE(encapsulation.ok());
  EXPECT_EQ(encapsulation->ciphertext.size(), 1568u);
  EXPECT_EQ(encapsulation->sharedSecret.size(), 32u);
  auto secret = key.value()->decapsulate(encapsulation->ciphertext);
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(view(secret.value()), view(encapsulation->sharedSecret));

  // A damaged ciphertext is no error here (ML-KEM rejects it implicitly with another secret); the
  // handshake's signatures catch it.
  Bytes damaged = encapsulation->ciphertext;
  // Flips one bit and keeps the length, so the size check passes and the ciphertext reaches ML-KEM
  // itself.
  damaged[500] ^= 0x01;
  auto other = key.value()->decapsulate(damaged);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(view(other.value()), view(encapsulation->sharedSecret));
}

TEST(HybridKEM, DecapsulateTestsTheSizeBeforeTheDecapsulator) {
  int calls = 0;
  std::optional<SecretBytes> answer = SecretBytes(Bytes(32, 7));
  const HybridKEM::PrivateKey key(Bytes(1568, 0), [&](ByteView) {
    ++calls;
    return answer;
  });
  // Empty, one byte short and one byte over 1568. These must be refused without a call.
  for (const std::size_t size : {0u, 1567u, 1569u}) {
    EXPECT_EQ(key.decapsulate(Bytes(size, 1)).error(), HandshakeError::malformed) << size;
  }
  EXPECT_EQ(calls, 0);

  EXPECT_TRUE(key.decapsulate(Bytes(1568, 1)).ok());
  // With the right size the decapsulator does run, and its result is checked too: no secret, or
  // one of 31 bytes in place of 32, counts as malformed. Together with the good call that makes
  // three.
  answer.reset();
  EXPECT_EQ(key.decapsulate(Bytes(1568, 1)).error(), HandshakeError::malformed);
  answer = SecretBytes(Bytes(31, 7));
  EXPECT_EQ(key.decapsulate(Bytes(1568, 1)).error(), HandshakeError::malformed);
  EXPECT_EQ(calls, 3);
}

// The last row shows the order: five bytes are the wrong length, yet the answer is
// unsupportedSuite, so availability is tested before the key.
TEST(HybridKEM, EncapsulateChecksInOrder) {
  const auto key = HybridKEM::PrivateKey::generate();
  ASSERT_TRUE(key.ok());
  struct Case {
    const char* name;
    Bytes publicKey;
    bool available;
    std::optional<HandshakeError> error;
  };
  const Case cases[] = {
      {"valid key", key.value()->publicKey(), true, std::nullopt},
      {"1567 bytes", Bytes(1567, 0), true, HandshakeError::malformed},
      {"1569 bytes", Bytes(1569, 0), true, HandshakeError::malformed},
      {"empty", Bytes{}, true, HandshakeError::malformed},
      // 0xFFF is above the modulus: ML-KEM's input check refuses the key.
      {"1568 bytes ML-KEM refuses", Bytes(1568, 0xFF), true, HandshakeError::malformed},
      {"valid key where the suite cannot run", key.value()->publicKey(), false, HandshakeError::unsupportedSuite},
      {"wrong length where the suite cannot run", Bytes(5, 0), false, HandshakeError::unsupportedSuite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch exists only in rows that need it and is destroyed at the end of the iteration, so
    // it does not reach the next row.
    std::optional<CipherSuite::UnavailableForTesting> off;
    if (!c.available) off.emplace();
    // A success has no error, which equals the nullopt of the first row.
    EXPECT_EQ(HybridKEM::encapsulate(c.publicKey).error(), c.error);
  }
}

TEST(HybridKEM, GenerateFailsWhereTheSuiteCannotRun) {
  CipherSuite::UnavailableForTesting off;
  ScriptedRandom random(Bytes(64, 3));
  EXPECT_EQ(HybridKEM::PrivateKey::generate(random).error(), HandshakeError::unsupportedSuite);
  // Nothing was drawn.
  EXPECT_EQ(random.remaining(), 64u);
  // Supplying a seed does not get round the availability check.
  EXPECT_EQ(HybridKEM::PrivateKey::generate(random, Bytes(64, 3)).error(), HandshakeError::unsupportedSuite);
}

// The vector file holds, for its hardened cases, an ML-KEM seed with the public key, ciphertext and
// secret that the Python `cryptography` package made from it.
TEST(HybridKEM, MatchesAnIndependentImplementation) {
  std::ifstream file(std::string(QS_TEST_VECTORS) + "/handshake.json", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const auto vectors = parseJson(text.str());
  ASSERT_TRUE(vectors.has_value());
  int checked = 0;
  for (const auto& c : (*vectors)["cases"]) {
    const Json& in = c["inputs"];
    // Cases without an offer have no KEM seed and nothing to compare.
    if (!in.contains("kemSeed")) continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    const Bytes seed = *hexDecode(in["kemSeed"].get<std::string>());
    const std::string publicKey = c["expected"]["kemKey"].get<std::string>();

    // The explicit seed decides the key here; the scripted source below must lead to the same
    // public key.
    const auto fromSeed = HybridKEM::PrivateKey::generate(SystemRandom::shared(), seed);
    ASSERT_TRUE(fromSeed.ok());
    EXPECT_EQ(hexDigits(fromSeed.value()->publicKey()), publicKey);

    // Without a seed, d and z come from the random source in that order.
    ScriptedRandom random(seed);
    const auto drawn = HybridKEM::PrivateKey::generate(random);
    ASSERT_TRUE(drawn.ok());
    EXPECT_EQ(hexDigits(drawn.value()->publicKey()), publicKey);

    const auto secret = drawn.value()->decapsulate(*hexDecode(in["kemCiphertext"].get<std::string>()));
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(hexDigits(secret.value()), in["kemSharedSecret"]);
    ++checked;
  }
  // Fails if the file holds no KEM case, when the loop would have checked nothing.
  EXPECT_GT(checked, 0);
}

// A seed must have 64 bytes. The 40 scripted bytes are enough for the 32 of d but not for z as
// well, and a source that runs dry is reported as a crypto failure, not as a handshake error.
TEST(HybridKEM, BadSeedOrFailingRandomSource) {
  EXPECT_EQ(HybridKEM::PrivateKey::generate(SystemRandom::shared(), Bytes(63, 1)).error(), HandshakeError::malformed);
  ScriptedRandom tooShort(Bytes(40, 1));
  EXPECT_EQ(HybridKEM::PrivateKey::generate(tooShort).cryptoFailure(), CryptoFailure::keyGeneration);
}

}  // namespace
}  // namespace qs

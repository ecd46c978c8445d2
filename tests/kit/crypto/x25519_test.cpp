#include "kit/crypto/x25519.h"

#include <gtest/gtest.h>

#include <iostream>

#include "kit/crypto/scripted_random.h"
#include "tests/kit/crypto/vector_files.h"

namespace qs {
namespace {

using testing::forEachWycheproofCase;
using testing::hex;
using testing::WycheproofCase;

Bytes copy(ByteView v) { return Bytes(v.begin(), v.end()); }

// Every case gives a 32-byte private key and public key. We refuse an all-zero shared secret, so an
// "acceptable" case whose secret is zero must fail; any other acceptable case (twist points,
// non-canonical encodings) may be refused, but if it is agreed the secret must be the right one.
TEST(X25519, WycheproofAgreement) {
  int refusedAcceptable = 0;
  const int total = forEachWycheproofCase("x25519_test.json", [&](const WycheproofCase& c) {
    auto key = X25519PrivateKey::fromRaw(c.bytes("private"));
    ASSERT_TRUE(key.has_value());
    const auto shared = key->sharedSecret(c.bytes("public"));
    const Bytes expected = c.bytes("shared");
    const bool zero = expected == Bytes(32, 0);
    if (c.valid()) {
      ASSERT_TRUE(shared.has_value());
      EXPECT_EQ(copy(*shared), expected);
    } else if (zero) {
      EXPECT_FALSE(shared.has_value()) << "all-zero shared secret must be refused";
    } else if (shared) {
      EXPECT_EQ(copy(*shared), expected);
    } else {
      ++refusedAcceptable;
    }
  });
  EXPECT_GT(total, 500);
  std::cout << "acceptable X25519 cases refused: " << refusedAcceptable << "\n";
}

TEST(X25519, GeneratedKeysAgreeAndComeFromTheRandomSource) {
  // RFC 7748 section 6.1: Alice's and Bob's keys and their shared secret.
  const Bytes alicePrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bobPrivate = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  ScriptedRandom random(Bytes(alicePrivate.begin(), alicePrivate.end()));
  auto alice = X25519PrivateKey::generate(random);
  auto bob = X25519PrivateKey::fromRaw(bobPrivate);
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(copy(alice->publicKey()), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(copy(bob->publicKey()), hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const auto ab = alice->sharedSecret(bob->publicKey());
  const auto ba = bob->sharedSecret(alice->publicKey());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(copy(*ab), hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_EQ(copy(*ab), copy(*ba));
  EXPECT_EQ(copy(*alice->rawRepresentation()), alicePrivate);

  // The source is now exhausted: generation fails instead of inventing a key.
  EXPECT_FALSE(X25519PrivateKey::generate(random).has_value());
}

TEST(X25519, RefusesKeysOfTheWrongLength) {
  auto key = X25519PrivateKey::generate();
  ASSERT_TRUE(key.has_value());
  for (std::size_t length : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(X25519PrivateKey::fromRaw(Bytes(length, 7)).has_value());
    EXPECT_FALSE(key->sharedSecret(Bytes(length, 9)).has_value());
  }
}

}  // namespace
}  // namespace qs

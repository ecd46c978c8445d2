#include "kit/crypto/p256.h"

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

// The only SubjectPublicKeyInfo we read: id-ecPublicKey with the named curve prime256v1 and a
// 65-byte uncompressed point. DER has one encoding per value, so any correct DER form of such a key
// is exactly this prefix followed by the point; everything else (explicit curve parameters, other
// curves, compressed points, broken lengths) is not a key our API takes.
std::optional<Bytes> pointFromSubjectPublicKeyInfo(const Bytes& der) {
  static const Bytes prefix = hex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
  if (der.size() != prefix.size() + P256PublicKey::x963Size || !std::equal(prefix.begin(), prefix.end(), der.begin())) {
    return std::nullopt;
  }
  return Bytes(der.begin() + static_cast<std::ptrdiff_t>(prefix.size()), der.end());
}

// Wycheproof writes the private key as a big-endian integer of any length (a leading zero byte for
// the sign, or fewer than 32 bytes); our keys take the 32-byte form.
Bytes scalar32(Bytes raw) {
  while (raw.size() > 32 && raw.front() == 0) raw.erase(raw.begin());
  if (raw.size() < 32) raw.insert(raw.begin(), 32 - raw.size(), 0);
  return raw;
}

// Valid cases must agree on the listed secret. Invalid cases (points off the curve, wrong curves,
// broken encodings) must fail somewhere on the way: at reading the key info, at importing the
// point, or at agreement. Acceptable cases (odd but harmless encodings) may go either way, but an
// agreed secret must be the listed one.
TEST(P256, WycheproofEcdh) {
  int acceptableRefused = 0;
  int offCurveRefusedByImport = 0;
  const int total = forEachWycheproofCase("ecdh_secp256r1_test.json", [&](const WycheproofCase& c) {
    auto key = P256PrivateKey::fromRaw(scalar32(c.bytes("private")));
    ASSERT_TRUE(key.has_value());
    std::optional<SecretBytes> shared;
    if (const auto point = pointFromSubjectPublicKeyInfo(c.bytes("public"))) {
      if (auto peer = P256PublicKey::fromX963(*point)) {
        shared = key->sharedSecret(*peer);
      } else if (c.hasFlag("InvalidCurveAttack")) {
        ++offCurveRefusedByImport;
      }
    }
    if (c.valid()) {
      ASSERT_TRUE(shared.has_value());
      EXPECT_EQ(copy(*shared), c.bytes("shared"));
    } else if (c.invalid()) {
      EXPECT_FALSE(shared.has_value());
    } else if (shared) {
      EXPECT_EQ(copy(*shared), c.bytes("shared"));
    } else {
      ++acceptableRefused;
    }
  });
  EXPECT_GT(total, 600);
  // The invalid-curve cases carry a well-formed key info, so it is our import that must refuse them.
  EXPECT_EQ(offCurveRefusedByImport, 16);
  std::cout << "acceptable P-256 cases refused: " << acceptableRefused << "\n";
}

TEST(P256, ImportRefusesAnythingButAnUncompressedCurvePoint) {
  auto key = P256PrivateKey::generate();
  ASSERT_TRUE(key.has_value());
  const Bytes good = copy(key->publicKey().x963());
  ASSERT_TRUE(P256PublicKey::fromX963(good).has_value());

  Bytes offCurve = good;
  offCurve[64] ^= 1;
  Bytes compressedTag = good;
  compressedTag[0] = 0x02;
  Bytes hybridTag = good;
  hybridTag[0] = 0x06;
  Bytes compressed(good.begin(), good.begin() + 33);
  compressed[0] = static_cast<std::uint8_t>(0x02 | (good[64] & 1));
  Bytes xBeyondPrime = good;
  std::fill(xBeyondPrime.begin() + 1, xBeyondPrime.begin() + 33, 0xFF);

  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"point at infinity", {0x00}},
      {"y changed: off the curve", offCurve},
      {"compressed tag on a full point", compressedTag},
      {"hybrid tag", hybridTag},
      {"compressed form", compressed},
      {"all zero coordinates", [] { Bytes b(65, 0); b[0] = 4; return b; }()},
      {"x not below the prime", xBeyondPrime},
      {"one byte too many", [&] { Bytes b = good; b.push_back(0); return b; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(P256PublicKey::fromX963(c.bytes).has_value());
  }
}

TEST(P256, PrivateScalarMustLieBetweenOneAndTheOrder) {
  const Bytes order = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  Bytes orderMinusOne = order;
  orderMinusOne.back() -= 1;
  Bytes one(32, 0);
  one.back() = 1;
  EXPECT_FALSE(P256PrivateKey::fromRaw(Bytes(32, 0)).has_value());
  EXPECT_FALSE(P256PrivateKey::fromRaw(order).has_value());
  EXPECT_FALSE(P256PrivateKey::fromRaw(Bytes(32, 0xFF)).has_value());
  EXPECT_FALSE(P256PrivateKey::fromRaw(Bytes(31, 1)).has_value());
  EXPECT_TRUE(P256PrivateKey::fromRaw(orderMinusOne).has_value());
  auto generatorKey = P256PrivateKey::fromRaw(one);
  ASSERT_TRUE(generatorKey.has_value());
  // d = 1: the public key is the generator itself.
  EXPECT_EQ(copy(generatorKey->publicKey().x963()),
            hex("046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"));
}

// Generation skips out-of-range draws (here n itself) and uses the next one; both sides agree.
TEST(P256, GeneratesFromTheRandomSourceAndAgrees) {
  Bytes script = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  const Bytes scalar = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  script.insert(script.end(), scalar.begin(), scalar.end());
  ScriptedRandom random(script);
  auto alice = P256PrivateKey::generate(random);
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(copy(*alice->rawRepresentation()), scalar);
  EXPECT_FALSE(P256PrivateKey::generate(random).has_value());

  auto bob = P256PrivateKey::generate();
  ASSERT_TRUE(bob.has_value());
  auto ab = alice->sharedSecret(bob->publicKey());
  auto ba = bob->sharedSecret(alice->publicKey());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(copy(*ab), copy(*ba));
  EXPECT_EQ(ab->size(), 32u);
}

}  // namespace
}  // namespace qs

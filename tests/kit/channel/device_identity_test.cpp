/*
 * Checks the device's long-term Ed25519 identity: building it from 32 raw bytes or from a random
 * source, signing with it, and showing its public key as a short fingerprint. Fixed seeds make
 * keys and signatures repeatable, so results can be compared with published values, with a second
 * identity from the same bytes, and with a file of test vectors.
 */
#include "kit/channel/device_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kit/base/hex.h"
#include "kit/base/strict_json.h"
#include "kit/crypto/scripted_random.h"

namespace qs {
namespace {

// Dereferences the result without a check, so it is meant for well-formed hex only.
Bytes hex(std::string_view text) { return *hexDecode(text); }

TEST(DeviceIdentity, RawBytesRoundTripAndOnly32BytesAreAKey) {
  const Bytes raw = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto identity = DeviceIdentity::fromRawBytes(raw);
  ASSERT_TRUE(identity.has_value());
  const auto back = identity->rawBytes();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Bytes(back->view().begin(), back->view().end()), raw);
  // RFC 8032, test 1.
  EXPECT_EQ(hexDigits(identity->publicKey()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signatures are deterministic, so the signature over the empty message can be compared
  // byte for byte.
  EXPECT_EQ(hexDigits(*identity->sign({})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");

  for (const std::size_t size : {0u, 31u, 33u, 64u}) {
    EXPECT_FALSE(DeviceIdentity::fromRawBytes(Bytes(size, 1)).has_value()) << size;
  }
}

TEST(DeviceIdentity, FreshIdentitiesComeFromTheRandomSource) {
  // Exactly 32 scripted bytes are supplied, and the identity must equal the one built from those
  // bytes directly. That shows they become the raw key unchanged.
  ScriptedRandom random(Bytes(32, 0x42));
  const auto fresh = DeviceIdentity::fresh(random);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->publicKey(), DeviceIdentity::fromRawBytes(Bytes(32, 0x42))->publicKey());

  // With no bytes to draw, creation must yield nothing, not an identity made from a partly filled
  // buffer.
  ScriptedRandom empty(Bytes{});
  EXPECT_FALSE(DeviceIdentity::fresh(empty).has_value());

  const auto a = DeviceIdentity::fresh();
  const auto b = DeviceIdentity::fresh();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->publicKey(), b->publicKey());
}

TEST(DeviceIdentity, CopiesSignAlike) {
  const auto identity = DeviceIdentity::fromRawBytes(Bytes(32, 9));
  const DeviceIdentity copy = *identity;
  const Bytes message = {1, 2, 3};
  EXPECT_EQ(copy.sign(message), identity->sign(message));
  EXPECT_EQ(copy.sign(message)->size(), 64u);
  // Verifying with the public key alone shows that the copy's two halves still belong together.
  const auto key = Ed25519PublicKey::fromRaw(copy.publicKey());
  EXPECT_TRUE(key->verify(message, *copy.sign(message)));
}

TEST(DeviceIdentity, Fingerprints) {
  struct Case {
    Bytes key;
    const char* fingerprint;
  };
  // The length of the key is not checked here: an empty one gets a fingerprint too.
  const Case cases[] = {
      {Bytes{}, "E3:B0:C4:42"},
      {Bytes(32, 0), "66:68:7A:AD"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceIdentity::fingerprint(c.key), c.fingerprint);

  // More from the independent oracle's file.
  std::ifstream file(std::string(QS_TEST_VECTORS) + "/handshake.json", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const auto vectors = parseJson(text.str());
  ASSERT_TRUE(vectors.has_value());
  for (const auto& v : (*vectors)["fingerprints"]) {
    const std::string fingerprint = DeviceIdentity::fingerprint(hex(v["key"].get<std::string>()));
    EXPECT_EQ(fingerprint, v["fingerprint"]);
    // Four bytes as two hex digits each plus three colons make 11 characters.
    EXPECT_EQ(fingerprint.size(), 11u);
  }
}

}  // namespace
}  // namespace qs

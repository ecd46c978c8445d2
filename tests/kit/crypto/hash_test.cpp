#include "kit/crypto/hash.h"

#include <gtest/gtest.h>

#include "kit/crypto/sha256_hasher.h"
#include "kit/crypto/shake.h"
#include "tests/kit/crypto/vector_files.h"

namespace qs {
namespace {

using testing::hex;
using testing::toHex;

// Digests of hash_vectors.json, made by Python's hashlib (tests/tools/crypto_hash_vectors.py):
// lengths around every block and padding boundary, and the million 'a'.
struct HashVector {
  Bytes message;
  nlohmann::json entry;
};

const std::vector<HashVector>& hashVectors() {
  static const std::vector<HashVector> vectors = [] {
    std::vector<HashVector> out;
    const auto doc = testing::loadJson("hash_vectors.json");
    for (const auto& entry : doc.at("messages")) {
      Bytes message;
      if (entry.contains("hex")) {
        message = hex(entry.at("hex").get<std::string>());
      } else {
        message.assign(entry.at("count").get<std::size_t>(), hex(entry.at("repeat").get<std::string>()).at(0));
      }
      out.push_back({std::move(message), entry});
    }
    return out;
  }();
  return vectors;
}

const HashVector& vectorOfLength(std::size_t length) {
  for (const auto& v : hashVectors())
    if (v.message.size() == length) return v;
  ADD_FAILURE() << "no vector of " << length << " bytes";
  return hashVectors().front();
}

template <typename Fn>
void checkDigest(const char* name, Fn fn) {
  ASSERT_FALSE(hashVectors().empty());
  for (const auto& v : hashVectors()) {
    SCOPED_TRACE(std::string(name) + " of " + std::to_string(v.message.size()) + " bytes");
    const auto digest = fn(v.message);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(toHex(*digest), v.entry.at(name).template get<std::string>());
  }
}

TEST(Hash, Sha256) { checkDigest("sha256", [](ByteView m) { return sha256(m); }); }
TEST(Hash, Sha512) { checkDigest("sha512", [](ByteView m) { return sha512(m); }); }
TEST(Hash, Sha3_256) { checkDigest("sha3_256", [](ByteView m) { return sha3_256(m); }); }
TEST(Hash, Sha3_512) { checkDigest("sha3_512", [](ByteView m) { return sha3_512(m); }); }

// Every listed output length, from none to three SHAKE-128 blocks: each is its own one-shot call,
// so shorter outputs being prefixes of longer ones is checked against the reference too.
TEST(Hash, ShakeAtEveryOutputLength) {
  for (const auto& v : hashVectors()) {
    for (const auto& [name, variant] : {std::pair{"shake128", ShakeVariant::shake128},
                                        std::pair{"shake256", ShakeVariant::shake256}}) {
      for (const auto& [length, expected] : v.entry.at(name).items()) {
        SCOPED_TRACE(std::string(name) + " of " + std::to_string(v.message.size()) + " bytes, output " + length);
        Bytes out(std::stoul(length));
        ASSERT_TRUE(shake(variant, v.message, out));
        EXPECT_EQ(toHex(out), expected.get<std::string>());
      }
    }
  }
  const auto& three = vectorOfLength(3);
  const auto viaHelper = shake128(three.message, 32);
  ASSERT_TRUE(viaHelper.has_value());
  EXPECT_EQ(toHex(*viaHelper), three.entry.at("shake128").at("32").get<std::string>());
  EXPECT_EQ(toHex(*shake256(three.message, 64)), three.entry.at("shake256").at("64").get<std::string>());
}

// Pieces of every size, including empty ones, must give the one-shot digest; finish() then starts
// over so the hasher can be reused.
TEST(Sha256Hasher, AnySplitGivesTheOneShotDigest) {
  Sha256Hasher hasher;
  for (const auto& v : hashVectors()) {
    if (v.message.size() > 1000) continue;
    for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 1000u}) {
      SCOPED_TRACE(std::to_string(v.message.size()) + " bytes in pieces of " + std::to_string(piece));
      hasher.update({});
      for (std::size_t at = 0; at < v.message.size(); at += piece) {
        hasher.update(ByteView(v.message).subspan(at, std::min(piece, v.message.size() - at)));
      }
      const auto digest = hasher.finish();
      ASSERT_TRUE(digest.has_value());
      EXPECT_EQ(toHex(*digest), v.entry.at("sha256").get<std::string>());
    }
  }
}

// A copy finishes the bytes so far while the original goes on undisturbed.
TEST(Sha256Hasher, ACopyFinishesWithoutDisturbingTheOriginal) {
  const Bytes first(100, 0x61), second(50, 0x62);
  Bytes whole = first;
  whole.insert(whole.end(), second.begin(), second.end());
  Sha256Hasher hasher;
  hasher.update(first);
  EXPECT_EQ(Sha256Hasher(hasher).finish(), sha256(first));
  hasher.update(second);
  EXPECT_EQ(hasher.finish(), sha256(whole));
}

TEST(Shake, AbsorbsInPiecesAndSqueezesOnce) {
  const auto& v = vectorOfLength(168);  // exactly one SHAKE-128 block
  Shake xof(ShakeVariant::shake128);
  xof.absorb(ByteView(v.message).first(100));
  xof.absorb({});
  xof.absorb(ByteView(v.message).subspan(100));
  const auto out = xof.squeeze(336);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(toHex(*out), v.entry.at("shake128").at("336").get<std::string>());
  // OpenSSL 3.0 cannot squeeze again; we say so rather than hand out wrong bytes.
  EXPECT_FALSE(xof.squeeze(32).has_value());
}

}  // namespace
}  // namespace qs

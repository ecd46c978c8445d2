/*
 * Tests HKDF with SHA-256 and SHA-512, first through the general hkdf() on Wycheproof cases and
 * then through the two functions named after their hash. Output arrives in an optional that is
 * empty when the requested length is refused. Its bytes are read through view() and copied into
 * Bytes for comparison.
 */
#include "kit/crypto/hkdf.h"

#include <gtest/gtest.h>

#include "tests/kit/crypto/vector_files.h"

namespace qs {
namespace {

using testing::forEachWycheproofCase;
using testing::hex;
using testing::WycheproofCase;

// Valid cases (including empty salts and the longest allowed output) must derive the listed bytes;
// the invalid ones ask for more than 255 hash lengths and must be refused.
void checkHkdfFile(const char* file, HkdfHash hash) {
  const int total = forEachWycheproofCase(file, [hash](const WycheproofCase& c) {
    const auto size = c.test.at("size").get<std::size_t>();
    const auto okm = hkdf(hash, c.bytes("ikm"), c.bytes("salt"), c.bytes("info"), size);
    if (c.valid()) {
      ASSERT_TRUE(okm.has_value());
      EXPECT_EQ(Bytes(okm->view().begin(), okm->view().end()), c.bytes("okm"));
    } else {
      EXPECT_FALSE(okm.has_value());
    }
  });
  // Fails if the file supplied too few cases to mean anything.
  EXPECT_GT(total, 80);
}

TEST(Hkdf, WycheproofSha256) { checkHkdfFile("hkdf_sha256_test.json", HkdfHash::sha256); }

TEST(Hkdf, WycheproofSha512) { checkHkdfFile("hkdf_sha512_test.json", HkdfHash::sha512); }

TEST(Hkdf, NamedFunctionsPickTheirHashAndZeroLengthIsRefused) {
  const Bytes ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const Bytes salt = hex("000102030405060708090a0b0c");
  const Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
  // RFC 5869 test case 1.
  const auto a = hkdfSha256(ikm, salt, info, 42);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(Bytes(a->view().begin(), a->view().end()),
            hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  const auto b = hkdfSha512(ikm, salt, info, 42);
  ASSERT_TRUE(b.has_value());
  // The first result already matched the SHA-256 answer, so a different one here shows that
  // hkdfSha512 does not use SHA-256.
  EXPECT_NE(Bytes(a->view().begin(), a->view().end()), Bytes(b->view().begin(), b->view().end()));
  EXPECT_FALSE(hkdfSha256(ikm, salt, info, 0).has_value());
  EXPECT_FALSE(hkdfSha512(ikm, salt, info, 0).has_value());
  // HKDF numbers its blocks with one byte starting at 1, so 255 blocks of 64 bytes, 16320 in all,
  // is the limit; one more byte would need block 256.
  EXPECT_TRUE(hkdfSha512(ikm, salt, info, 255 * 64).has_value());
  EXPECT_FALSE(hkdfSha512(ikm, salt, info, 255 * 64 + 1).has_value());
}

}  // namespace
}  // namespace qs

#include "kit/crypto/aead.h"

#include <gtest/gtest.h>

#include <iostream>

#include "tests/kit/crypto/vector_files.h"

namespace qs {
namespace {

using testing::forEachWycheproofCase;
using testing::hex;
using testing::WycheproofCase;

// The AEAD files have only "valid" and "invalid" cases. A valid case must seal to ct||tag and open
// back; an invalid one must not open (a nonce of another size is refused outright).
void checkAeadCase(Aead::Algorithm algorithm, const WycheproofCase& c) {
  const Bytes iv = c.bytes("iv");
  const Bytes aad = c.bytes("aad");
  const Bytes msg = c.bytes("msg");
  Bytes sealed = c.bytes("ct");
  const Bytes tag = c.bytes("tag");
  sealed.insert(sealed.end(), tag.begin(), tag.end());

  auto aead = Aead::create(algorithm, c.bytes("key"));
  ASSERT_TRUE(aead.has_value());
  const auto opened = aead->open(iv, sealed, aad);
  if (c.valid()) {
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, msg);
    EXPECT_EQ(aead->seal(iv, msg, aad), sealed);
  } else {
    EXPECT_FALSE(opened.has_value());
  }
}

TEST(Aead, WycheproofChaCha20Poly1305) {
  const int total = forEachWycheproofCase("chacha20_poly1305_test.json", [](const WycheproofCase& c) {
    checkAeadCase(Aead::Algorithm::chaCha20Poly1305, c);
  });
  EXPECT_GT(total, 300);
}

// Our AES-GCM is AES-256 with a 96-bit nonce and a 128-bit tag; cases for other key, nonce or tag
// sizes test nothing of it and are counted as skipped.
TEST(Aead, WycheproofAes256Gcm) {
  int skipped = 0;
  int run = 0;
  forEachWycheproofCase("aes_gcm_test.json", [&](const WycheproofCase& c) {
    if (c.group.at("keySize") != 256 || c.group.at("ivSize") != 96 || c.group.at("tagSize") != 128) {
      ++skipped;
      return;
    }
    ++run;
    checkAeadCase(Aead::Algorithm::aes256Gcm, c);
  });
  EXPECT_GT(run, 50);
  RecordProperty("skippedCases", skipped);
  std::cout << "AES-GCM cases run: " << run << ", skipped for key/nonce/tag size: " << skipped << "\n";
}

class AeadContext : public ::testing::TestWithParam<Aead::Algorithm> {};

// The keyed context is reused for every message: no state (nonce, AAD, a failed open) may carry
// over from one call to the next.
TEST_P(AeadContext, ReusedContextGivesTheSameResultAsAFreshOne) {
  const Bytes key(32, 0x5a);
  auto reused = Aead::create(GetParam(), key);
  ASSERT_TRUE(reused.has_value());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Bytes nonce(12, 0);
    nonce[11] = static_cast<std::uint8_t>(i);
    const Bytes plaintext(static_cast<std::size_t>(i * 37), static_cast<std::uint8_t>(i));
    const Bytes aad = (i % 3 == 0) ? Bytes{} : Bytes(static_cast<std::size_t>(i), 0xAA);

    auto fresh = Aead::create(GetParam(), key);
    const auto sealed = reused->seal(nonce, plaintext, aad);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed, fresh->seal(nonce, plaintext, aad));
    EXPECT_EQ(reused->open(nonce, *sealed, aad), plaintext);

    Bytes tampered = *sealed;
    tampered.back() ^= 1;
    EXPECT_FALSE(reused->open(nonce, tampered, aad).has_value());
    EXPECT_FALSE(reused->open(nonce, *sealed, Bytes{1}).has_value());
  }
}

TEST_P(AeadContext, SealsAndOpensInPlace) {
  auto aead = Aead::create(GetParam(), Bytes(32, 1));
  const Bytes nonce(12, 9);
  const Bytes plaintext = hex("48656c6c6f2c20717569636b2062726f776e20666f78");
  Bytes buffer(plaintext.size() + Aead::tagSize);
  std::copy(plaintext.begin(), plaintext.end(), buffer.begin());
  ASSERT_TRUE(aead->seal(nonce, ByteView(buffer).first(plaintext.size()), {}, buffer));
  EXPECT_EQ(buffer, aead->seal(nonce, plaintext, {}));
  ASSERT_TRUE(aead->open(nonce, buffer, {}, std::span(buffer).first(plaintext.size())));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(plaintext.size())), plaintext);
}

// A failed open leaves nothing of the forged plaintext in the caller's buffer.
TEST_P(AeadContext, FailedOpenZeroesTheOutput) {
  auto aead = Aead::create(GetParam(), Bytes(32, 2));
  const Bytes nonce(12, 3);
  auto sealed = aead->seal(nonce, Bytes(64, 0x77), {});
  (*sealed)[70] ^= 4;
  Bytes out(64, 0xEE);
  EXPECT_FALSE(aead->open(nonce, *sealed, {}, out));
  EXPECT_EQ(out, Bytes(64, 0));
}

TEST_P(AeadContext, RefusesBadSizes) {
  EXPECT_FALSE(Aead::create(GetParam(), Bytes(16, 1)).has_value());
  EXPECT_FALSE(Aead::create(GetParam(), Bytes(33, 1)).has_value());
  auto aead = Aead::create(GetParam(), Bytes(32, 1));
  ASSERT_TRUE(aead.has_value());
  for (std::size_t nonceLength : {0u, 8u, 11u, 13u, 16u}) {
    SCOPED_TRACE(nonceLength);
    EXPECT_FALSE(aead->seal(Bytes(nonceLength, 0), Bytes{1, 2, 3}).has_value());
    EXPECT_FALSE(aead->open(Bytes(nonceLength, 0), Bytes(32, 0)).has_value());
  }
  // Shorter than a tag, an empty sealed message, and output spans of the wrong size.
  EXPECT_FALSE(aead->open(Bytes(12, 0), Bytes(15, 0)).has_value());
  EXPECT_FALSE(aead->open(Bytes(12, 0), Bytes{}).has_value());
  Bytes out(10);
  EXPECT_FALSE(aead->seal(Bytes(12, 0), Bytes(10, 0), {}, out));
  auto sealed = aead->seal(Bytes(12, 0), Bytes(10, 0));
  Bytes tooLong(11);
  EXPECT_FALSE(aead->open(Bytes(12, 0), *sealed, {}, tooLong));
  // The empty message still carries a tag that is checked.
  auto empty = aead->seal(Bytes(12, 0), Bytes{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), Aead::tagSize);
  EXPECT_EQ(aead->open(Bytes(12, 0), *empty), Bytes{});
  (*empty)[0] ^= 1;
  EXPECT_FALSE(aead->open(Bytes(12, 0), *empty).has_value());
}

TEST(Aead, TheTwoAlgorithmsDiffer) {
  auto chacha = Aead::create(Aead::Algorithm::chaCha20Poly1305, Bytes(32, 1));
  auto gcm = Aead::create(Aead::Algorithm::aes256Gcm, Bytes(32, 1));
  const auto sealed = chacha->seal(Bytes(12, 0), Bytes(20, 5));
  EXPECT_NE(sealed, gcm->seal(Bytes(12, 0), Bytes(20, 5)));
  EXPECT_FALSE(gcm->open(Bytes(12, 0), *sealed).has_value());
}

INSTANTIATE_TEST_SUITE_P(Algorithms, AeadContext,
                         ::testing::Values(Aead::Algorithm::chaCha20Poly1305, Aead::Algorithm::aes256Gcm),
                         [](const auto& param) {
                           return param.param == Aead::Algorithm::chaCha20Poly1305 ? "ChaCha20Poly1305" : "Aes256Gcm";
                         });

}  // namespace
}  // namespace qs

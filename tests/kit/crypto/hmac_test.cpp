#include "kit/crypto/hmac.h"

#include <gtest/gtest.h>

#include "tests/kit/crypto/vector_files.h"

namespace qs {
namespace {

using testing::forEachWycheproofCase;
using testing::hex;
using testing::WycheproofCase;

// Groups carry full (256-bit) and truncated (128-bit) tags; a tag is checked by comparing it with
// as many leading bytes of our MAC. Invalid cases are modified tags that must not match.
TEST(HmacSha256, Wycheproof) {
  const int total = forEachWycheproofCase("hmac_sha256_test.json", [](const WycheproofCase& c) {
    const auto tagBytes = c.group.at("tagSize").get<std::size_t>() / 8;
    const auto mac = hmacSha256(c.bytes("key"), c.bytes("msg"));
    ASSERT_TRUE(mac.has_value());
    const Bytes tag = c.bytes("tag");
    EXPECT_EQ(constantTimeEqual(ByteView(*mac).first(tagBytes), tag), c.valid());
  });
  EXPECT_GT(total, 150);
}

// RFC 4231 test case 1, plus an empty key: HMAC defines it (the key is padded with zeros), so it
// must not be mistaken for "no key given".
TEST(HmacSha256, KnownAnswersIncludingAnEmptyKey) {
  const auto rfc = hmacSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("4869205468657265"));
  ASSERT_TRUE(rfc.has_value());
  EXPECT_EQ(Bytes(rfc->begin(), rfc->end()),
            hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
  const auto empty = hmacSha256({}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(Bytes(empty->begin(), empty->end()),
            hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  struct Case {
    const char* name;
    Bytes a;
    Bytes b;
    bool equal;
  };
  const Case cases[] = {
      {"both empty", {}, {}, true},
      {"same bytes", {1, 2, 3}, {1, 2, 3}, true},
      {"last byte differs", {1, 2, 3}, {1, 2, 4}, false},
      {"first byte differs", {0, 2, 3}, {1, 2, 3}, false},
      {"prefix is not equal", {1, 2}, {1, 2, 3}, false},
      {"empty against non-empty", {}, {0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal);
    EXPECT_EQ(constantTimeEqual(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace qs

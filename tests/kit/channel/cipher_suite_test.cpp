/*
 * Fixes the outward face of the suite type: which strings parse, what each suite prints and hashes
 * as, and when the hardened suite is offered. Parsing is exact and round-trips with rawValue. The
 * availability switch is process state held off by scoped objects, so the last test checks it
 * before, inside and after nested scopes.
 */
#include "kit/channel/cipher_suite.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qs {
namespace {

TEST(CipherSuite, AcceptsExactlyTheTwoRawValues) {
  struct Case {
    std::string raw;
    std::optional<CipherSuite::Value> expected;
  };
  // The last entry passes its length explicitly, since a plain literal would stop at the NUL and
  // turn into the accepted pq1.
  const Case cases[] = {
      {"classic", CipherSuite::classic},
      {"pq1", CipherSuite::pq1},
      {"PQ1", std::nullopt},
      {"Classic", std::nullopt},
      {"classic ", std::nullopt},
      {" pq1", std::nullopt},
      {"pq2", std::nullopt},
      {"", std::nullopt},
      {std::string("pq1\0", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("raw \"" + c.raw + "\"");
    const auto suite = CipherSuite::fromRaw(c.raw);
    // Stopping here on a mismatch keeps the dereference of c.expected below from reaching an empty
    // optional.
    ASSERT_EQ(suite.has_value(), c.expected.has_value());
    if (suite) {
      EXPECT_EQ(CipherSuite::Value(*suite), *c.expected);
    }
  }
}

TEST(CipherSuite, RawValuesTitlesAndHardness) {
  EXPECT_EQ(CipherSuite(CipherSuite::classic).rawValue(), "classic");
  EXPECT_EQ(CipherSuite(CipherSuite::pq1).rawValue(), "pq1");
  EXPECT_EQ(CipherSuite(CipherSuite::classic).title(), "Standard: X25519, ChaCha20-Poly1305");
  EXPECT_EQ(CipherSuite(CipherSuite::pq1).title(), "Hardened: X25519 + ML-KEM-1024, AES-256-GCM");
  EXPECT_FALSE(CipherSuite(CipherSuite::classic).isHardened());
  EXPECT_TRUE(CipherSuite(CipherSuite::pq1).isHardened());

  ASSERT_EQ(CipherSuite::allCases.size(), 2u);
  EXPECT_EQ(CipherSuite::allCases[0], CipherSuite::classic);
  EXPECT_EQ(CipherSuite::allCases[1], CipherSuite::pq1);
  for (const CipherSuite suite : CipherSuite::allCases) {
    EXPECT_EQ(CipherSuite::fromRaw(suite.rawValue()), suite);
    // The hash must equal that of the raw string, not merely be consistent between equal suites.
    EXPECT_EQ(std::hash<CipherSuite>{}(suite), std::hash<std::string_view>{}(suite.rawValue()));
  }
}

TEST(CipherSuite, HardenedIsAvailableUnlessATestSwitchesItOff) {
  EXPECT_TRUE(CipherSuite::hardenedAvailable());
  {
    CipherSuite::UnavailableForTesting off;
    EXPECT_FALSE(CipherSuite::hardenedAvailable());
    {
      // Overrides must nest: if the inner destructor simply switched the suite back on, the check
      // after this block would fail.
      CipherSuite::UnavailableForTesting nested;
      EXPECT_FALSE(CipherSuite::hardenedAvailable());
    }
    // Still off while the outer override lives.
    EXPECT_FALSE(CipherSuite::hardenedAvailable());
  }
  EXPECT_TRUE(CipherSuite::hardenedAvailable());
}

}  // namespace
}  // namespace qs

/*
 * Checks which texts count as a usable IPv4 host address and how a single octet is read. The table
 * runs whole addresses through isUsable, covering both number ranges and odd spellings. The second
 * test calls decimalOctet directly, where the value read or its absence can be seen.
 */
#include "kit/wire/known_hosts.h"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

TEST(KnownHostsUsable, AddressTable) {
  struct Case {
    // A std::string rather than a C string, so that a case can hold a NUL byte; the one that does
    // passes its length, 9, explicitly.
    std::string text;
    bool usable;
  };
  const Case cases[] = {
      {"10.0.0.2", true},
      {"192.168.1.20", true},
      {"169.1.2.3", true},
      {"172.16.0.1", true},
      {"223.255.255.255", true},
      {"0.1.2.3", false},
      {"127.0.0.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"169.254.10.10", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.256", false},
      {"a.b.c.d", false},
      {"", false},
      {"....", false},
      // Empty pieces are left out, not read as zero.
      {"1..2.3.4", true},
      {".1.2.3.4.", true},
      // Decimal whatever the leading zeros: "010" is ten, so 010.0.0.1 is 10.0.0.1 (not 8.0.0.1).
      {"010.0.0.1", true},
      {"000127.0.0.1", false},
      {"0000000000192.168.1.1", true},
      {"+5.1.2.3", true},
      {"-0.1.2.3", false},  // -0 reads as 0
      {"10.-0.0.1", true},
      {"10.-00.0.1", true},
      {"10.-1.0.1", false},
      {"10.+.0.1", false},
      {"10.-.0.1", false},
      {"10.++1.0.1", false},
      {"10.0.0.1 ", false},
      {" 10.0.0.1", false},
      {"10.0.0.0x1", false},
      {"10.0.0.1a", false},
      {"fe80::1", false},
      {std::string("10.0.0\0.1", 9), false},
      {"10.0.0.\xD9\xA1", false},  // an Arabic-Indic digit one is no ASCII digit
  };
  for (const auto& c : cases) {
    // Names the failing text, as every row shares one expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KnownHosts::isUsable(c.text), c.usable);
  }
}

TEST(KnownHostsUsable, OctetReading) {
  EXPECT_EQ(KnownHosts::decimalOctet("255"), 255);
  // Leading zeros do not count towards a length limit; only the value must stay within 255.
  EXPECT_EQ(KnownHosts::decimalOctet("00255"), 255);
  EXPECT_EQ(KnownHosts::decimalOctet("256"), std::nullopt);
  // Twenty nines exceed even 64 bits, so the reading must not wrap round into the octet range.
  EXPECT_EQ(KnownHosts::decimalOctet("99999999999999999999"), std::nullopt);
  EXPECT_EQ(KnownHosts::decimalOctet("+0"), 0);
  EXPECT_EQ(KnownHosts::decimalOctet("-000"), 0);
  EXPECT_EQ(KnownHosts::decimalOctet(""), std::nullopt);
}

}  // namespace
}  // namespace qs

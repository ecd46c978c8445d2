/*
 * Checks how text typed or pasted by a user becomes relay settings: server entries, certificate
 * pins, hex data, server lists and keys. Most tests are tables that pair an input with the parsed
 * value or with a rejection. The pin tests share one 32-byte value, kept as hex text and as bytes,
 * so an entry's pin, the pin parser and the digest comparison are measured against the same value.
 * Nothing here opens a connection.
 */
#include "kit/relay/relay.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/base/hex.h"

namespace qs {
namespace {

using Kind = Relay::Transport::Kind;

const std::string pinHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Built with hexDecode instead of Relay::pin, so the expected value does not come from the parser
// that the tests check.
Relay::Pin testPin() {
  Relay::Pin pin{};
  const auto bytes = hexDecode(pinHex);
  std::copy(bytes->begin(), bytes->end(), pin.begin());
  return pin;
}

// The last three fields keep their defaults in rows that must be rejected, where they are not
// compared.
struct EntryCase {
  const char* name;
  std::string text;
  bool preferTLS;
  bool parses;
  std::string host = {};
  std::uint16_t port = 0;
  Kind kind = Kind::none;
};

TEST(RelayEndpoint, ParsesEntries) {
  const std::string host253(253, 'a');
  const EntryCase cases[] = {
      {"name gets implicit TLS and the default port", "relay.example.com", false, true, "relay.example.com", 47810, Kind::system},
      {"name with port", "relay.example.com:443", false, true, "relay.example.com", 443, Kind::system},
      {"IPv4 literal stays plain", "192.0.2.7", false, true, "192.0.2.7", 47810, Kind::none},
      {"IPv4 literal with preferTLS", "192.0.2.7:9000", true, true, "192.0.2.7", 9000, Kind::system},
      {"127.1 is a name, not a literal", "127.1", false, true, "127.1", 47810, Kind::system},
      {"localhost stays plain", "LocalHost:5000", false, true, "LocalHost", 5000, Kind::none},
      {".local stays plain", "mac.local", false, true, "mac.local", 47810, Kind::none},
      {".localhost stays plain", "relay.localhost", false, true, "relay.localhost", 47810, Kind::none},
      {"tls scheme", "TLS://192.0.2.7", false, true, "192.0.2.7", 47810, Kind::system},
      {"tcp scheme", "tcp://relay.example.com", false, true, "relay.example.com", 47810, Kind::none},
      {"plain scheme beats preferTLS", "plain://relay.example.com", true, true, "relay.example.com", 47810, Kind::none},
      {"stacked schemes: the last cut decides", "tls://tcp://relay.example.com", false, true, "relay.example.com", 47810, Kind::none},
      {"surrounding white space and line breaks", " \t relay.example.com:1\n", false, true, "relay.example.com", 1, Kind::system},
      {"bracketed IPv6 with port", "[::1]:4000", false, true, "::1", 4000, Kind::none},
      {"bracketed IPv6 without port", "[2001:db8::1]", false, true, "2001:db8::1", 47810, Kind::none},
      {"bare IPv6 keeps the whole text as host", "2001:db8::1", false, true, "2001:db8::1", 47810, Kind::none},
      {"bare IPv6 with preferTLS", "2001:db8::1", true, true, "2001:db8::1", 47810, Kind::system},
      {"bracketed IPv6 with a zone is a literal", "[fe80::1%eth0]:4000", false, true, "fe80::1%eth0", 4000, Kind::none},
      {"bare IPv6 with a numeric zone", "fe80::1%2", false, true, "fe80::1%2", 47810, Kind::none},
      {"a zone after no address is a name", "[relay%eth0]:4000", false, true, "relay%eth0", 4000, Kind::system},
      {"an empty zone is no literal", "[fe80::1%]:4000", false, true, "fe80::1%", 4000, Kind::system},
      {"pin with capital prefix", "relay.example.com#SHA256=" + pinHex, false, true, "relay.example.com", 47810, Kind::pinned},
      {"host of 253 characters", host253, false, true, host253, 47810, Kind::system},
      {"leading zeros in the port", "relay.example.com:0080", false, true, "relay.example.com", 80, Kind::system},
      {"open bracket without close", "[::1", false, false},
      {"close bracket then colon and nothing", "[::1]:", false, false},
      {"close bracket then something else", "[::1]x", false, false},
      {"port 0", "relay.example.com:0", false, false},
      {"port above 65535", "relay.example.com:65536", false, false},
      {"empty port", "relay.example.com:", false, false},
      {"signed port", "relay.example.com:+80", false, false},
      {"port with blank", "relay.example.com: 80", false, false},
      {"other fragment", "relay.example.com#pin=" + pinHex, false, false},
      {"pin that is not 32 bytes", "relay.example.com#sha256=0011", false, false},
      {"host of 254 characters", std::string(254, 'a'), false, false},
      {"host with a path", "relay.example.com/path", false, false},
      {"host with inner space", "relay example.com", false, false},
      {"empty", "   ", false, false},
      {"scheme only", "tls://", false, false},
      {"empty host before port", ":80", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto endpoint = Relay::Endpoint::parse(c.text, c.preferTLS);
    // ASSERT ends the test on a mismatch, so the field checks below run only for an endpoint that
    // was expected and is there.
    ASSERT_EQ(endpoint.has_value(), c.parses);
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->transport.kind, c.kind);
    // The entry keeps the text as given, white space, scheme and pin included, even where host and
    // port are cut out of it.
    EXPECT_EQ(endpoint->text, c.text);
  }
}

TEST(RelayEndpoint, PinnedEntryCarriesThePinAndTransportsCompareByPin) {
  // The tcp scheme alone would mean plain; the pin behind it still makes the transport pinned.
  const auto endpoint = Relay::Endpoint::parse("tcp://relay.example.com#sha256=" + pinHex, false);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->transport, Relay::Transport::pinnedTo(testPin()));
  Relay::Pin other = testPin();
  // One flipped bit in the last byte must make the transports differ, so the comparison has to
  // cover the whole pin.
  other[31] ^= 1;
  EXPECT_NE(endpoint->transport, Relay::Transport::pinnedTo(other));
  EXPECT_NE(Relay::Transport::plain(), Relay::Transport::systemTrust());
}

TEST(RelayPin, ReadsHexWithColonsAndBase64) {
  std::string colons;
  // Puts a colon before each pair but the first: "00:11:22" and so on, the way fingerprints are
  // commonly printed.
  for (std::size_t i = 0; i < pinHex.size(); i += 2) colons += (i ? ":" : "") + pinHex.substr(i, 2);
  // toupper is defined for unsigned char values and EOF only, hence the cast.
  for (auto& ch : colons) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Relay::pin(colons), testPin());
  // White space in the middle, as a line wrap leaves it, does not split or shorten the pin.
  EXPECT_EQ(Relay::pin(" " + pinHex.substr(0, 32) + "\n" + pinHex.substr(32)), testPin());
  EXPECT_EQ(Relay::pin("ABEiM0RVZneImaq7zN3u/wARIjNEVWZ3iJmqu8zd7v8="), testPin());
  EXPECT_FALSE(Relay::pin("ABEiM0RVZneImaq7zN3u/w=="));  // 16 bytes
  // Still 64 characters, but "zz" is not hex. Read as Base64, that length would give 48 bytes, not
  // 32.
  EXPECT_FALSE(Relay::pin(pinHex.substr(0, 62) + "zz"));
  EXPECT_FALSE(Relay::pin(""));
}

TEST(RelayHexData, AcceptsEvenPairsOfEitherCaseUpTo64Characters) {
  EXPECT_EQ(Relay::hexData(""), Bytes{});
  EXPECT_EQ(Relay::hexData("0aFf"), (Bytes{0x0a, 0xff}));
  EXPECT_FALSE(Relay::hexData("abc"));
  EXPECT_FALSE(Relay::hexData("zz"));
  // 64 digits are 32 bytes and still fit. 66 is even too, so it is the length that rejects the
  // next one.
  EXPECT_TRUE(Relay::hexData(std::string(64, 'a')));
  EXPECT_FALSE(Relay::hexData(std::string(66, 'a')));
}

TEST(RelayServerList, SplitsDedupesAndKeepsFive) {
  // The second "a" is dropped without using up a place, so "e" is still the fifth entry; "f" and
  // "g" fall off the end.
  EXPECT_EQ(Relay::serverList("a, b;c\td\ne  a f g"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Duplicates are found by exact text: a difference in case makes two entries.
  EXPECT_EQ(Relay::serverList("A a"), (std::vector<std::string>{"A", "a"}));
  EXPECT_EQ(Relay::serverList(" ,; "), std::vector<std::string>{});
  EXPECT_EQ(Relay::serverList("a\u00A0b"), (std::vector<std::string>{"a", "b"}));  // no-break space is White_Space
  // The entry with the open bracket is skipped and the others are kept, so the IPv4 entry moves up
  // to index 1.
  const auto parsed = Relay::endpoints("relay.example.com [::1 192.0.2.1:9", false);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[1].host, "192.0.2.1");
}

TEST(RelayKey, NormalisingRemovesBlanksZeroWidthSpacesAndMarksAnywhere) {
  // The blanks inside the key go as well as those at its ends, which repairs a key that was
  // wrapped or spaced out when copied.
  EXPECT_EQ(Relay::normalizedKey(" ab c\t\n\u200Bd\uFEFFe\u2028 "), "abcde");
  EXPECT_EQ(Relay::normalizedKey("k\u00ADey"), "k\u00ADey");  // a soft hyphen is no blank: it stays (and is forbidden)
}

TEST(RelayKey, ForbiddenScalars) {
  struct Case {
    std::string text;
    bool forbidden;
    bool forbiddenInServer;
  };
  // The ordinary space is what separates the two checks: a key may not hold one, a server text
  // may, since spaces part its entries. The other blanks and invisible characters are refused in
  // both, while letters with accents and emoji pass. The literal with \x7f is split in two because
  // "b" is a hex digit and would be taken into the escape.
  const Case cases[] = {
      {"plain-key_123", false, false},
      {"a b", true, false},
      {"a\tb", true, true},
      {"a\u00A0b", true, true},
      {"a\u00ADb", true, true},
      {"a\u200Db", true, true},
      {"a\u202Eb", true, true},
      {"a\u3000b", true, true},
      {"a\uFFFEb", true, true},
      {"a\x7f" "b", true, true},
      {"\u00E9t\u00E9 \U0001F600", true, false},
      {"\u00E9t\u00E9\U0001F600", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Relay::hasForbiddenCharacters(c.text), c.forbidden);
    EXPECT_EQ(Relay::hasForbiddenServerCharacters(c.text), c.forbiddenInServer);
  }
  // '!' and '~' are the two ends of visible ASCII, and U+00A1 comes right after the no-break
  // space, so these lines test the edges of the allowed ranges.
  EXPECT_TRUE(Relay::isAllowedScalar(U'!'));
  EXPECT_TRUE(Relay::isAllowedScalar(U'~'));
  EXPECT_FALSE(Relay::isAllowedScalar(U' '));
  EXPECT_TRUE(Relay::isAllowedScalar(U'\u00A1'));
}

TEST(RelayPin, MatchesTheDigestOfTheCertificateBytes) {
  // Three plain bytes serve as the certificate: matching hashes the bytes as they are and does not
  // parse them. The expected pin is the well-known SHA-256 digest of "abc".
  const Bytes der = {'a', 'b', 'c'};
  Relay::Pin abc{};
  const auto bytes = hexDecode("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::copy(bytes->begin(), bytes->end(), abc.begin());
  EXPECT_TRUE(Relay::matchesPin(der, abc));
  EXPECT_FALSE(Relay::matchesPin(der, testPin()));
}

}  // namespace
}  // namespace qs

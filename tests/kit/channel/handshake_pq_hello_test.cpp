// The limits of a hello that offers the hardened suite, and the name cut it uses.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kit/base/utf8.h"
#include "kit/channel/handshake.h"

namespace qs {
namespace {

// Lies within every limit, so in a case that changes one thing, that change alone decides the
// answer.
ClientHello offer() {
  ClientHello hello;
  hello.deviceName = "Tablet";
  hello.identityKey = Bytes(32, 1);
  hello.commitment = Bytes(32, 2);
  hello.suites = std::vector<std::string>{"pq1"};
  hello.kemKey = Bytes(1568, 3);
  hello.needsPairing = true;
  return hello;
}

TEST(HandshakeCheckPQHello, AnswersTrueOnlyWithinEveryLimit) {
  struct Case {
    const char* name;
    std::function<void(ClientHello&)> change;
    std::string hostName;
    bool passes;
  };
  // The cases below capture both names by reference, so the names have to live until the loop has
  // run its last case.
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  // Limits are tried on either side: eight suite names pass and nine fail, a suite name of 32
  // bytes passes and one of 33 fails, and a kemKey passes at 1568 bytes but not at 1567 or 1569.
  // The pairing request only has to be present; false passes as well as true.
  const Case cases[] = {
      {"plain offer", [](ClientHello&) {}, "Host", true},
      {"no suites", [](ClientHello& h) { h.suites.reset(); }, "Host", false},
      {"empty suites", [](ClientHello& h) { h.suites = std::vector<std::string>{}; }, "Host", false},
      {"suites without pq1", [](ClientHello& h) { h.suites = std::vector<std::string>{"pq2", "classic"}; }, "Host",
       false},
      {"pq1 in upper case", [](ClientHello& h) { h.suites = std::vector<std::string>{"PQ1"}; }, "Host", false},
      {"eight names of 1 to 32 bytes",
       [](ClientHello& h) {
         // Here pq1 stands last, behind names the host does not know, so finding it takes a search
         // of the whole list. Unknown names do no harm as long as they keep to the length limits.
         h.suites = std::vector<std::string>{"a", "bb", std::string(32, 'c'), "d", "e", "f", "g", "pq1"};
       },
       "Host", true},
      {"nine names", [](ClientHello& h) { h.suites = std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "pq1"}; },
       "Host", false},
      {"an empty name", [](ClientHello& h) { h.suites = std::vector<std::string>{"pq1", ""}; }, "Host", false},
      {"a 33-byte name", [](ClientHello& h) { h.suites = std::vector<std::string>{"pq1", std::string(33, 'x')}; },
       "Host", false},
      {"no kemKey", [](ClientHello& h) { h.kemKey.reset(); }, "Host", false},
      {"kemKey of 1567 bytes", [](ClientHello& h) { h.kemKey = Bytes(1567, 3); }, "Host", false},
      {"kemKey of 1569 bytes", [](ClientHello& h) { h.kemKey = Bytes(1569, 3); }, "Host", false},
      {"no pairing request", [](ClientHello& h) { h.needsPairing.reset(); }, "Host", false},
      {"pairing request false", [](ClientHello& h) { h.needsPairing = false; }, "Host", true},
      {"device name of 255 bytes", [&](ClientHello& h) { h.deviceName = name255; }, "Host", true},
      {"device name of 256 bytes", [&](ClientHello& h) { h.deviceName = name256; }, "Host", false},
      {"host name of 255 bytes", [](ClientHello&) {}, name255, true},
      {"host name of 256 bytes", [](ClientHello&) {}, name256, false},
      {"empty host name", [](ClientHello&) {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHello hello = offer();
    c.change(hello);
    EXPECT_EQ(Handshake::checkPQHello(hello, c.hostName), c.passes);
  }
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(HandshakeTruncatedName, CutsAtWholeCharactersWithin255Bytes) {
  const std::string grinning = "\xF0\x9F\x98\x80";            // U+1F600, 4 bytes
  const std::string eAcute = "e\xCC\x81";                      // e + combining acute: one character, 3 bytes
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"; // regional indicators D E: one character, 8 bytes
  const std::string family =                                   // man ZWJ woman ZWJ girl: one character, 18 bytes
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Whole characters are kept while the total stays within 255 bytes: 63 * 4 = 252, and a 64th
  // would make 256. After 254 letters a bare "e" would still fit, but with its accent it takes 3
  // bytes and goes as a whole. Half a flag would fit after 250 letters, yet the full flag ends at
  // 258. Nothing is skipped either: after 252 letters the 4-byte character ends the name, although
  // the "bc" behind it would fit.
  const Case cases[] = {
      {"short name kept", "Studio Mac", "Studio Mac"},
      {"empty name kept", "", ""},
      {"exactly 255 bytes kept", std::string(255, 'a'), std::string(255, 'a')},
      {"256 ASCII bytes lose one", std::string(256, 'a'), std::string(255, 'a')},
      {"300 bytes of 4-byte characters keep 63 of them", repeat(grinning, 75), repeat(grinning, 63)},
      {"a 4-byte character that ends exactly at 255 stays", "abc" + repeat(grinning, 70), "abc" + repeat(grinning, 63)},
      {"a combining mark is not split from its letter", std::string(254, 'a') + eAcute + "zz", std::string(254, 'a')},
      {"a combined letter that fits stays whole", std::string(252, 'a') + eAcute + "zz", std::string(252, 'a') + eAcute},
      {"a flag is not split", std::string(250, 'a') + flag + "z", std::string(250, 'a')},
      {"a joined family is not split", std::string(240, 'a') + family + "z", std::string(240, 'a')},
      {"the first character that would pass ends the name", std::string(252, 'a') + grinning + "bc",
       std::string(252, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cut = Handshake::truncatedName(c.input);
    EXPECT_EQ(cut, c.expected);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_TRUE(isValidUtf8(cut));
  }
}

TEST(HandshakeTruncatedName, RepairsInvalidUtf8SoTheNameCanTravelInJson) {
  // The byte 0xFF is replaced by U+FFFD, which takes 3 bytes, so a repaired name can grow: 5 bytes
  // become 7 here. Without the repair, encode() would refuse the whole message because of its
  // name.
  const std::string cut = Handshake::truncatedName("Mac \xFF");
  EXPECT_TRUE(isValidUtf8(cut));
  EXPECT_EQ(cut, "Mac \xEF\xBF\xBD");
}

}  // namespace
}  // namespace qs

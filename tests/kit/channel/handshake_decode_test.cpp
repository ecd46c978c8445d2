// The strict pre-check and the size limit in front of the JSON reader.

#include <gtest/gtest.h>

#include <string>

#include "kit/channel/handshake.h"

namespace qs {
namespace {

// Borrows the string's bytes without copying. A temporary passed in lives until the end of the
// full expression, which is enough for the calls below, but the view must not be stored.
ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// The bytes are a std::string because one case holds a NUL, which would end a plain C string
// early.
struct PrecheckCase {
  const char* name;
  std::string bytes;
  bool passes;
};

// The pre-check looks closely at the top level only. There it refuses duplicate or escaped keys
// and misplaced commas, while inside a nested value it tracks just strings and depth. What it lets
// through still has to pass the JSON reader, so a pass here does not mean that the text is valid
// JSON.
TEST(HandshakePrecheck, RefusesEachFaultItLooksFor) {
  // Three traces help when changing rows. In {"a":[1}} the first closing brace ends the depth
  // opened by the bracket and the second ends the object, so it passes. In {"a":[1,2]]} the value
  // is over at the first closing bracket, and the next byte is neither comma nor brace, so it
  // fails. For the two number fields the digits are counted, not the value: 65536 has five and
  // passes, 000002 has six and fails.
  const PrecheckCase cases[] = {
      // The object itself.
      {"plain object", R"({"a":1,"b":"x"})", true},
      {"white space of all four kinds", "{ \t\r\n\"a\" \t:\n 1 \r, \"b\":true\n}\r\n\t ", true},
      {"empty", "", false},
      {"leading space", R"( {"a":1})", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", false},
      {"array", "[1]", false},
      {"only a brace", "{", false},
      {"empty object is left to the reader", "{}", true},
      {"empty object with white space", "{ \n}", true},
      {"empty object then a byte", "{}x", false},
      // Keys.
      {"unquoted key", "{a:1}", false},
      {"key never closed", R"({"abc)", false},
      {"key with an escaped quote", R"({"a\"b":1})", false},
      {"key with an escaped letter", R"({"vers\u0069on":2})", false},
      {"key ending in a backslash pair", R"({"a\\":1})", false},
      {"duplicate key with equal values", R"({"version":2,"version":2})", false},
      {"duplicate unknown key", R"({"x":1,"y":2,"x":1})", false},
      {"keys differing in case are distinct", R"({"x":1,"X":1})", true},
      // Colon and value.
      {"missing colon", R"({"a" 1})", false},
      {"ends after the key", R"({"a")", false},
      {"ends after the colon", R"({"a":)", false},
      {"ends after the colon and white space", "{\"a\": \n", false},
      {"empty bare value", R"({"a":})", false},
      {"empty bare value before a comma", R"({"a":,"b":1})", false},
      {"string value never closed", R"({"a":"x})", false},
      {"string value with escaped quote", R"({"a":"x\"}"})", true},
      {"string holding braces and brackets", R"({"a":"}{][","b":1})", true},
      {"nested value whose strings hold brackets", R"({"a":{"b":"}}]","c":["]",{"d":"{"}]}})", true},
      {"nested value never closed", R"({"a":{"b":[1,2})", false},
      {"nested string never closed", R"({"a":["x]})", false},
      {"bracket kinds are not matched here", R"({"a":[1}})", true},
      {"nested keys are not checked", R"({"o":{"version":"x","version":-1,"k\u0065y":0}})", true},
      // After the value.
      {"ends after the value", R"({"a":1)", false},
      {"ends after the value and white space", "{\"a\":1 ", false},
      {"two values", R"({"a":1 2})", false},
      {"comma before the closing brace", R"({"a":1,})", false},
      {"comma and white space before the closing brace", "{\"a\":1, }", false},
      {"nested value followed by a bracket", R"({"a":[1,2]]})", false},
      // A bare value runs to the next comma, brace or white space; what it holds is the reader's to judge.
      {"bare value holding a semicolon", R"({"a":1;"b":2})", true},
      {"second object after the first", R"({"a":1}{"b":2})", false},
      {"NUL after the brace", std::string("{\"a\":1}\0", 8), false},
      {"form feed is not white space", "{\f\"a\":1}", false},
      // The two number fields.
      {"version 2", R"({"version":2})", true},
      {"version with leading zeros", R"({"version":00002})", true},
      {"version 65536 (too large, but five digits)", R"({"version":65536})", true},
      {"version with six digits", R"({"version":000002})", false},
      {"version as a text", R"({"version":"2"})", false},
      {"version 2.0", R"({"version":2.0})", false},
      {"version -2", R"({"version":-2})", false},
      {"version +2", R"({"version":+2})", false},
      {"version 2e0", R"({"version":2e0})", false},
      {"version null", R"({"version":null})", false},
      {"version true", R"({"version":true})", false},
      {"version as an array", R"({"version":[2]})", false},
      {"udpPort 47800", R"({"udpPort":47800})", true},
      {"udpPort as a text", R"({"udpPort":"47800"})", false},
      {"udpPort with a fraction", R"({"udpPort":47800.5})", false},
      {"udpPort with six digits", R"({"udpPort":478000})", false},
      {"other keys may hold any number", R"({"count":-2.5e3})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Prints the input on a mismatch, as the case name alone does not show which byte was in
    // question.
    EXPECT_EQ(Handshake::isStrictJSONObject(view(c.bytes)), c.passes) << c.bytes;
  }
}

// A valid standard hello padded with an unknown key to exactly `size` bytes.
std::string helloOfSize(std::size_t size) {
  // Has all the required keys, so the hello decodes, and leaves the string of an extra key open
  // for the filler. The reader accepts the unknown key.
  const std::string head =
      R"({"version":2,"deviceName":"d","identityKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
      R"("commitment":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","pad":")";
  const std::string tail = "\"}";
  // The filler length is an unsigned difference. A size below the fixed head and tail together
  // would wrap around to a huge number, so callers must ask for at least that much.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(HandshakeDecode, RefusesFramesOverTheLimitBeforeParsing) {
  const std::string atLimit = helloOfSize(4095);
  // Guards the helper itself: if the padding were off by one, the two checks around the limit
  // would prove nothing.
  ASSERT_EQ(atLimit.size(), 4095u);
  EXPECT_TRUE(Handshake::decode<ClientHello>(view(atLimit)).has_value());
  // One more filler character is the sole difference from the accepted frame, so the refusal is
  // due to the size. The largest frame allowed is thus 4095 bytes.
  const std::string overLimit = helloOfSize(4096);
  EXPECT_FALSE(Handshake::decode<ClientHello>(view(overLimit)).has_value());
}

TEST(HandshakeDecode, EachStepCanRefuse) {
  // Well below the limit, so the size check plays no part in the cases that build on it.
  const std::string good = helloOfSize(300);
  struct Case {
    const char* name;
    std::string frame;
    bool decodes;
  };
  // Several rows cut off the last byte, the closing brace, and append a further member with a new
  // end. The rows with empty keys are not refused for being empty, as the version 3 row decodes
  // with the same empty fields. What is left to refuse them is the missing commitment or the
  // version number.
  const Case cases[] = {
      {"valid hello", good, true},
      {"empty frame", "", false},
      {"space before the brace", " " + good, false},
      {"byte-order mark before the brace", "\xEF\xBB\xBF" + good, false},
      {"pre-check refuses a duplicate key", good.substr(0, good.size() - 1) + R"(,"deviceName":"d"})", false},
      {"pre-check refuses a trailing comma", good.substr(0, good.size() - 1) + ",}", false},
      {"reader refuses a missing key", R"({"version":2,"deviceName":"d","identityKey":""})", false},
      {"reader refuses version 65536", R"({"version":65536,"deviceName":"d","identityKey":"","commitment":""})",
       false},
      // JSON has no leading zeros; the pre-check lets them through and the reader refuses them.
      {"reader refuses a version with leading zeros",
       R"({"version":02,"deviceName":"d","identityKey":"","commitment":""})", false},
      {"reader refuses invalid UTF-8", "{\"version\":2,\"deviceName\":\"\xC0\xAF\",\"identityKey\":\"\",\"commitment\":\"\"}",
       false},
      {"reader refuses mismatched brackets inside a nested value", good.substr(0, good.size() - 1) + R"(,"n":[1}})",
       false},
      {"version 3 decodes (judged later)", R"({"version":3,"deviceName":"d","identityKey":"","commitment":""})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only success or failure is visible from outside, so the case names tell which of the steps
    // is meant to refuse.
    EXPECT_EQ(Handshake::decode<ClientHello>(view(c.frame)).has_value(), c.decodes);
  }
}

// Decoding is a template over the message type, and a type that skipped the pre-check would still
// pass the tests above, which use the client hello alone. Each frame here has one flaw for the
// pre-check to find: a repeated key, an escaped key, or a number that is not plain digits.
TEST(HandshakeDecode, EveryMessageTypeGoesThroughThePrecheck) {
  // Each is well-formed JSON that the reader alone would accept.
  EXPECT_FALSE(Handshake::decode<HostProof>(view(R"({"signature":"","signature":""})")).has_value());
  // The escape stands for the letter a, so a JSON reader would see the ordinary key "signature".
  // The pre-check refuses the spelling, not the name.
  EXPECT_FALSE(Handshake::decode<ClientReveal>(
                   view(R"({"ephemeralKey":"","nonce":"","needsPairing":false,"sign\u0061ture":""})"))
                   .has_value());
  EXPECT_FALSE(Handshake::decode<HostHello>(
                   view(R"({"version":2.0,"hostName":"","identityKey":"","ephemeralKey":"","nonce":"","udpPort":1})"))
                   .has_value());
  // 1e3 equals 1000 in value, but the port must be written as plain digits.
  EXPECT_FALSE(Handshake::decode<HostHello>(
                   view(R"({"version":2,"hostName":"","identityKey":"","ephemeralKey":"","nonce":"","udpPort":1e3})"))
                   .has_value());
  // The counterpart to the two refusals above: the same fields with 2 and 1000 written out decode,
  // so the empty strings were not the reason for the refusals.
  EXPECT_TRUE(Handshake::decode<HostHello>(
                  view(R"({"version":2,"hostName":"","identityKey":"","ephemeralKey":"","nonce":"","udpPort":1000})"))
                  .has_value());
}

}  // namespace
}  // namespace qs

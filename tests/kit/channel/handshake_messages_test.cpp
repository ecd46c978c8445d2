/*
 * Checks how the handshake messages turn into JSON and back. Sample messages go through encode(),
 * which gives nothing when a text cannot be written, and through Handshake::decode, which gives
 * nothing when a required field is missing or a field has the wrong form. The results are compared
 * with the original message or with hand-written JSON. Decoding judges the form of a field and not
 * its size or meaning, so empty keys and other versions are read here and left for the handshake
 * to refuse.
 */
#include "kit/channel/handshake_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kit/base/strict_json.h"
#include "kit/channel/handshake.h"

namespace qs {
namespace {

// Byte i is seed + 7 * i modulo 256, so filled(32, 1) starts 1, 8, 15. The fields of a sample get
// different seeds, so two fields swapped on the way make a round trip fail, which equal bytes
// would hide.
Bytes filled(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// A failed EXPECT does not end the test, so an empty optional has to be handled here and not
// dereferenced.
std::string text(const std::optional<Bytes>& bytes) {
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Borrows the characters of s. A temporary argument will do only while the view is used up within
// the same full expression, as in the decode calls below.
ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

ClientHello hardenedHello() {
  ClientHello hello;
  hello.deviceName = "Ana's iPad \xC3\xA9/\"quoted\"";
  hello.identityKey = filled(32, 1);
  hello.commitment = filled(32, 2);
  hello.suites = std::vector<std::string>{"pq1"};
  hello.kemKey = filled(1568, 3);
  hello.needsPairing = false;
  return hello;
}

HostHello hardenedHostHello() {
  HostHello hello;
  hello.hostName = "Studio";
  hello.identityKey = filled(32, 4);
  hello.ephemeralKey = filled(32, 5);
  hello.nonce = filled(16, 6);
  hello.udpPort = 65535;
  hello.suite = "pq1";
  hello.kemCiphertext = filled(1568, 7);
  return hello;
}

TEST(HandshakeMessages, EveryMessageSurvivesEncodingAndDecoding) {
  ClientHello standard = hardenedHello();
  standard.suites.reset();
  standard.kemKey.reset();
  standard.needsPairing.reset();
  HostHello classicAnswer = hardenedHostHello();
  classicAnswer.suite.reset();
  classicAnswer.kemCiphertext.reset();

  // An optional key that was reset must come back absent and not as an empty value, or the
  // comparison fails.
  for (const ClientHello& hello : {hardenedHello(), standard}) {
    EXPECT_EQ(Handshake::decode<ClientHello>(*hello.encode()), hello);
  }
  for (const HostHello& hello : {hardenedHostHello(), classicAnswer}) {
    EXPECT_EQ(Handshake::decode<HostHello>(*hello.encode()), hello);
  }
  for (const bool pairing : {false, true}) {
    const ClientReveal reveal{filled(32, 8), filled(16, 9), pairing, filled(64, 10)};
    EXPECT_EQ(Handshake::decode<ClientReveal>(*reveal.encode()), reveal);
  }
  const HostProof proof{filled(64, 11)};
  EXPECT_EQ(Handshake::decode<HostProof>(*proof.encode()), proof);
}

// The encoder's text: compact, optional keys left out when absent, "/" written as "\/".
TEST(HandshakeMessages, EncoderWritesCompactJsonWithoutAbsentKeys) {
  ClientHello hello;
  hello.deviceName = "a/b";
  hello.identityKey = Bytes(32, 0xFF);  // Base64 "//////..."
  hello.commitment = Bytes(32, 0);
  const std::string encoded = text(hello.encode());
  EXPECT_EQ(encoded.find(' '), std::string::npos);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(encoded.find("suites"), std::string::npos);
  EXPECT_EQ(encoded.find("kemKey"), std::string::npos);
  EXPECT_EQ(encoded.find("needsPairing"), std::string::npos);
  EXPECT_NE(encoded.find(R"("deviceName":"a\/b")"), std::string::npos);
  EXPECT_NE(encoded.find(R"("identityKey":"\/\/\/\/)"), std::string::npos);
  EXPECT_NE(encoded.find(R"("version":2)"), std::string::npos);
  // The text opens with a brace, so a slash is never at index 0 and i - 1 stays in range.
  for (std::size_t i = encoded.find('/'); i != std::string::npos; i = encoded.find('/', i + 1)) {
    EXPECT_EQ(encoded[i - 1], '\\') << "unescaped slash at " << i;
  }

  HostHello host = hardenedHostHello();
  host.suite.reset();
  host.kemCiphertext.reset();
  const std::string hostText = text(host.encode());
  EXPECT_EQ(hostText.find("suite"), std::string::npos);
  EXPECT_EQ(hostText.find("kemCiphertext"), std::string::npos);
  EXPECT_NE(hostText.find(R"("udpPort":65535)"), std::string::npos);

  // An absent request is left out, but false is a value and must be written: the hardened suite
  // accepts an offer that says false and refuses one that says nothing.
  hello.needsPairing = false;
  EXPECT_NE(text(hello.encode()).find(R"("needsPairing":false)"), std::string::npos);
}

TEST(HandshakeMessages, EncodingRefusesInvalidUtf8InsteadOfAlteringIt) {
  ClientHello hello = hardenedHello();
  // The byte 0xFF cannot occur in UTF-8. encode() answers with nothing, so the caller learns of
  // the bad name instead of sending a changed one.
  hello.deviceName = "bad \xFF name";
  EXPECT_FALSE(hello.encode().has_value());
}

constexpr const char* kKey32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The extra text goes right behind the last field and before the closing brace, so it must be
// empty or start with a comma.
std::string clientHelloWith(const std::string& extra) {
  return std::string(R"({"version":2,"deviceName":"d","identityKey":")") + kKey32 + R"(","commitment":")" +
         kKey32 + "\"" + extra + "}";
}

TEST(HandshakeMessages, ReadingFollowsTheFieldRules) {
  struct Case {
    const char* name;
    std::string json;
    bool decodes;
  };
  // A null counts as absent for an optional key but is refused for a required one such as
  // deviceName. The version has to fit 16 bits: 65535 is read and 65536 refused, while 0 and 3
  // pass. Base64 must be padded and use the standard alphabet, so "AAA" and "-_8=" fail.
  const Case cases[] = {
      {"plain standard hello", clientHelloWith(""), true},
      {"null optional keys read as absent", clientHelloWith(R"(,"suites":null,"kemKey":null,"needsPairing":null)"),
       true},
      {"unknown key ignored", clientHelloWith(R"(,"extra":{"deep":[1,{"x":null}]})"), true},
      {"escaped slash and unicode escape in values", clientHelloWith(R"(,"kemKey":"\/w==","x":"\u00e9")"), true},
      {"suites list of texts", clientHelloWith(R"(,"suites":["pq1","other"])"), true},
      {"suites with a number", clientHelloWith(R"(,"suites":["pq1",1])"), false},
      {"suites as a text", clientHelloWith(R"(,"suites":"pq1")"), false},
      {"needsPairing as a number", clientHelloWith(R"(,"needsPairing":1)"), false},
      {"needsPairing as a text", clientHelloWith(R"(,"needsPairing":"true")"), false},
      {"kemKey not Base64", clientHelloWith(R"(,"kemKey":"@@@@")"), false},
      {"kemKey URL-safe Base64", clientHelloWith(R"(,"kemKey":"-_8=")"), false},
      {"kemKey unpadded", clientHelloWith(R"(,"kemKey":"AAA")"), false},
      {"deviceName null", R"({"version":2,"deviceName":null,"identityKey":"","commitment":""})", false},
      {"deviceName missing", R"({"version":2,"identityKey":"","commitment":""})", false},
      {"deviceName a number", R"({"version":2,"deviceName":5,"identityKey":"","commitment":""})", false},
      {"identityKey missing", R"({"version":2,"deviceName":"d","commitment":""})", false},
      {"version 65535", R"({"version":65535,"deviceName":"d","identityKey":"","commitment":""})", true},
      {"version 65536", R"({"version":65536,"deviceName":"d","identityKey":"","commitment":""})", false},
      {"version 0", R"({"version":0,"deviceName":"d","identityKey":"","commitment":""})", true},
      {"keys in another order", R"({"commitment":"","identityKey":"","deviceName":"d","version":3})", true},
      {"empty object", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Handshake::decode<ClientHello>(view(c.json)).has_value(), c.decodes) << c.json;
  }
}

TEST(HandshakeMessages, HostHelloAndRevealRefuseWrongTypes) {
  // Left open after udpPort, so that each check supplies the number, any further keys and the
  // closing brace.
  const std::string port = R"({"version":2,"hostName":"h","identityKey":"","ephemeralKey":"","nonce":"","udpPort":)";
  EXPECT_TRUE(Handshake::decode<HostHello>(view(port + "0}")).has_value());
  EXPECT_FALSE(Handshake::decode<HostHello>(view(port + "70000}")).has_value());
  EXPECT_FALSE(Handshake::decode<HostHello>(view(port + R"(1,"suite":7})")).has_value());
  EXPECT_FALSE(Handshake::decode<HostHello>(view(port + R"(1,"kemCiphertext":true})")).has_value());

  // needsPairing is required in a reveal.
  EXPECT_FALSE(
      Handshake::decode<ClientReveal>(view(R"({"ephemeralKey":"","nonce":"","signature":""})")).has_value());
  EXPECT_FALSE(Handshake::decode<ClientReveal>(
                   view(R"({"ephemeralKey":"","nonce":"","needsPairing":null,"signature":""})"))
                   .has_value());
  EXPECT_FALSE(Handshake::decode<HostProof>(view(R"({"signature":5})")).has_value());
  // An unknown key is ignored, so what fails here is the missing signature.
  EXPECT_FALSE(Handshake::decode<HostProof>(view(R"({"proof":""})")).has_value());
}

TEST(PairingVerdict, RawValues) {
  EXPECT_EQ(PairingVerdict(PairingVerdict::accepted).rawValue(), "accepted");
  EXPECT_EQ(PairingVerdict(PairingVerdict::rejected).rawValue(), "rejected");
  EXPECT_EQ(PairingVerdict::fromRaw("accepted"), PairingVerdict::accepted);
  EXPECT_EQ(PairingVerdict::fromRaw("rejected"), PairingVerdict::rejected);
  // Only the exact text counts: a capital letter, a trailing space or surrounding quotes give no
  // verdict.
  for (const char* other : {"Accepted", "accepted ", "\"accepted\"", "", "yes"}) {
    EXPECT_FALSE(PairingVerdict::fromRaw(other).has_value()) << other;
  }
  EXPECT_EQ(std::hash<PairingVerdict>{}(PairingVerdict::accepted), std::hash<std::string_view>{}("accepted"));
}

}  // namespace
}  // namespace qs

/*
 * Checks how the claims are read out of a relay token and when they count as expired. The helpers
 * build a token from JSON text as three parts joined by dots: tag, encoded claims and a fixed last
 * part. TokenInfo::read must return the claims for a well-formed token and nullopt for other text,
 * such as a plain shared key, so a caller can tell the two apart.
 */
#include "kit/relay/relay_token.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/base/base64.h"

namespace qs {
namespace {

// Base64url without padding, as the relay service writes the claims.
std::string claims(const std::string& json) {
  const std::string_view text = json;
  // The ordinary encoder is used first and its output then changed: padding goes, and the two
  // characters that differ in the URL alphabet are swapped.
  std::string out = base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The last part is the same whatever the claims are; reading does not depend on its content, and
// one case leaves it empty.
std::string token(const std::string& json, const std::string& tag = "qr1") { return tag + "." + claims(json) + ".c2ln"; }

TEST(RelayTokenInfo, ReadsClaims) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Relay::TokenInfo> expected;
  };
  const Case cases[] = {
      {"all claims", token(R"({"sub":"Ann's Mac","exp":1900000000,"host":"abc"})"),
       Relay::TokenInfo{"Ann's Mac", 1900000000, "abc"}},
      {"no host", token(R"({"sub":"a","exp":5})"), Relay::TokenInfo{"a", 5, std::nullopt}},
      {"host as a number", token(R"({"sub":"a","exp":5,"host":7})"), Relay::TokenInfo{"a", 5, std::nullopt}},
      {"exp written 5.0 is whole", token(R"({"sub":"a","exp":5.0})"), Relay::TokenInfo{"a", 5, std::nullopt}},
      {"one padding character left off", token(R"({"sub":"ab","exp":5})"), Relay::TokenInfo{"ab", 5, std::nullopt}},
      {"two padding characters left off", token(R"({"sub":"abc","exp":5})"), Relay::TokenInfo{"abc", 5, std::nullopt}},
      {"empty signature part", "qr1." + claims(R"({"sub":"a","exp":5})") + ".", Relay::TokenInfo{"a", 5, std::nullopt}},
      {"pasted with blanks and a line break", "  " + token(R"({"sub":"a","exp":5})") + "\n",
       Relay::TokenInfo{"a", 5, std::nullopt}},
      {"url-safe characters", token(R"({"sub":"\u00ff\u00fe>","exp":5})"), Relay::TokenInfo{"\u00ff\u00fe>", 5, std::nullopt}},
      {"plain key", "just-a-shared-key", std::nullopt},
      {"four parts", token(R"({"sub":"a","exp":5})") + ".x", std::nullopt},
      {"other tag", token(R"({"sub":"a","exp":5})", "qr2"), std::nullopt},
      {"exp as a string", token(R"({"sub":"a","exp":"5"})"), std::nullopt},
      {"exp with a fraction", token(R"({"sub":"a","exp":5.5})"), std::nullopt},
      {"sub missing", token(R"({"exp":5})"), std::nullopt},
      {"claims not an object", token(R"([1,2])"), std::nullopt},
      {"claims not JSON", token("nope"), std::nullopt},
      {"claims not Base64url", "qr1.***.x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Relay::TokenInfo::read(c.text), c.expected);
  }
}

TEST(RelayTokenInfo, ExpiredAtTheExpirySecond) {
  // exp is the first second at which the token no longer holds: with 100, second 99 is valid and
  // 100 is not.
  const Relay::TokenInfo info{"a", 100, std::nullopt};
  EXPECT_FALSE(info.isExpired(99));
  EXPECT_TRUE(info.isExpired(100));
  EXPECT_TRUE(info.isExpired(101));
}

}  // namespace
}  // namespace qs

/*
 * Checks how relay settings given as text become a usable configuration. make splits and cleans
 * the server list and the key, and gives nothing when either ends up unusable; the validity tests
 * judge a text without changing it. The printed form hides the key.
 */
#include "kit/relay/relay_config.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qs {
namespace {

TEST(RelayConfig, KeepsUsableEntriesAndNormalisesTheKey) {
  struct Case {
    const char* name;
    std::string server;
    std::string key;
    std::optional<std::string> expectedServer;
    std::string expectedKey = {};
  };
  // Unparsable entries are dropped as long as a usable one remains, and entries past the fifth are
  // cut off. Blanks and zero-width spaces are removed from a key, but a soft hyphen makes it
  // invalid.
  const Case cases[] = {
      {"one usable, one unparsable", "relay.example.com, [::1", "k", "relay.example.com", "k"},
      {"nothing parses", "[::1 relay.example.com:0", "k", std::nullopt},
      {"separators become comma and space", "a.example;b.example\tc.example\nd.example", "k",
       "a.example, b.example, c.example, d.example", "k"},
      {"key blanks and zero-width spaces go", "a.example", " ab\u200Bc ", "a.example", "abc"},
      {"empty key after normalising", "a.example", " \u200B ", std::nullopt},
      {"six entries keep five", "a.x b.x c.x d.x e.x f.x", "k", "a.x, b.x, c.x, d.x, e.x", "k"},
      {"key with a soft hyphen", "a.example", "k\u00ADk", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = RelayConfig::make(c.server, c.key, true);
    ASSERT_EQ(config.has_value(), c.expectedServer.has_value());
    if (!config) continue;
    EXPECT_EQ(config->server, *c.expectedServer);
    EXPECT_EQ(config->key, c.expectedKey);
    EXPECT_TRUE(config->tls);
    EXPECT_TRUE(config->isValid());
  }
}

TEST(RelayConfig, KeyLengthCountsUtf16Units) {
  EXPECT_TRUE(RelayConfig::isValidKey(std::string(2048, 'k')));
  EXPECT_FALSE(RelayConfig::isValidKey(std::string(2049, 'k')));
  // The emoji is four bytes in UTF-8, so this key is 2050 bytes long and still fits the limit of
  // 2048 units.
  std::string astral = std::string(2046, 'k') + "\U0001F600";  // 2046 + 2 units
  EXPECT_TRUE(RelayConfig::isValidKey(astral));
  EXPECT_FALSE(RelayConfig::isValidKey(astral + "k"));
  EXPECT_FALSE(RelayConfig::isValidKey(""));
  EXPECT_EQ(utf16Length("a\u00E9\U0001F600"), 4u);
}

TEST(RelayConfig, ServerTest) {
  EXPECT_TRUE(RelayConfig::isValidServer("a.example b.example"));
  // Stricter than make, which accepts a tab between entries and rewrites it as a comma and a
  // space.
  EXPECT_FALSE(RelayConfig::isValidServer("a.example\tb.example"));
  EXPECT_FALSE(RelayConfig::isValidServer("a.x b.x c.x d.x e.x f.x"));
  EXPECT_FALSE(RelayConfig::isValidServer(""));
  EXPECT_FALSE(RelayConfig::isValidServer(" , "));
  EXPECT_FALSE(RelayConfig::isValidServer("a.example, [::1"));
  // Two names and a space make 507 characters and pass. The third name brings them to 517 and
  // fails, though three entries are within the five allowed, so the total length is limited too.
  EXPECT_TRUE(RelayConfig::isValidServer(std::string(253, 'a') + " " + std::string(253, 'b')));
  EXPECT_FALSE(RelayConfig::isValidServer(std::string(253, 'a') + " " + std::string(253, 'b') + " c.example"));
}

TEST(RelayConfig, DescriptionsHideTheKey) {
  const auto config = RelayConfig::unchecked("relay.example.com", "secret-key", true);
  EXPECT_EQ(config.description(), "RelayConfig(server: relay.example.com, key: <hidden>, tls: true)");
  std::ostringstream out;
  out << RelayConfig::unchecked("r", "secret-key", false);
  EXPECT_EQ(out.str(), "RelayConfig(server: r, key: <hidden>, tls: false)");
  EXPECT_EQ(out.str().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace qs

/*
 * Checks when a relay configuration sent by a host is taken over into the settings, and what is
 * recorded about its sender. apply() compares the stored values with the origin noted at the last
 * adoption: values that still match it may be replaced, while values the user typed or changed are
 * kept. The rules are tested on an in-memory store first. The later tests use AppRelaySettings,
 * which spreads its data over the preferences and a pair of key callbacks, and check what is
 * written there.
 */
#include "kit/device/relay_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/device/host_list_prefs.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

using RelaySetup::Outcome;

const Bytes hostA = {1, 2, 3};
const Bytes hostB = {4, 5, 6};

RelayConfig config(const std::string& key = "key-1", const std::string& server = "relay.example.com") {
  // Also builds configurations with an empty server or an overlong key, so that apply() itself has
  // to refuse them.
  return RelayConfig::unchecked(server, key, true);
}

TEST(RelaySetup, AdoptionRules) {
  struct Case {
    const char* name;
    MemoryRelaySettings store;
    RelayConfig config;
    Bytes hostID;
    bool direct;
    Outcome outcome;
  };
  // "AQID" is the Base64 form of the bytes 1, 2, 3, so this origin belongs to hostA.
  const RelaySetup::Origin originA{"A", "AQID", "relay.example.com", true};
  // The same values from A again are unchanged, but from B they are saved, because the origin must
  // then name B. A typed key is enough to make the entry the user's own, even when the server
  // holds only blanks. In the last row the stored server no longer equals the one in the origin,
  // so A may not overwrite it.
  Case cases[] = {
      {"through the relay", {}, config(), hostA, false, Outcome::notDirect},
      {"empty server", {}, config("k", ""), hostA, true, Outcome::invalid},
      {"key of 2049 units", {}, config(std::string(2049, 'k')), hostA, true, Outcome::invalid},
      {"no identity bytes", {}, config(), {}, true, Outcome::invalid},
      {"user typed a server", {"mine.example", "", false}, config(), hostA, true, Outcome::ownEntry},
      {"user typed only a key", {"  ", "my-key", false}, config(), hostA, true, Outcome::ownEntry},
      {"empty store", {}, config(), hostA, true, Outcome::saved},
      {"set up by A, B sends", {"relay.example.com", "key-1", true, originA}, config(), hostB, true, Outcome::saved},
      {"A sends the same again", {"relay.example.com", "key-1", true, originA}, config(), hostA, true, Outcome::unchanged},
      {"A sends a new key", {"relay.example.com", "key-1", true, originA}, config("key-2"), hostA, true, Outcome::saved},
      {"user edited the server since", {"edited.example", "key-1", true, originA}, config(), hostA, true, Outcome::ownEntry},
  };
  // Not const, because apply() writes into the store of the case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serverBefore = c.store.server();
    EXPECT_EQ(RelaySetup::apply(c.config, "Sender", c.hostID, c.direct, c.store), c.outcome);
    if (c.outcome == Outcome::saved) {
      EXPECT_EQ(c.store.server(), c.config.server);
      EXPECT_EQ(c.store.accessKey(), c.config.key);
      EXPECT_TRUE(c.store.tls());
      ASSERT_TRUE(RelaySetup::currentOrigin(c.store));
      EXPECT_EQ(c.store.origin()->hostName, "Sender");
    } else {
      // Every refusal, and the unchanged case too, must leave the server as it was.
      EXPECT_EQ(c.store.server(), serverBefore);
    }
  }
}

TEST(RelaySetup, HostNameCleaning) {
  // Nothing is left after cleaning, so a general word takes the place of the name.
  EXPECT_EQ(RelaySetup::cleanedHostName(" \n \u2028 "), "computer");
  EXPECT_EQ(RelaySetup::cleanedHostName(std::string(100, 'n')), std::string(64, 'n'));
  // The direction mark and the line break are removed, not replaced; the blank between the words
  // is the one that followed the break.
  EXPECT_EQ(RelaySetup::cleanedHostName(" Ann\u202E's\n Mac "), "Ann's Mac");
  EXPECT_EQ(HostListPrefs::cleanAlias("a\tb\u200Bc\u0085d\u00E9"), "abcd\u00E9");
  EXPECT_EQ(HostListPrefs::cleanAlias(""), "");
}

TEST(RelaySetup, ClearAndDropOrigin) {
  MemoryRelaySettings store("relay.example.com", "k", true, RelaySetup::Origin{"A", "AQID", "relay.example.com", true});
  // Server and TLS setting still match the origin, so it stays. After setTls(false) below they
  // differ, and the same call removes it.
  RelaySetup::dropOrigin(store, false);
  EXPECT_TRUE(store.origin());
  store.setTls(false);
  RelaySetup::dropOrigin(store, false);
  EXPECT_FALSE(store.origin());
  store.setOrigin(RelaySetup::Origin{"A", "AQID", "relay.example.com", false});
  // This origin matches the store again, so it is the true flag alone that removes it.
  RelaySetup::dropOrigin(store, true);
  EXPECT_FALSE(store.origin());
  RelaySetup::clear(store);
  EXPECT_EQ(store.server(), "");
  EXPECT_EQ(store.accessKey(), "");
  EXPECT_FALSE(store.tls());
}

class AppRelaySettingsTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  std::shared_ptr<PreferencesStore> defaults_ = std::make_shared<PreferencesStore>(folder_.path() + "/quillspan/preferences.json");
  std::string key_;
  // Comes last because it is built from defaults_. The access key travels through the two
  // callbacks into key_, outside the preferences.
  AppRelaySettings settings_{defaults_, [this] { return key_; }, [this](const std::string& k) { key_ = k; }};

  std::int64_t revision() {
    const auto value = defaults_->object(AppRelaySettings::setupRevisionKey);
    // A missing or non-integer revision counts as 0, the value before the first adoption.
    return value && value->asInteger() ? *value->asInteger() : 0;
  }
};

TEST_F(AppRelaySettingsTest, AdoptionWritesOriginAndServerTogetherAndRaisesTheRevision) {
  EXPECT_EQ(RelaySetup::apply(config(), "Mac", hostA, true, settings_), Outcome::saved);
  const auto values = defaults_->snapshot();
  EXPECT_EQ(values.at("relayServer"), PreferenceValue::text("relay.example.com"));
  EXPECT_EQ(values.at("relayTLS"), PreferenceValue::boolean(true));
  EXPECT_EQ(values.at("relaySetupBy"), PreferenceValue::text("Mac"));
  EXPECT_EQ(values.at("relaySetupByID"), PreferenceValue::text("AQID"));
  EXPECT_EQ(values.at("relaySetupServer"), PreferenceValue::text("relay.example.com"));
  EXPECT_EQ(values.at("relaySetupTLS"), PreferenceValue::boolean(true));
  EXPECT_EQ(values.count("key-1"), 0u);
  EXPECT_EQ(key_, "key-1");
  // The adoption writes several values but raises the revision only once.
  EXPECT_EQ(revision(), 1);
  EXPECT_EQ(RelaySetup::apply(config(), "Mac", hostA, true, settings_), Outcome::unchanged);

  // Removing the origin still raises the revision.
  settings_.setOrigin(std::nullopt);
  EXPECT_FALSE(settings_.origin());
  EXPECT_EQ(defaults_->snapshot().count("relaySetupBy"), 0u);
  // 2 and not 3: the repeated apply() that returned unchanged did not raise it.
  EXPECT_EQ(revision(), 2);
}

TEST_F(AppRelaySettingsTest, MalformedOriginReadsAsNone) {
  ASSERT_TRUE(defaults_->set("relaySetupBy", PreferenceValue::text("Mac"))) << folder_.path();
  // An id of the wrong type makes the whole origin read as absent, although the name is present.
  defaults_->set("relaySetupByID", PreferenceValue::integer(3));
  EXPECT_FALSE(settings_.origin());
  defaults_->set("relaySetupByID", PreferenceValue::text("AQID"));
  // Name and id are now valid, which is enough for an origin. The server was never set and reads
  // as empty, and a TLS value that is not a boolean reads as false.
  defaults_->set("relaySetupTLS", PreferenceValue::text("yes"));
  const auto origin = settings_.origin();
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->server, "");
  EXPECT_FALSE(origin->tls);
}

}  // namespace
}  // namespace qs

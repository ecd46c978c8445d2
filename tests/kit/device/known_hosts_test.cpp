/*
 * Checks the address lists remembered per host, KnownHosts for IP addresses and KnownMacs for MAC
 * addresses. Both keep at most four entries with the newest first, filter out unusable addresses
 * and store a map from host id to a list of texts. remember() merges into the host's list, and the
 * tests read the result back or compare snapshots of the whole store.
 */
#include "kit/device/known_hosts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/device/known_macs.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

using List = std::vector<std::string>;

class KnownHostsTest : public ::testing::Test {
 protected:
  // Declared before the store because the store's path is built from it.
  TempFolder folder_;
  PreferencesStore defaults_{folder_.path() + "/quillspan/preferences.json"};
};

TEST_F(KnownHostsTest, RememberMergesNewestFirst) {
  KnownHosts::remember({"10.0.0.7", "10.0.0.5", "10.0.0.8", "10.0.0.9"}, "host", defaults_);
  EXPECT_EQ(KnownHosts::addresses("host", defaults_), (List{"10.0.0.7", "10.0.0.5", "10.0.0.8", "10.0.0.9"}));

  KnownHosts::remember({"10.0.0.5", "fe80::1"}, "host", defaults_);
  EXPECT_EQ(KnownHosts::addresses("host", defaults_), (List{"10.0.0.5", "10.0.0.7", "10.0.0.8", "10.0.0.9"}));

  // A fifth address pushes out the last one, 10.0.0.9.
  KnownHosts::remember({"192.168.1.2"}, "host", defaults_);
  EXPECT_EQ(KnownHosts::addresses("host", defaults_), (List{"192.168.1.2", "10.0.0.5", "10.0.0.7", "10.0.0.8"}));

  // The limit also holds within one call: the first four stay and the fifth is lost.
  KnownHosts::remember({"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4", "5.5.5.5"}, "other", defaults_);
  EXPECT_EQ(KnownHosts::addresses("other", defaults_), (List{"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4"}));
  EXPECT_EQ(KnownHosts::all(defaults_).size(), 2u);
}

TEST_F(KnownHostsTest, NothingUsableOrNoHostChangesNothing) {
  KnownHosts::remember({"10.0.0.7"}, "host", defaults_);
  const auto before = defaults_.snapshot();
  // Loopback and link-local addresses are filtered out. With nothing left, the old list must
  // survive rather than be replaced by an empty one.
  KnownHosts::remember({"127.0.0.1", "fe80::1", "169.254.1.1"}, "host", defaults_);
  KnownHosts::remember({"10.0.0.1"}, "", defaults_);
  KnownHosts::remember({}, "host", defaults_);
  EXPECT_EQ(defaults_.snapshot(), before);
}

TEST_F(KnownHostsTest, ForgetRemovesOneHost) {
  KnownHosts::remember({"10.0.0.7"}, "a", defaults_);
  KnownHosts::remember({"10.0.0.8"}, "b", defaults_);
  KnownHosts::forget("a", defaults_);
  EXPECT_TRUE(KnownHosts::addresses("a", defaults_).empty());
  EXPECT_EQ(KnownHosts::addresses("b", defaults_), List{"10.0.0.8"});
}

TEST_F(KnownHostsTest, MalformedStoredValuesReadEmptyAndAreReplaced) {
  const PreferenceValue good = PreferenceValue::list({PreferenceValue::text("10.0.0.1")});
  // One wrong entry spoils the whole value: in the third case the list of "a" is fine, but the
  // plain text under "b" makes everything read as empty.
  const PreferenceValue malformed[] = {
      PreferenceValue::text("10.0.0.1"),
      PreferenceValue::list({good}),
      PreferenceValue::map({{"a", good}, {"b", PreferenceValue::text("10.0.0.2")}}),
      PreferenceValue::map({{"a", PreferenceValue::list({PreferenceValue::integer(1)})}}),
  };
  for (const auto& value : malformed) {
    ASSERT_TRUE(defaults_.set(KnownHosts::preferenceKey, value));
    ASSERT_TRUE(defaults_.set(KnownMacs::preferenceKey, value));
    EXPECT_TRUE(KnownHosts::all(defaults_).empty());
    EXPECT_TRUE(KnownMacs::all(defaults_).empty());
    // Writing over a malformed value starts from an empty map, so only "c" is left afterwards and
    // the readable part under "a" is gone too.
    KnownHosts::remember({"10.0.0.9"}, "c", defaults_);
    KnownMacs::remember({"02:00:00:00:00:01"}, "c", defaults_);
    EXPECT_EQ(KnownHosts::all(defaults_), (DevicePreferences::TextLists{{"c", {"10.0.0.9"}}}));
    EXPECT_EQ(KnownMacs::all(defaults_), (DevicePreferences::TextLists{{"c", {"02:00:00:00:00:01"}}}));
  }
}

TEST_F(KnownHostsTest, KnownMacsNormalizeAndMerge) {
  // Addresses are brought to lower case with colons before they are stored, so different spellings
  // of one address count as the same.
  KnownMacs::remember({"AA-BB-CC-DD-EE-01", "aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:03", "aa:bb:cc:dd:ee:04"}, "h",
                      defaults_);
  EXPECT_EQ(KnownMacs::macs("h", defaults_),
            (List{"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:03", "aa:bb:cc:dd:ee:04"}));
  // A new one goes first and the oldest drops; a known one moves to the front once.
  KnownMacs::remember({"aa:bb:cc:dd:ee:05", "01:00:5e:00:00:fb"}, "h", defaults_);
  EXPECT_EQ(KnownMacs::macs("h", defaults_),
            (List{"aa:bb:cc:dd:ee:05", "aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:03"}));
  KnownMacs::remember({"AA:BB:CC:DD:EE:02"}, "h", defaults_);
  EXPECT_EQ(KnownMacs::macs("h", defaults_),
            (List{"aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:05", "aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:03"}));

  const auto before = defaults_.snapshot();
  KnownMacs::remember({"aa:bb:cc:dd:ee:09"}, "", defaults_);
  // The all-zero address and text that is no MAC address are both skipped, leaving the store
  // unchanged.
  KnownMacs::remember({"00:00:00:00:00:00", "nonsense"}, "h", defaults_);
  EXPECT_EQ(defaults_.snapshot(), before);

  KnownMacs::forget("h", defaults_);
  // Forgetting a host that was never stored does no harm.
  KnownMacs::forget("never", defaults_);
  EXPECT_TRUE(KnownMacs::all(defaults_).empty());
  // Forgetting the last host leaves the preference key in place, with no hosts under it.
  EXPECT_TRUE(defaults_.object(KnownMacs::preferenceKey).has_value());
}

}  // namespace
}  // namespace qs

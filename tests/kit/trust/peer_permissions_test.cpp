/*
 * Covers the rights stored for each device under "peerPermissions": how gaps are filled, what a
 * write puts in the file, and what malformed or untrusted values read as. Rights are looked up by
 * key text, and whatever cannot be read falls back to the standard grant, which allows control,
 * clipboard and audio but not files or privacy. The last test uses a store under another name,
 * which keeps its entries apart.
 */
#include "kit/trust/peer_permissions.h"

#include <gtest/gtest.h>

#include "kit/trust/paired_peers.h"
#include "tests/kit/trust/peer_store_fixture.h"

namespace qs {
namespace {

using Stored = PeerPermissions::Stored;

// Builds the nested stored shape, a map from device to a map from right to boolean. It writes only
// the rights it is given, so a test can leave some out.
PreferenceValue storedValue(const Stored& stored) {
  PreferenceValue::Map map;
  for (const auto& [device, rights] : stored) {
    PreferenceValue::Map entry;
    for (const auto& [right, granted] : rights) entry.emplace(right, PreferenceValue::boolean(granted));
    map.emplace(device, PreferenceValue::map(entry));
  }
  return PreferenceValue::map(map);
}

const std::string padKey = "cGFk";
const std::string phoneKey = "cGhvbmU=";

TEST(PeerPermissions, EachRightMissingFromAnEntryTakesItsStandardValue) {
  struct Case {
    const char* name;
    // Only the names listed are stored. With control alone set to false, the other four come from
    // the standard grant, which gives false, true, true, false, false. Names match exactly:
    // "Control" does not touch control.
    std::map<std::string, bool> entry;
    DevicePermissions expected;
  } cases[] = {
      {"only control, refused", {{"control", false}}, {false, true, true, false, false}},
      {"an empty entry", {}, DevicePermissions::standard()},
      {"files and privacy granted", {{"files", true}, {"privacy", true}}, {true, true, true, true, true}},
      {"all five refused", {{"control", false}, {"clipboard", false}, {"audio", false}, {"files", false},
                            {"privacy", false}}, DevicePermissions::viewOnly()},
      {"other keys are ignored", {{"sound", false}, {"Control", false}, {"audio", false}},
       {true, true, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerStoreHost host;
    // Written through the protected store, so the group stays trusted and only the content of the
    // entry is tested. The value comes first, the name second.
    host.protect()->set(storedValue({{padKey, c.entry}}), "peerPermissions");
    const PeerPermissions rights(host.defaults);
    EXPECT_EQ(rights.permissions(padKey), c.expected);
    EXPECT_EQ(rights.permissions(phoneKey), DevicePermissions::standard()) << "a device with no entry";
  }
}

TEST(PeerPermissions, SetWritesAllFiveRightsAndKeepsTheOtherDevices) {
  PeerStoreHost host;
  host.protect();
  const PeerPermissions rights(host.defaults);
  ASSERT_TRUE(rights.set(DevicePermissions::standard(), phoneKey));
  ASSERT_TRUE(rights.set(DevicePermissions::viewOnly(), padKey));
  const Stored expected{
      {padKey, {{"control", false}, {"clipboard", false}, {"audio", false}, {"files", false}, {"privacy", false}}},
      {phoneKey, {{"control", true}, {"clipboard", true}, {"audio", true}, {"files", false}, {"privacy", false}}},
  };
  // Files and privacy are written out as false even though that is their standard value. A stored
  // entry therefore does not depend on the standard grant staying as it is.
  EXPECT_EQ(host.outside().object("peerPermissions"), storedValue(expected));
  EXPECT_EQ(rights.permissions(padKey), DevicePermissions::viewOnly());

  ASSERT_TRUE(rights.remove(padKey));
  EXPECT_EQ(rights.stored(), (Stored{{phoneKey, expected.at(phoneKey)}}));
  ASSERT_TRUE(rights.remove("bm9ib2R5"));
  EXPECT_EQ(rights.stored(), (Stored{{phoneKey, expected.at(phoneKey)}})) << "removing an absent entry";
}

TEST(PeerPermissions, StoredValuesOfTheWrongShapeReadAsStandardUntilTheNextWrite) {
  const std::pair<const char*, PreferenceValue> cases[] = {
      {"a right that is no boolean",
       PreferenceValue::map({{padKey, PreferenceValue::map({{"control", PreferenceValue::integer(0)}})}})},
      {"an entry that is no map", PreferenceValue::map({{padKey, PreferenceValue::boolean(false)}})},
      {"a list", PreferenceValue::list({})},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    PeerStoreHost host;
    // Written through the protected store again, so the fallback below is due to the shape. An
    // integer 0 does not count as a refusal; it makes the reading standard.
    host.protect()->set(value, "peerPermissions");
    const PeerPermissions rights(host.defaults);
    EXPECT_EQ(rights.permissions(padKey), DevicePermissions::standard());
    ASSERT_TRUE(rights.set(DevicePermissions::viewOnly(), phoneKey));
    // Only the phone's entry is left; the malformed one is not carried over.
    EXPECT_EQ(rights.stored().size(), 1u) << "the write replaced the value with a well-formed map";
  }
}

TEST(PeerPermissions, AnUntrustedGroupGivesEveryDeviceTheStandardGrant) {
  PeerStoreHost host;
  host.protect();
  const PeerPermissions rights(host.defaults);
  ASSERT_TRUE(rights.set(DevicePermissions::viewOnly(), padKey));
  ASSERT_TRUE(PairedPeers(host.defaults).add(deviceKey(1), "Pad"));
  // The edit touches the pairings, not the rights, yet both belong to one group. The view-only
  // entry is therefore no longer believed and reads as standard, although that is the wider grant.
  host.outside().set("pairedPeers", PreferenceValue::map({}));
  EXPECT_EQ(rights.permissions(padKey), DevicePermissions::standard());
  EXPECT_TRUE(rights.stored().empty());
}

TEST(PeerPermissions, AnotherKeyNameIsItsOwnPlainPreference) {
  PeerStoreHost host;
  host.protect();
  const PeerPermissions rights(host.defaults, "otherPermissions");
  EXPECT_EQ(rights.key(), "otherPermissions");
  ASSERT_TRUE(rights.set(DevicePermissions::viewOnly(), padKey));
  EXPECT_EQ(rights.permissions(padKey), DevicePermissions::viewOnly());
  // The same device under the default name is unaffected, so the two names share no entries.
  EXPECT_EQ(PeerPermissions(host.defaults).permissions(padKey), DevicePermissions::standard());
  EXPECT_TRUE(host.outside().object("otherPermissions"));
}

}  // namespace
}  // namespace qs

/*
 * Checks the set of marked devices kept under "hardenedPeers": its stored form, when a change
 * reaches the file, and what damaged or tampered values read as. Each test works through
 * HardenedPeers on its own PeerStoreHost and often compares the result with a second, plain store
 * opened on the same in-memory file. That plain store also plays the outside editor. Tests that
 * depend on trust call protect() before they mark anything.
 */
#include "kit/trust/hardened_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kit/trust/paired_peers.h"
#include "tests/kit/trust/peer_store_fixture.h"

namespace qs {
namespace {

// Keeps the order and any duplicates it is given, so a test can write an unsorted or repeated list
// on purpose.
PreferenceValue textList(const std::vector<std::string>& texts) {
  PreferenceValue::List list;
  for (const auto& t : texts) list.push_back(PreferenceValue::text(t));
  return PreferenceValue::list(list);
}

TEST(HardenedPeers, TheStoredArrayIsAlwaysInAscendingTextOrder) {
  std::vector<std::uint8_t> order{1, 2, 3, 4};
  // Computed once, before the loop below rearranges `order`. The sort is by key text, not by
  // number; here both agree, as the texts begin with AQ, Ag, Aw and BA.
  const auto sorted = [&] {
    std::vector<std::string> texts;
    for (auto n : order) texts.push_back(PairedPeers::keyText(deviceKey(n)));
    std::sort(texts.begin(), texts.end());
    return texts;
  }();
  // Starting from the ascending order, next_permutation passes through all 24 orders and then
  // returns false. The host is new each time, so no marks carry over.
  do {
    PeerStoreHost host;
    host.protect();
    const HardenedPeers marks(host.defaults);
    for (auto n : order) ASSERT_TRUE(marks.add(deviceKey(n)));
    EXPECT_EQ(host.outside().object("hardenedPeers"), textList(sorted));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(HardenedPeers, MarkingAndUnmarkingWriteOnlyWhenTheSetChanges) {
  PeerStoreHost host;
  host.protect();
  const HardenedPeers marks(host.defaults);
  ASSERT_TRUE(marks.add(deviceKey(1)));
  ASSERT_TRUE(marks.add(deviceKey(2)));
  EXPECT_TRUE(marks.contains(deviceKey(1)));

  // Drops the steps of the set-up, so the zeros below speak for the two calls alone.
  host.files->resetSteps();
  ASSERT_TRUE(marks.add(deviceKey(1)));
  EXPECT_EQ(host.files->steps(), 0) << "already marked";
  ASSERT_TRUE(marks.remove(PairedPeers::keyText(deviceKey(3))));
  EXPECT_EQ(host.files->steps(), 0) << "not marked";

  ASSERT_TRUE(marks.remove(PairedPeers::keyText(deviceKey(1))));
  EXPECT_FALSE(marks.contains(deviceKey(1)));
  EXPECT_EQ(marks.all(), (std::set<std::string>{PairedPeers::keyText(deviceKey(2))}));
}

TEST(HardenedPeers, UnmarkingAKeyThatIsNotThereLeavesATamperedGroupAsItIs) {
  PeerStoreHost host;
  host.protect();
  const HardenedPeers marks(host.defaults);
  ASSERT_TRUE(marks.add(deviceKey(1)));
  // This edit goes round the protected store, which is what makes the group untrusted.
  host.outside().set("hardenedPeers", textList({}));
  ASSERT_FALSE(host.pairingsTrusted());
  EXPECT_FALSE(marks.contains(deviceKey(1))) << "an untrusted group reads as never hardened";
  // The group reads as empty, so the key counts as absent and remove succeeds without writing.
  ASSERT_TRUE(marks.remove(PairedPeers::keyText(deviceKey(1))));
  EXPECT_FALSE(host.pairingsTrusted()) << "nothing was written";
  ASSERT_TRUE(marks.add(deviceKey(2)));
  EXPECT_TRUE(host.pairingsTrusted()) << "a mark is a write that starts the group afresh";
  // The planted empty list is kept under the ".rejected" name when the add replaces it.
  EXPECT_EQ(host.outside().object("hardenedPeers.rejected"), textList({}));
}

TEST(HardenedPeers, StoredValuesAreReadAsASetOfTexts) {
  const std::string a = PairedPeers::keyText(deviceKey(1));
  const std::string b = PairedPeers::keyText(deviceKey(2));
  struct Case {
    const char* name;
    PreferenceValue stored;
    std::set<std::string> expected;
  } cases[] = {
      {"unsorted, with a duplicate", textList({b, a, b}), {a, b}},
      {"an element that is no text", PreferenceValue::list({PreferenceValue::text(a), PreferenceValue::boolean(true)}),
       {}},
      {"a map", PreferenceValue::map({{a, PreferenceValue::boolean(true)}}), {}},
      {"a single text", PreferenceValue::text(a), {}},
  };
  // protect() is not called, so only the shape of the value decides. One element that is no text
  // voids the whole list, even though `a` beside it is well formed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerStoreHost host;
    host.outside().set("hardenedPeers", c.stored);
    const HardenedPeers marks(host.defaults);
    EXPECT_EQ(marks.all(), c.expected);
    EXPECT_EQ(marks.contains(deviceKey(1)), c.expected.count(a) != 0);
  }
}

TEST(HardenedPeers, MarkingIfPairedNeedsAPairing) {
  PeerStoreHost host;
  host.protect();
  const HardenedPeers marks(host.defaults);
  host.files->resetSteps();
  EXPECT_FALSE(marks.addIfPaired(deviceKey(1)));
  EXPECT_EQ(host.files->steps(), 0);
  EXPECT_FALSE(marks.contains(deviceKey(1)));

  // Both stores work on the same defaults, so a pairing made here is what addIfPaired finds.
  ASSERT_TRUE(PairedPeers(host.defaults).add(deviceKey(1), "Pad"));
  EXPECT_TRUE(marks.addIfPaired(deviceKey(1)));
  EXPECT_TRUE(marks.contains(deviceKey(1)));
}

}  // namespace
}  // namespace qs

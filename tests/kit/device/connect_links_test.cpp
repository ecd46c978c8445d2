/*
 * Checks links that open a connection to a paired computer, from the text of the URL to the table
 * of link IDs in the preferences. The first tests cover parsing, new IDs and the choice of route
 * without any store. The fixture's tests then run the table against the list of paired computers:
 * `targets` brings the table in line with that list and may draw random bytes for new IDs, while
 * `target` resolves a single ID. The last one puts a guard on the store to see what happens when
 * the paired list is changed behind its back.
 */
#include "kit/device/connect_links.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/base/base64.h"
#include "kit/crypto/scripted_random.h"
#include "kit/store/protected_defaults.h"
#include "kit/store/store_integrity.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

const Bytes keyA(32, 0xA1);
const Bytes keyB(32, 0xB2);
const Bytes keyC(32, 0xC3);

TEST(ConnectLinks, LinkIDFromURL) {
  const std::string id = "0123456789abcdef";
  struct Case {
    const char* name;
    std::string url;
    bool names;
  };
  // An accepted link is 29 characters up to the equals sign and 16 lowercase hex digits, 45 in
  // all. Only the scheme and host may differ in case. Length alone does not decide: the entries
  // with a NUL, without the slashes and with another scheme also have 45 bytes. The NUL entry
  // passes its size explicitly, as the string would otherwise end before that byte.
  const Case cases[] = {
      {"exact", "quillspan://connect?computer=" + id, true},
      {"scheme and host in capitals", "QUILLSPAN://Connect?computer=" + id, true},
      {"capital hex", "quillspan://connect?computer=0123456789ABCDEF", false},
      {"item name in capitals", "quillspan://connect?COMPUTER=" + id, false},
      {"second item", "quillspan://connect?computer=" + id + "&x=1", false},
      {"item twice", "quillspan://connect?computer=" + id + "&computer=" + id, false},
      {"slash after the host", "quillspan://connect/?computer=" + id, false},
      {"port", "quillspan://connect:80?computer=" + id, false},
      {"user", "quillspan://u@connect?computer=" + id, false},
      {"fragment", "quillspan://connect?computer=" + id + "#f", false},
      {"percent-encoded digit", "quillspan://connect?computer=%30123456789abcdef", false},
      {"percent-encoded in 45 bytes", "quillspan://connect?computer=%3023456789abcdef", false},
      {"trailing space", "quillspan://connect?computer=" + id + " ", false},
      {"trailing line feed", "quillspan://connect?computer=" + id + "\n", false},
      {"NUL", std::string("quillspan://connect?computer=0123456789abcde\0", 45), false},
      {"44 characters", "quillspan://connect?computer=0123456789abcde", false},
      {"46 characters", "quillspan://connect?computer=0123456789abcdef0", false},
      {"Cyrillic es in connect", "quillspan://\xD1\x81onnect?computer=" + id, false},
      {"no //", "quillspan:connect?computer=" + id + "ab", false},
      {"other scheme", "quillspun://connect?computer=" + id, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectLinks::linkID(c.url), c.names ? std::optional<std::string>(id) : std::nullopt);
  }
  // A URL built from a target must parse back to the same ID.
  EXPECT_EQ(ConnectLinks::linkID(ConnectLinks::url(ConnectTarget{id, keyA, "A"})), id);
}

TEST(ConnectLinks, NewLinkIDs) {
  // Eight bytes make 16 lowercase digits and leading zeros stay, so 0x00, 0x1f begin the ID as
  // "001f". The script is then used up, and the second call gives no ID.
  ScriptedRandom random(Bytes{0x00, 0x1f, 0xa0, 0xff, 0x12, 0x34, 0x56, 0x78});
  EXPECT_EQ(ConnectLinks::newLinkID(random), "001fa0ff12345678");
  EXPECT_EQ(ConnectLinks::newLinkID(random), std::nullopt);
  const auto fresh = ConnectLinks::newLinkID();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(ConnectLinks::isValidLinkID(*fresh));
  // In turn: 15 digits, a letter beyond f, capitals, and nothing at all.
  for (const char* bad : {"0123456789abcde", "0123456789abcdeg", "0123456789ABCDEF", ""}) {
    EXPECT_FALSE(ConnectLinks::isValidLinkID(bad)) << bad;
  }
}

TEST(ConnectRoutes, FirstMatchWins) {
  const ConnectTarget t{"0123456789abcdef", keyA, "Office"};
  // All three ways are open here and nearby wins. Next, "office" does not match "Office", so the
  // relay is chosen ahead of the known address; with the flag false the address is used, and with
  // no address either the computer is unreachable.
  EXPECT_EQ(ConnectRoutes::choose(t, {"Office"}, {"10.0.0.1"}, true), ConnectRoute::nearby);
  EXPECT_EQ(ConnectRoutes::choose(t, {"office"}, {"10.0.0.1"}, true), ConnectRoute::relay);
  EXPECT_EQ(ConnectRoutes::choose(t, {}, {"10.0.0.1"}, false), ConnectRoute::knownAddress);
  EXPECT_EQ(ConnectRoutes::choose(t, {}, {}, false), ConnectRoute::unreachable);
}

class ConnectLinksTest : public ::testing::Test {
 protected:
  // Runs after failed assertions too, and before the members are destroyed, so the store still
  // exists when its guard is taken off. Tests that never called protect() pass through here as
  // well.
  void TearDown() override { ProtectedDefaults::uninstall(*defaults_); }

  // Call this before pairing anything, so that the paired list is written with the guard already
  // in place.
  void protect() {
    auto guard = std::make_shared<ProtectedDefaults>(defaults_, std::make_shared<StoreIntegrity>(Bytes(32, 7)),
                                                     ProtectedDefaults::Group::deviceGroups());
    ProtectedDefaults::install(guard);
  }
  // Returns a copy, so a test can hold it and compare it with the table after later calls. A
  // missing or misshapen preference gives an empty map.
  PreferenceValue::Map table() {
    const auto value = defaults_->object(ConnectLinks::preferenceKey);
    return value && value->asMap() ? *value->asMap() : PreferenceValue::Map{};
  }
  // Writes the preference directly, so a test can plant entries such as a malformed ID or a second
  // link for one key.
  void setTable(const std::map<std::string, Bytes>& links) {
    PreferenceValue::Map map;
    for (const auto& [id, key] : links) map.emplace(id, PreferenceValue::text(PairedPeers::keyText(key)));
    ASSERT_TRUE(defaults_->set(ConnectLinks::preferenceKey, PreferenceValue::map(map)));
  }

  TempFolder folder_;
  // The members build on each other in this order: the folder gives the path, and the paired list
  // uses the store.
  std::shared_ptr<PreferencesStore> defaults_ =
      std::make_shared<PreferencesStore>(folder_.path() + "/quillspan/preferences.json");
  PairedPeers peers_{defaults_};
};

TEST_F(ConnectLinksTest, TableFollowsThePairedComputers) {
  ASSERT_TRUE(peers_.add(keyA, "beta"));
  ASSERT_TRUE(peers_.add(keyB, "Beta"));
  // A keeps its smaller link; a computer no longer paired and a malformed ID are dropped; B is new.
  setTable({{"00000000000000aa", keyA}, {"00000000000000ab", keyA}, {"00000000000000cc", keyC},
            {"00000000000000CC", keyA}});
  // Enough for exactly one ID, 000000000000000b, which must go to B; A needs none because it
  // already has a link.
  ScriptedRandom random(Bytes{0, 0, 0, 0, 0, 0, 0, 0x0b});
  const auto first = ConnectLinks::targets(peers_, *defaults_, random);
  ASSERT_EQ(first.size(), 2u);
  // Names equal but for case: by link ID.
  EXPECT_EQ(first[0], (ConnectTarget{"000000000000000b", keyB, "Beta"}));
  EXPECT_EQ(first[1], (ConnectTarget{"00000000000000aa", keyA, "beta"}));
  // Of the four planted entries only 00000000000000aa is left, joined by the new one for B.
  EXPECT_EQ(table().size(), 2u);

  // Steady: no randomness needed, nothing written.
  const auto before = defaults_->snapshot();
  // With an empty script any draw would fail, so getting the same targets shows that none was
  // needed.
  ScriptedRandom none(Bytes{});
  EXPECT_EQ(ConnectLinks::targets(peers_, *defaults_, none), first);
  EXPECT_EQ(defaults_->snapshot(), before);

  EXPECT_EQ(ConnectLinks::target("00000000000000aa", peers_, *defaults_), first[1]);
  EXPECT_EQ(ConnectLinks::target("00000000000000ab", peers_, *defaults_), std::nullopt);
  EXPECT_EQ(ConnectLinks::target("00000000000000AA", peers_, *defaults_), std::nullopt);

  // A is still paired, but `target` does not make a new link for it, so the ID stays unresolved
  // and only B's entry is left.
  ConnectLinks::forget(PairedPeers::keyText(keyA), *defaults_);
  EXPECT_EQ(ConnectLinks::target("00000000000000aa", peers_, *defaults_), std::nullopt);
  EXPECT_EQ(table().size(), 1u);
}

TEST_F(ConnectLinksTest, KeyThatDoesNotDecodeKeepsItsLinkButGivesNoTarget) {
  ASSERT_TRUE(defaults_->set(std::string(PairedPeers::key),
                             PreferenceValue::map({{"not base64!", PreferenceValue::text("odd")}})));
  // The table starts empty, so the single entry counted below was made by `targets` from the eight
  // scripted bytes, even though the peer itself is left out of the result.
  setTable({});
  ScriptedRandom random(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_TRUE(ConnectLinks::targets(peers_, *defaults_, random).empty());
  EXPECT_EQ(table().size(), 1u);
}

TEST_F(ConnectLinksTest, UntrustedPairingsLeaveTheTableAlone) {
  protect();
  ASSERT_TRUE(peers_.add(keyA, "A"));
  ASSERT_TRUE(peers_.add(keyB, "B"));
  const auto links = ConnectLinks::targets(peers_, *defaults_);
  ASSERT_EQ(links.size(), 2u);
  const auto tableBefore = table();

  // Edited from outside: the paired list is untrusted and reads as empty.
  const auto original = defaults_->object(std::string(PairedPeers::key));
  ASSERT_TRUE(original);
  ASSERT_TRUE(defaults_->set(std::string(PairedPeers::key),
                             PreferenceValue::map({{PairedPeers::keyText(keyC), PreferenceValue::text("C")}})));
  EXPECT_TRUE(peers_.all().empty());
  EXPECT_TRUE(ConnectLinks::targets(peers_, *defaults_).empty());
  // Brought in line with an empty list, the table would lose both links. It must stay whole, or
  // the same IDs could not resolve once the list is restored.
  EXPECT_EQ(table(), tableBefore);

  // Undoing the edit makes the same links resolve.
  ASSERT_TRUE(defaults_->set(std::string(PairedPeers::key), *original));
  EXPECT_EQ(ConnectLinks::targets(peers_, *defaults_), links);
  EXPECT_EQ(ConnectLinks::target(links[0].linkID, peers_, *defaults_), links[0]);
}

}  // namespace
}  // namespace qs

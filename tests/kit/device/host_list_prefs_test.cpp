/*
 * Checks what is remembered for each host (kind, alias, favourite mark, last use) and how a host
 * list is ordered from it. Setters and getters work on one PreferencesStore whose path lies in a
 * temporary folder, so a test writes through one call and reads back through another. Some tests
 * also put raw values under a preference key to see how unexpected content is read. The fixture
 * fixes the ICU default locale, so that results depending on it do not vary with the machine.
 */
#include "kit/device/host_list_prefs.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <string>

#include "kit/device/computer_prefs.h"
#include "kit/device/host_kind.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

using HostListPrefs::Sort;

class HostListPrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ICU default locale is shared by the whole process, so it is kept here and put back in
    // TearDown() for the tests that follow.
    saved_ = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
  }
  void TearDown() override {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved_, status);
  }

  // Must stay above defaults_, whose path is built from it. Members are destroyed in reverse
  // order, so the folder also outlives the store.
  TempFolder folder_;
  PreferencesStore defaults_{folder_.path() + "/quillspan/preferences.json"};
  icu::Locale saved_;
};

TEST(HostKind, FromOS) {
  struct Case {
    const char* os;
    HostKind kind;
  };
  // The text is matched by its beginning, ignoring case: "Win11" is Windows, but "wi" and "linu"
  // are too short and " windows" starts with a blank. Whatever does not match counts as a Mac, the
  // empty text included.
  const Case cases[] = {
      {"windows", HostKind::windows}, {"Win11", HostKind::windows},  {"WIN", HostKind::windows},
      {"wIn 10.0.22631", HostKind::windows}, {"wi", HostKind::mac}, {"linux", HostKind::linux},
      {"Linux 6.1", HostKind::linux}, {"LINUX", HostKind::linux},   {"linu", HostKind::mac},
      {"macOS 14", HostKind::mac},    {"", HostKind::mac},          {" windows", HostKind::mac},
  };
  for (const auto& c : cases) EXPECT_EQ(HostKinds::fromOS(c.os), c.kind) << c.os;
  EXPECT_EQ(HostKinds::label(HostKind::mac), "Mac");
  EXPECT_EQ(HostKinds::label(HostKind::linux), "PC");
  EXPECT_TRUE(HostKinds::isPC(HostKind::windows));
  for (HostKind kind : allHostKinds) EXPECT_EQ(HostKinds::fromRaw(HostKinds::rawValue(kind)), kind);
  // Raw values are compared exactly, unlike the OS text above, where "LINUX" is accepted.
  EXPECT_EQ(HostKinds::fromRaw("Linux"), std::nullopt);
}

TEST_F(HostListPrefsTest, KindsAreStoredPerHost) {
  HostKinds::store(HostKind::linux, "h", defaults_);
  // An empty host id stores nothing, as the second read below shows.
  HostKinds::store(HostKind::windows, "", defaults_);
  EXPECT_EQ(HostKinds::stored("h", defaults_), HostKind::linux);
  EXPECT_EQ(HostKinds::stored("", defaults_), std::nullopt);
  // Replaces the whole stored map with a kind that does not exist, which must read as no kind
  // rather than as a default one.
  ASSERT_TRUE(defaults_.set(HostKinds::preferenceKey, PreferenceValue::map({{"h", PreferenceValue::text("beos")}})));
  EXPECT_EQ(HostKinds::stored("h", defaults_), std::nullopt);
}

TEST_F(HostListPrefsTest, Aliases) {
  struct Case {
    const char* name;
    std::optional<std::string> alias;
    std::optional<std::string> stored;
  };
  // Cleaning comes before the length limit. In the last case two blanks, 60 b and one c make 63
  // characters; trimming leaves 61 and the cut then drops the c. Cutting first would leave only 58
  // b.
  const Case cases[] = {
      {"plain", "Office", "Office"},
      {"trimmed of blanks", "\t\u00A0 Office \u3000", "Office"},
      {"line break removed", "Off\nice", "Office"},
      {"format characters removed", "Off\u200Eice\u202E", "Office"},
      {"equal to the host id", "host-1", std::nullopt},
      {"blanks and line breaks only", " \t\r\n\u2028 ", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
      {"70 characters keep 60", std::string(70, 'a'), std::string(60, 'a')},
      {"cut after trimming", "  " + std::string(60, 'b') + "c", std::string(60, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an alias in place, so an expected nullopt proves that the old alias
    // was removed and not merely left unset.
    HostListPrefs::setAlias("previous", "host-1", defaults_);
    HostListPrefs::setAlias(c.alias, "host-1", defaults_);
    const auto all = HostListPrefs::aliases(defaults_);
    const auto found = all.find("host-1");
    EXPECT_EQ(found == all.end() ? std::nullopt : std::optional<std::string>(found->second), c.stored);
    EXPECT_EQ(HostListPrefs::displayName("host-1", defaults_), c.stored.value_or("host-1"));
  }
}

TEST_F(HostListPrefsTest, FavoritesSortAndTouch) {
  HostListPrefs::setFavorite("b", true, defaults_);
  HostListPrefs::setFavorite("a", true, defaults_);
  HostListPrefs::setFavorite("c", true, defaults_);
  HostListPrefs::setFavorite("c", false, defaults_);
  const auto stored = defaults_.object(HostListPrefs::favoritesKey);
  ASSERT_TRUE(stored && stored->asList());
  // The list is stored sorted: b was added before a, yet a comes first.
  EXPECT_EQ(*stored, PreferenceValue::list({PreferenceValue::text("a"), PreferenceValue::text("b")}));
  EXPECT_TRUE(HostListPrefs::isFavorite("a", defaults_));
  EXPECT_FALSE(HostListPrefs::isFavorite("c", defaults_));

  EXPECT_EQ(HostListPrefs::sort(defaults_), Sort::recent);
  HostListPrefs::setSort(Sort::name, defaults_);
  EXPECT_EQ(HostListPrefs::sort(defaults_), Sort::name);
  // "Name" differs from the stored form only by its capital letter, so it is unknown and the order
  // falls back to recent.
  ASSERT_TRUE(defaults_.set(HostListPrefs::sortKey, PreferenceValue::text("Name")));
  EXPECT_EQ(HostListPrefs::sort(defaults_), Sort::recent);

  // The clock is passed in, which makes the time exact. A fraction of .25 has an exact binary
  // form, so the comparison below can use plain equality.
  HostListPrefs::touch("a", defaults_, [] { return 1700000000.25; });
  HostListPrefs::touch("", defaults_, [] { return 1.0; });
  EXPECT_EQ(HostListPrefs::lastUsed(defaults_), (std::map<std::string, double>{{"a", 1700000000.25}}));
}

TEST_F(HostListPrefsTest, Order) {
  HostListPrefs::setFavorite("zeta", true, defaults_);
  HostListPrefs::setAlias("alpha", "id-3", defaults_);
  HostListPrefs::setAlias("Beta", "id-1", defaults_);
  HostListPrefs::setAlias("beta", "id-2", defaults_);
  HostListPrefs::setAlias("\u00E9cole", "id-4", defaults_);
  HostListPrefs::setAlias("ecole", "id-5", defaults_);
  const std::vector<std::string> ids = {"id-5", "id-4", "id-2", "id-1", "id-3", "zeta", "never"};
  // id-4, id-5 and never have no entry and count as never used. id-1 and id-2 share the time 30,
  // so the tie has to be settled by other means. zeta has the oldest time, so only its favourite
  // mark can put it first.
  const std::map<std::string, double> used = {{"id-3", 10}, {"id-1", 30}, {"id-2", 30}, {"zeta", 1}};

  // By name: the favourite first whatever its name; case ignored (ties by id), accents count.
  EXPECT_EQ(HostListPrefs::ordered(ids, used, Sort::name, defaults_),
            (std::vector<std::string>{"zeta", "id-3", "id-1", "id-2", "id-5", "id-4", "never"}));
  // By recent use: never used after every used host, those by name.
  EXPECT_EQ(HostListPrefs::ordered(ids, used, Sort::recent, defaults_),
            (std::vector<std::string>{"zeta", "id-1", "id-2", "id-3", "id-5", "id-4", "never"}));
}

TEST_F(HostListPrefsTest, ForgetKeepsOnlyTheKind) {
  HostKinds::store(HostKind::windows, "h", defaults_);
  HostListPrefs::setFavorite("h", true, defaults_);
  HostListPrefs::setAlias("Home", "h", defaults_);
  HostListPrefs::touch("h", defaults_, [] { return 5.0; });
  // watchOnly makes these settings differ from the default ones; otherwise the comparison after
  // forget() would prove nothing.
  ComputerSettings watching;
  watching.watchOnly = true;
  ComputerPrefs::save(watching, "h", defaults_);
  // A second host with the same settings shows that forget() touches only the host it is given.
  ComputerPrefs::save(watching, "other", defaults_);

  HostListPrefs::forget("h", defaults_);
  EXPECT_FALSE(HostListPrefs::isFavorite("h", defaults_));
  EXPECT_TRUE(HostListPrefs::aliases(defaults_).empty());
  EXPECT_TRUE(HostListPrefs::lastUsed(defaults_).empty());
  EXPECT_EQ(ComputerPrefs::settings("h", defaults_), ComputerSettings{});
  EXPECT_EQ(ComputerPrefs::settings("other", defaults_), watching);
  EXPECT_EQ(HostKinds::stored("h", defaults_), HostKind::windows);
}

}  // namespace
}  // namespace qs

/*
 * Exercises the security options kept as a map of texts under one preferences key, both with and
 * without an integrity-protected store registered over it. A Host gives a test its own in-memory
 * files, secret store and preferences; a second preferences object on the same path plays a writer
 * that bypasses the protection. Options are written through SecuritySettings or from outside, then
 * read back as typed values, as the raw map, or from the outside store. The outcomes to tell apart
 * are default values when nothing was set, protective values when the map cannot be trusted, and
 * per-option fallbacks when a stored text is not allowed.
 */
#include "kit/store/security_settings.h"

#include <gtest/gtest.h>

#include <thread>

#include "kit/store/protected_defaults.h"
#include "tests/support/fake_item_store.h"
#include "tests/support/fault_file_system.h"

namespace qs {
namespace {

using Values = PreferencesStore::Values;
using Dictionary = SecuritySettings::Dictionary;

PreferenceValue text(std::string v) { return PreferenceValue::text(std::move(v)); }

// Builds the stored form of an options map, with each entry a text value, so one helper serves
// both to plant a map from outside and to compare what ended up in the file.
PreferenceValue dictionaryValue(const Dictionary& d) {
  PreferenceValue::Map map;
  for (const auto& [k, v] : d) map.emplace(k, text(v));
  return PreferenceValue::map(map);
}

// The texts that a write starts from once the stored map is no longer trusted. It must agree with
// protectiveOptions below, which is the same set after parsing: "5" here is idleMinutes 5 there.
const Dictionary protective{{"requireHardened", "1"}, {"shareRelay", "0"},  {"lockOnEnd", "1"},
                            {"confirmConnections", "1"}, {"idleMinutes", "5"}, {"logRetentionMonths", "24"}};

struct Options {
  bool requireHardened;
  bool shareRelay;
  bool lockOnEnd;
  bool confirmConnections;
  int idleMinutes;
  int logRetentionMonths;
  friend bool operator==(const Options&, const Options&) = default;
};

// Takes all six options through their typed getters, so one comparison shows if any of them
// drifted. The order must match the fields of Options, since the initialisation is positional and
// four neighbouring fields are all bool.
Options read(const SecuritySettings& s) {
  return {s.requireHardened(), s.shareRelay(), s.lockOnEnd(), s.confirmConnections(), s.idleMinutes(),
          s.logRetentionMonths()};
}

// Values for options that were never set. They differ from the protective set in every field, so
// no getter can return the wrong set unnoticed.
const Options defaultOptions{false, true, false, false, 0, 12};
const Options protectiveOptions{true, false, true, true, 5, 24};

// Preferences with or without a protected store registered for them.
class Host {
 public:
  Host() : defaults(std::make_shared<PreferencesStore>("/home/u/.config/quillspan/preferences.json", files)) {}
  // Registration is tied to the preferences object and outlives the pointer returned by protect(),
  // so it is removed here. This also runs for hosts that never called protect().
  ~Host() { ProtectedDefaults::uninstall(*defaults); }

  // Reads the integrity secret from items, so a test that wants it unavailable must call
  // setUnavailable before this. Most tests ignore the result, because the registration alone
  // changes how SecuritySettings behaves.
  std::shared_ptr<ProtectedDefaults> protect() {
    KeychainIntegritySecret secret(items, "host");
    return ProtectedDefaults::start(defaults, ProtectedDefaults::Group::hostGroups(), secret);
  }
  // A separate object for the same path and files, with no protected store registered for it. Its
  // writes therefore leave the integrity code out of step with the map, and its reads show what is
  // really in the file.
  PreferencesStore outside() { return PreferencesStore(defaults->path(), files); }

  // Must be declared before defaults: members are initialised in declaration order, and the
  // constructor passes files to the store.
  std::shared_ptr<FaultFileSystem> files = std::make_shared<FaultFileSystem>();
  std::shared_ptr<FakeItemStore> items = std::make_shared<FakeItemStore>();
  std::shared_ptr<PreferencesStore> defaults;
};

TEST(SecuritySettings, DefaultsWhileNeverSetAndProtectiveValuesWhileUntrusted) {
  enum class Setup { plainEmpty, protectedEmpty, tampered, unsignedGroup, noSecret };
  struct Case {
    const char* name;
    Setup setup;
    Options expected;
    bool trusted;
  } cases[] = {
      {"plain preferences, nothing set", Setup::plainEmpty, defaultOptions, true},
      {"protected, nothing set", Setup::protectedEmpty, defaultOptions, true},
      {"protected, map edited outside", Setup::tampered, protectiveOptions, false},
      {"protected, code removed outside", Setup::unsignedGroup, protectiveOptions, false},
      {"no integrity secret", Setup::noSecret, protectiveOptions, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    if (c.setup == Setup::noSecret) host.items->setUnavailable(true);
    if (c.setup != Setup::plainEmpty) host.protect();
    const SecuritySettings settings(host.defaults);
    if (c.setup == Setup::tampered) {
      // A genuine write comes first, so the outside edit replaces a map that was properly stored.
      ASSERT_TRUE(settings.setShareRelay(true));
      host.outside().set("securitySettings", dictionaryValue({{"requireHardened", "0"}, {"idleMinutes", "0"}}));
    }
    // Nothing was ever set in this case, yet losing the code still makes the group untrusted. An
    // empty group that is protected and intact gives the defaults instead.
    if (c.setup == Setup::unsignedGroup) host.outside().set("integrity.settings", std::nullopt);
    EXPECT_EQ(read(settings), c.expected);
    EXPECT_EQ(settings.isTrusted(), c.trusted);
    // The separate query for hardening has to give the same answer as the getter, including the
    // strict answer when trust is lost.
    EXPECT_EQ(HardenedSetting::isRequired(host.defaults), c.expected.requireHardened);
  }
}

TEST(SecuritySettings, StoredTextsOfTheWrongFormNeverFailARead) {
  struct Case {
    const char* key;
    const char* stored;
    // A text must parse completely and then be an allowed value, or the option's own fallback
    // applies. "10" parses but is not allowed, giving 0; "+15" and "060" are accepted as 15 and
    // 60; the twenty-digit number overflows and gives 0. For logRetentionMonths the fallback is
    // 12, so "3.0" gives 12 and not 3.
    int expected;
  } numbers[] = {
      {"idleMinutes", "10", 0},  {"idleMinutes", "abc", 0},   {"idleMinutes", " 5", 0},
      {"idleMinutes", "5 ", 0},  {"idleMinutes", "+15", 15},  {"idleMinutes", "15", 15},
      {"idleMinutes", "-0", 0},  {"idleMinutes", "+", 0},     {"idleMinutes", "", 0},
      {"idleMinutes", "+-5", 0}, {"idleMinutes", "060", 60},  {"idleMinutes", "99999999999999999999", 0},
      {"idleMinutes", "\xef\xbc\x95", 0},  // a full-width digit five
      {"logRetentionMonths", "6", 12},    {"logRetentionMonths", "24", 24},  {"logRetentionMonths", "+3", 3},
      {"logRetentionMonths", "3.0", 12},  {"logRetentionMonths", "-3", 12},
  };
  for (const auto& c : numbers) {
    Host host;
    host.protect();
    const SecuritySettings settings(host.defaults);
    // The generic setter reports success even for texts such as "abc", so it falls to the typed
    // getter to cope with them.
    ASSERT_TRUE(settings.setString(c.stored, c.key));
    const int value = std::string(c.key) == "idleMinutes" ? settings.idleMinutes() : settings.logRetentionMonths();
    EXPECT_EQ(value, c.expected) << c.key << " = \"" << c.stored << "\"";
  }
  // Only the exact text "1" counts as true; even "01" and " 1" read as false.
  const std::pair<const char*, bool> booleans[] = {{"1", true}, {"0", false}, {"true", false}, {"yes", false},
                                                   {"", false},  {"01", false}, {" 1", false}};
  for (const auto& [stored, expected] : booleans) {
    Host host;
    host.protect();
    const SecuritySettings settings(host.defaults);
    ASSERT_TRUE(settings.setString(stored, "confirmConnections"));
    EXPECT_EQ(settings.confirmConnections(), expected) << "\"" << stored << "\"";
  }
}

TEST(SecuritySettings, ValuesThatAreNotAllowedAreWrittenAsTheFallback) {
  struct Case {
    const char* key;
    long long written;
    const char* stored;
  } cases[] = {
      {"idleMinutes", 10, "0"},  {"idleMinutes", 15, "15"}, {"idleMinutes", -5, "0"},
      {"idleMinutes", 0, "0"},   {"logRetentionMonths", 6, "12"}, {"logRetentionMonths", 3, "3"},
      {"logRetentionMonths", 24, "24"},
  };
  for (const auto& c : cases) {
    Host host;
    host.protect();
    const SecuritySettings settings(host.defaults);
    ASSERT_TRUE(std::string(c.key) == "idleMinutes" ? settings.setIdleMinutes(c.written)
                                                      : settings.setLogRetentionMonths(c.written));
    // The raw map is checked because the getter would hide the difference: 10 minutes reads as 0
    // whether "10" or "0" was stored. A missing key makes at() throw, which also fails the test.
    EXPECT_EQ(settings.dictionary().at(c.key), c.stored) << c.key << " " << c.written;
  }
}

TEST(SecuritySettings, AWriteAfterTamperingKeepsEveryOtherOptionStrict) {
  Host host;
  auto p = host.protect();
  const SecuritySettings settings(host.defaults);
  ASSERT_TRUE(settings.setShareRelay(true));
  // Stored legitimately as 0, but the later write does not bring it back: after the outside edit
  // the option ends at the protective 5.
  ASSERT_TRUE(settings.setIdleMinutes(0));
  const Dictionary tampered{{"requireHardened", "0"}, {"idleMinutes", "0"}, {"shareRelay", "1"}};
  host.outside().set("securitySettings", dictionaryValue(tampered));
  ASSERT_FALSE(settings.isTrusted());

  // This write rebuilds the map from the protective values and applies its one change, so the
  // edited "requireHardened" of "0" does not get signed along with it. Trust returns with the new
  // map.
  ASSERT_TRUE(settings.setShareRelay(false));
  Dictionary expected = protective;
  expected["shareRelay"] = "0";
  EXPECT_EQ(settings.dictionary(), expected);
  EXPECT_TRUE(settings.isTrusted());
  EXPECT_EQ(host.outside().object("shareRelay"), PreferenceValue::boolean(false));
  // The map that failed the check is kept under its own key instead of being lost when the new one
  // is written.
  EXPECT_EQ(host.outside().object("securitySettings.rejected"), dictionaryValue(tampered));
  EXPECT_EQ(read(settings), (Options{true, false, true, true, 5, 24}));
}

TEST(SecuritySettings, WithoutSecretWritesAreDropped) {
  Host host;
  host.items->setUnavailable(true);
  host.protect();
  const SecuritySettings settings(host.defaults);
  EXPECT_FALSE(settings.setRequireHardened(false));
  EXPECT_FALSE(settings.setIdleMinutes(0));
  // The protective values remain in force, as the refused writes could otherwise have relaxed
  // hardening and the idle limit.
  EXPECT_EQ(read(settings), protectiveOptions);
  EXPECT_FALSE(host.outside().object("securitySettings"));
  EXPECT_FALSE(host.outside().object("requireHardened")) << "no top-level copy of a dropped write";
}

TEST(SecuritySettings, OlderTopLevelBooleansAreReadOnlyWithoutAProtectedStore) {
  Host host;
  host.outside().set("requireHardened", PreferenceValue::boolean(true));
  host.outside().set("lockOnEnd", text("1"));  // not a boolean: ignored
  const SecuritySettings settings(host.defaults);
  EXPECT_TRUE(settings.requireHardened());
  EXPECT_FALSE(settings.lockOnEnd());
  // The older boolean is also visible through the text getter, converted to the form used in the
  // map.
  EXPECT_EQ(settings.string("requireHardened"), std::optional<std::string>("1"));

  // The same settings object changes behaviour here, so the protected store is looked up at read
  // time and not fixed at construction. With no map present, requireHardened falls back to its
  // default of false.
  host.protect();
  EXPECT_FALSE(settings.requireHardened()) << "a protected store reads the map alone";
}

TEST(SecuritySettings, WritesKeepTheTopLevelCopyBesideTheMap) {
  for (const bool isProtected : {false, true}) {
    Host host;
    if (isProtected) host.protect();
    const SecuritySettings settings(host.defaults);
    ASSERT_TRUE(settings.setLockOnEnd(true));
    ASSERT_TRUE(settings.setConfirmConnections(true));
    // The copy is a real boolean while the map holds "1", and it is written with or without
    // protection.
    EXPECT_EQ(host.outside().object("lockOnEnd"), PreferenceValue::boolean(true));
    EXPECT_FALSE(host.outside().object("confirmConnections")) << "never had a top-level form";
    EXPECT_EQ(settings.dictionary(), (Dictionary{{"lockOnEnd", "1"}, {"confirmConnections", "1"}}));
  }
}

// Only real booleans are carried over, so the text "yes" and the integer 1 are skipped. An
// existing map wins outright: lockOnEnd is not merged into it.
TEST(SecuritySettings, MigrationBuildsTheMapFromTheOlderBooleans) {
  struct Case {
    const char* name;
    Values before;
    std::optional<Dictionary> after;
  } cases[] = {
      {"booleans",
       {{"lockOnEnd", PreferenceValue::boolean(true)},
        {"shareRelay", PreferenceValue::boolean(false)},
        {"requireHardened", text("yes")}},
       Dictionary{{"lockOnEnd", "1"}, {"shareRelay", "0"}}},
      {"a map already there",
       {{"lockOnEnd", PreferenceValue::boolean(true)}, {"securitySettings", dictionaryValue({{"idleMinutes", "5"}})}},
       Dictionary{{"idleMinutes", "5"}}},
      {"nothing to migrate", {{"requireHardened", PreferenceValue::integer(1)}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    // Replaces the whole content in one update, so the case starts from exactly the listed values.
    host.outside().update([&](Values& v) { v = c.before; });
    SecuritySettings(host.defaults).migrateLegacyKeys();
    const auto stored = host.outside().object("securitySettings");
    if (!c.after) {
      // With nothing to carry over, the key stays absent; an empty map is not written.
      EXPECT_FALSE(stored);
    } else {
      EXPECT_EQ(stored, dictionaryValue(*c.after));
    }
  }
}

// One entry of another type discards the whole map, so the well-formed requireHardened of "1" is
// not honoured either and reads as its default.
TEST(SecuritySettings, AMapThatIsNotTextsToTextsReadsAsEmpty) {
  Host host;
  host.outside().set("securitySettings", PreferenceValue::map({{"requireHardened", text("1")},
                                                               {"idleMinutes", PreferenceValue::integer(5)}}));
  const SecuritySettings settings(host.defaults);
  EXPECT_TRUE(settings.dictionary().empty());
  EXPECT_FALSE(settings.requireHardened());
  host.outside().set("securitySettings", PreferenceValue::list({}));
  EXPECT_TRUE(settings.dictionary().empty());
}

// Each write reads the map, changes one entry and writes it back; writers on several threads must
// not undo one another's options.
TEST(SecuritySettings, ConcurrentWritersLoseNoOption) {
  for (const bool isProtected : {false, true}) {
    Host host;
    if (isProtected) host.protect();
    const SecuritySettings settings(host.defaults);
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
      // The last pass has i = 14, which is even, so this writer ends on true. By the same count
      // the others end on false, 30 and 3, whatever the interleaving.
      for (int i = 0; i < 15; ++i) settings.setRequireHardened(i % 2 == 0);
    });
    writers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) settings.setShareRelay(i % 2 == 1);
    });
    writers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) settings.setIdleMinutes(i % 2 == 0 ? 30 : 15);
    });
    writers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) settings.setLogRetentionMonths(i % 2 == 0 ? 3 : 24);
    });
    // All writers must finish before the check, and before settings and host, which they use by
    // reference, go out of scope.
    for (auto& w : writers) w.join();
    // The two options no thread touches must still have their default of false.
    EXPECT_EQ(read(settings), (Options{true, false, false, false, 30, 3})) << (isProtected ? "protected" : "plain");
    EXPECT_TRUE(settings.isTrusted());
  }
}

}  // namespace
}  // namespace qs

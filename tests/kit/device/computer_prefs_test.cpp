/*
 * Checks the settings kept for each computer, first as plain values and then in a preferences
 * file. Reading a stored map drops values of the wrong type or range, and the effective values
 * choose between a computer's own setting and the general one passed in. The fixture's tests save,
 * update and remove records through ComputerPrefs, all under one preference key, and then push the
 * table past 64 entries to see which record leaves. Last-use times for that come from
 * HostListPrefs, which shares the same store.
 */
#include "kit/device/computer_prefs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "kit/device/host_list_prefs.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

using Map = PreferenceValue::Map;

TEST(ComputerSettings, ReadingDropsWhatIsOutOfRange) {
  struct Case {
    const char* name;
    Map stored;
    ComputerSettings expected;
  };
  // Starts from default settings and changes only what the case names, so the comparison also
  // proves that the other fields stayed unset.
  const auto with = [](auto set) {
    ComputerSettings s;
    set(s);
    return s;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"fps 29", {{"fps", PreferenceValue::integer(29)}}, {}},
      {"fps 30", {{"fps", PreferenceValue::integer(30)}}, with([](auto& s) { s.fps = 30; })},
      {"fps 120 as a whole real", {{"fps", PreferenceValue::real(120.0)}}, with([](auto& s) { s.fps = 120; })},
      {"fps 121", {{"fps", PreferenceValue::integer(121)}}, {}},
      {"fps 60.5", {{"fps", PreferenceValue::real(60.5)}}, {}},
      {"fps as text", {{"fps", PreferenceValue::text("60")}}, {}},
      {"bitrate 0.5", {{"bitrate", PreferenceValue::real(0.5)}}, {}},
      {"bitrate 1 as an integer", {{"bitrate", PreferenceValue::integer(1)}}, with([](auto& s) { s.bitrateMbps = 1; })},
      {"bitrate 200", {{"bitrate", PreferenceValue::real(200)}}, with([](auto& s) { s.bitrateMbps = 200; })},
      {"bitrate 250", {{"bitrate", PreferenceValue::real(250)}}, {}},
      {"bitrate infinite", {{"bitrate", PreferenceValue::real(std::numeric_limits<double>::infinity())}}, {}},
      {"bitrate NaN", {{"bitrate", PreferenceValue::real(std::nan(""))}}, {}},
      {"density 0.4", {{"density", PreferenceValue::real(0.4)}}, {}},
      {"density 0.5", {{"density", PreferenceValue::real(0.5)}}, with([](auto& s) { s.density = 0.5; })},
      {"density 2.0", {{"density", PreferenceValue::real(2.0)}}, with([](auto& s) { s.density = 2.0; })},
      {"density 2.1", {{"density", PreferenceValue::real(2.1)}}, {}},
      {"density as a boolean", {{"density", PreferenceValue::boolean(true)}}, {}},
      {"keyLabels empty", {{"keyLabels", PreferenceValue::text("")}}, {}},
      {"keyLabels 40 characters", {{"keyLabels", PreferenceValue::text(std::string(40, 'k'))}},
       with([](auto& s) { s.keyLabels = std::string(40, 'k'); })},
      {"keyLabels 41 characters", {{"keyLabels", PreferenceValue::text(std::string(41, 'k'))}}, {}},
      {"keyLabels 40 flags", {{"keyLabels", PreferenceValue::text([] {
                                 std::string flags;
                                 // One flag is two code points of four UTF-8 bytes each, so 40
                                 // flags are 80 code points and 320 bytes. They are accepted where
                                 // 41 letters are not, so the limit counts visible characters, not
                                 // bytes or code points.
                                 for (int i = 0; i < 40; ++i) flags += "\U0001F1E9\U0001F1EA";
                                 return flags;
                               }())}},
       with([](auto& s) {
         // The label is still unset on the first pass, so the empty text stands in for it.
         for (int i = 0; i < 40; ++i) s.keyLabels = s.keyLabels.value_or("") + "\U0001F1E9\U0001F1EA";
       })},
      {"display with a blank", {{"display", PreferenceValue::text("main display")}}, {}},
      {"display not ASCII", {{"display", PreferenceValue::text("\u00E9cran")}}, {}},
      {"display", {{"display", PreferenceValue::text("4-ABC")}}, with([](auto& s) { s.displayID = "4-ABC"; })},
      {"flags as integers", {{"watchOnly", PreferenceValue::integer(1)}, {"own", PreferenceValue::integer(1)}}, {}},
      {"flags", {{"watchOnly", PreferenceValue::boolean(true)}, {"own", PreferenceValue::boolean(true)}},
       with([](auto& s) { s.watchOnly = s.hasOwnSettings = true; })},
      {"display mode in another case", {{"displayMode", PreferenceValue::text("MirrorMain")}}, {}},
      {"display mode", {{"displayMode", PreferenceValue::text("extendedVirtual")}},
       with([](auto& s) { s.displayMode = DisplayMode::extendedVirtual; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ComputerSettings read = ComputerSettings::fromDictionary(c.stored);
    EXPECT_EQ(read, c.expected);
    // Writing out what was read and reading it again must change nothing, so whatever passes the
    // reading limits also survives a save.
    EXPECT_EQ(ComputerSettings::fromDictionary(read.dictionary()), read);
  }
}

TEST(ComputerSettings, SetOwnAndEffectiveValues) {
  ComputerSettings s;
  EXPECT_TRUE(s.dictionary().empty());
  s.displayID = "d1";
  s.watchOnly = true;
  // The same limits hold here: 144 is above 120 and NaN is no density, so both end up unset, while
  // 50 is kept. The display and the watch-only flag are not arguments and keep their values.
  s.setOwn(DisplayMode::matchedVirtual, 144, 50, std::nan(""), "Mac");
  EXPECT_TRUE(s.hasOwnSettings);
  EXPECT_EQ(s.fps, std::nullopt);
  EXPECT_EQ(s.density, std::nullopt);
  EXPECT_EQ(s.bitrateMbps, 50);
  EXPECT_EQ(s.displayID, "d1");
  EXPECT_TRUE(s.watchOnly);
  // An unset value falls back to the argument even when the computer has its own settings: fps
  // gives 60, but the bitrate gives its own 50 instead of 20.
  EXPECT_EQ(s.effectiveFps(60), 60);
  EXPECT_EQ(s.effectiveBitrateMbps(20), 50);
  EXPECT_EQ(s.effectiveDisplayMode(DisplayMode::mirrorMain), DisplayMode::matchedVirtual);
  EXPECT_EQ(s.effectiveKeyLabels("PC"), "Mac");

  // Stored values count only when hasOwnSettings is set; here it is not, so 120 is passed over and
  // the argument 60 comes back.
  ComputerSettings notOwn;
  notOwn.fps = 120;
  notOwn.keyLabels = "Mac";
  EXPECT_EQ(notOwn.effectiveFps(60), 60);
  EXPECT_EQ(notOwn.effectiveKeyLabels("PC"), "PC");
}

class ComputerPrefsTest : public ::testing::Test {
 protected:
  // Must be declared before the store, whose path is built from it; members are initialised in
  // this order.
  TempFolder folder_;
  PreferencesStore defaults_{folder_.path() + "/quillspan/preferences.json"};

  static ComputerSettings watching() {
    ComputerSettings s;
    s.watchOnly = true;
    return s;
  }
  // Counts the saved computers; a missing preference or one that is not a map counts as 0.
  std::size_t stored() {
    const auto value = defaults_.object(ComputerPrefs::preferenceKey);
    return value && value->asMap() ? value->asMap()->size() : 0;
  }
};

TEST_F(ComputerPrefsTest, SaveReadUpdateRemove) {
  EXPECT_EQ(ComputerPrefs::settings("a", defaults_), ComputerSettings{});
  ComputerPrefs::save(watching(), "a", defaults_);
  EXPECT_EQ(ComputerPrefs::settings("a", defaults_), watching());
  // The update works on the stored record, so the watch-only flag saved above must survive next to
  // the new fps.
  ComputerPrefs::update("a", defaults_, [](ComputerSettings& s) { s.setOwn(std::nullopt, 90, {}, {}, {}); });
  EXPECT_EQ(ComputerPrefs::settings("a", defaults_).fps, 90);
  EXPECT_TRUE(ComputerPrefs::settings("a", defaults_).watchOnly);

  // A default record removes the entry.
  ComputerPrefs::save(ComputerSettings{}, "a", defaults_);
  EXPECT_EQ(stored(), 0u);

  ComputerPrefs::save(watching(), "b", defaults_);
  // A snapshot before and after shows that removing an absent computer leaves the preferences as
  // they were.
  const auto before = defaults_.snapshot();
  ComputerPrefs::remove("absent", defaults_);
  EXPECT_EQ(defaults_.snapshot(), before);
  ComputerPrefs::remove("b", defaults_);
  EXPECT_EQ(stored(), 0u);
}

TEST_F(ComputerPrefsTest, KeyLength) {
  // Keys of 256 characters and empty keys are not stored, and 255 is the longest that is.
  ComputerPrefs::save(watching(), std::string(256, 'k'), defaults_);
  ComputerPrefs::save(watching(), "", defaults_);
  EXPECT_EQ(stored(), 0u);
  ComputerPrefs::save(watching(), std::string(255, 'k'), defaults_);
  EXPECT_EQ(stored(), 1u);
}

TEST_F(ComputerPrefsTest, EntriesOfAnotherShapeAreIgnored) {
  ASSERT_TRUE(defaults_.set(ComputerPrefs::preferenceKey,
                            PreferenceValue::map({{"x", PreferenceValue::text("no")},
                                                  {"y", PreferenceValue::map(watching().dictionary())}})));
  // The text under x reads as default settings and does not spoil its neighbour y.
  EXPECT_EQ(ComputerPrefs::settings("x", defaults_), ComputerSettings{});
  EXPECT_EQ(ComputerPrefs::settings("y", defaults_), watching());
}

TEST_F(ComputerPrefsTest, EvictsLeastRecentlyUsedBeyond64) {
  // 64 computers: c00 used at 100, the others at 200 + i, except c10 and c11 never used.
  for (int i = 0; i < 64; ++i) {
    char key[8];
    // The two-digit padding keeps the order of the keys as text equal to their order as numbers,
    // which matters where equal times are settled by key.
    std::snprintf(key, sizeof key, "c%02d", i);
    ComputerPrefs::save(watching(), key, defaults_);
    // The clock is passed in, so the times are fixed: c00 gets 100, c01 gets 201 and c63 gets 263.
    if (i != 10 && i != 11) HostListPrefs::touch(key, defaults_, [i] { return i == 0 ? 100.0 : 200.0 + i; });
  }
  ASSERT_EQ(stored(), 64u);
  // The 65th, never used itself, evicts the oldest other: unused c10 before c11 (equal times, by key);
  // the computer just saved is never the one evicted.
  ComputerPrefs::save(watching(), "new", defaults_);
  EXPECT_EQ(stored(), 64u);
  EXPECT_EQ(ComputerPrefs::settings("c10", defaults_), ComputerSettings{});
  EXPECT_EQ(ComputerPrefs::settings("c11", defaults_), watching());
  EXPECT_EQ(ComputerPrefs::settings("new", defaults_), watching());
  // Now c11 and "new" both lack a last use, and c11 comes first by key, so it goes.
  ComputerPrefs::save(watching(), "new2", defaults_);
  EXPECT_EQ(ComputerPrefs::settings("c11", defaults_), ComputerSettings{});
  // Only "new" and "new2" are left at time 0 besides the one being saved, and "new" sorts first.
  // c00 stays, as its 100 is later than 0.
  ComputerPrefs::save(watching(), "new3", defaults_);
  EXPECT_EQ(ComputerPrefs::settings("new", defaults_), ComputerSettings{});  // no last use: time 0
  EXPECT_EQ(ComputerPrefs::settings("c00", defaults_), watching());
  EXPECT_EQ(stored(), 64u);
}

}  // namespace
}  // namespace qs

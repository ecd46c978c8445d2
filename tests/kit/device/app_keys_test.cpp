/*
 * Checks how an application identifier leads to its list of shortcut keys, with a shared default
 * list for identifiers that have none. It also checks that no two keys in a list have the same id.
 */
#include "kit/device/app_keys.h"

#include <gtest/gtest.h>

#include <set>

namespace qs {
namespace {

TEST(AppKeys, Lookup) {
  EXPECT_TRUE(AppKeys::hasKeys("com.apple.Safari"));
  EXPECT_EQ(AppKeys::keys("com.apple.Safari").front().title, "New Tab");
  EXPECT_FALSE(AppKeys::hasKeys("com.apple.safari"));
  // Comparing addresses proves that an unknown, empty or absent identifier gives the default list
  // itself, not an equal copy. The match is case-sensitive: "Safari" is found and "safari" is not.
  EXPECT_EQ(&AppKeys::keys("com.apple.safari"), &AppKeys::defaultKeys());
  EXPECT_EQ(&AppKeys::keys(""), &AppKeys::defaultKeys());
  EXPECT_EQ(&AppKeys::keys(std::nullopt), &AppKeys::defaultKeys());
  EXPECT_FALSE(AppKeys::hasKeys(std::nullopt));
  EXPECT_FALSE(AppKeys::hasKeys("org.gnome.Terminal"));
  EXPECT_TRUE(AppKeys::hasKeys("com.mitchellh.ghostty"));
  EXPECT_EQ(AppKeys::keys("dev.zed.Zed"), AppKeys::keys("com.microsoft.VSCode"));
  EXPECT_EQ(AppKeys::keys("com.apple.finder")[3], (AppKey{"Quick Look", "eye", MacKey::space, KeyModifiers()}));
  EXPECT_EQ(AppKeys::keys("com.apple.dt.Xcode").back().modifiers,
            (KeyModifiers{KeyModifiers::command, KeyModifiers::control}));
}

TEST(AppKeys, TitlesAreUniqueWithinEachList) {
  const char* ids[] = {"com.apple.Safari",    "com.google.Chrome",      "company.thebrowser.Browser",
                       "org.mozilla.firefox", "com.microsoft.edgemac",  "com.brave.Browser",
                       "com.apple.Terminal",  "com.googlecode.iterm2",  "dev.warp.Warp-Stable",
                       "com.mitchellh.ghostty", "com.microsoft.VSCode", "com.todesktop.230313mzl4w4u92",
                       "dev.zed.Zed",         "com.apple.dt.Xcode",     "com.apple.finder",
                       "com.apple.mail",      "com.apple.Notes",        "com.apple.iWork.Keynote",
                       "com.microsoft.Excel"};
  std::vector<const std::vector<AppKey>*> lists = {&AppKeys::defaultKeys()};
  for (const char* id : ids) {
    // Without this check a mistyped identifier would fall back to the default list and pass
    // unnoticed.
    ASSERT_TRUE(AppKeys::hasKeys(id)) << id;
    lists.push_back(&AppKeys::keys(id));
  }
  for (const auto* list : lists) {
    std::set<std::string> titles;
    // The `second` of an insert is false when the id is already in the set, so a repeat fails and
    // prints its title.
    for (const AppKey& key : *list) EXPECT_TRUE(titles.insert(key.id()).second) << key.title;
  }
  const AppKey a{"Find", "magnifyingglass", MacKey::f, KeyModifiers::command};
  AppKey b = a;
  // Equality looks at the key but the id does not: going from f to g makes the two unequal, yet
  // their ids still match.
  b.key = MacKey::g;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.id(), b.id());
}

}  // namespace
}  // namespace qs

// gtest first: Xlib, which the headers under test bring in, defines None and Bool as macros.
#include <gtest/gtest.h>

#include "platform/linux/linux_input_probes.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/xvfb_display.h"

namespace qs {
namespace {

TEST(KeyboardLanguage, OfLayouts) {
  struct Case {
    XkbLayout layout;
    const char* language;
    bool qwertz;
  };
  // The variant can change the language without changing the key arrangement: "ch" alone gives
  // "de", "ch" with "fr" gives "fr", and both stay QWERTZ. An unknown layout such as "xx" gives an
  // empty language, not a default.
  const Case cases[] = {
      {{"us", ""}, "en", false},        {{"gb", ""}, "en", false},      {{"de", "nodeadkeys"}, "de", true},
      {{"at", ""}, "de", true},         {{"ch", ""}, "de", true},       {{"ch", "fr"}, "fr", true},
      {{"fr", "azerty"}, "fr", false},  {{"ru", ""}, "ru", false},      {{"cn", ""}, "zh", false},
      {{"be", "nodeadkeys"}, "fr", false}, {{"ca", "eng"}, "en", false}, {{"xx", ""}, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyboardLanguageOfLayout(c.layout), c.language) << c.layout.layout << "(" << c.layout.variant << ")";
    EXPECT_EQ(isQwertzLayout(c.layout), c.qwertz) << c.layout.layout;
  }
}

TEST(KeyboardLanguage, FollowsTheServersLayout) {
  XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  LinuxInputProbes probes(xvfb.name(), [] { return true; });
  EXPECT_EQ(probes.keyboardLanguage(), "en");  // Xvfb starts with "us"
  for (const auto& [layout, language] : {std::pair{"de,us", "de"}, std::pair{"gb", "en"}, std::pair{"us", "en"}}) {
    // Naming the display keeps setxkbmap on the test's own server, away from the desktop of
    // whoever runs the test.
    const std::string command = std::string("setxkbmap -display ") + xvfb.name() + " -layout " + layout;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string answer;
    // The new layout may not show at once, so ask up to 100 times, 20 ms apart, about two seconds
    // in all. For "de,us" the first layout decides, giving "de".
    for (int i = 0; i < 100 && answer != language; ++i) {
      answer = probes.keyboardLanguage();
      if (answer != language) usleep(20000);
    }
    EXPECT_EQ(answer, language) << layout;
  }
  EXPECT_TRUE(probes.textFieldFocused());
}

TEST(KeyboardLanguage, NoDisplayGivesEmptyText) {
  // With an unreachable display and a null focus callback, both probes must still answer: empty
  // text and false.
  LinuxInputProbes probes("/nonexistent:9", nullptr);
  EXPECT_EQ(probes.keyboardLanguage(), "");
  EXPECT_FALSE(probes.textFieldFocused());
}

}  // namespace
}  // namespace qs

/*
 * Checks, on fixed inputs, how raw window property bytes become UTF-8, how a WM_CLASS value splits
 * into instance and class, and which source supplies an application's id and name.
 */
#include "platform/linux/window_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

using namespace std::string_literals;

TEST(WindowText, DecodesPropertyBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string utf8;
    std::string latin1;
  };
  // The s suffix keeps the bytes after the NUL, so the cut is really exercised. Read as Latin-1,
  // each byte becomes a character of its own: C3 A9 gives C3 83 C2 A9. Read as UTF-8, the three
  // bytes of a truncated sequence give one U+FFFD, not three.
  const Case cases[] = {
      {"plain", "Terminal", "Terminal", "Terminal"},
      {"cut at NUL", "Tab\0rest"s, "Tab", "Tab"},
      {"UTF-8 é", "Caf\xC3\xA9", "Caf\xC3\xA9", "Caf\xC3\x83\xC2\xA9"},
      {"Latin-1 é", "Caf\xE9", "Caf\xEF\xBF\xBD", "Caf\xC3\xA9"},
      {"truncated sequence", "ab\xF0\x9F\x98", "ab\xEF\xBF\xBD", "ab\xC3\xB0\xC2\x9F\xC2\x98"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowTextFromUtf8(c.bytes), c.utf8) << c.name;
    EXPECT_EQ(windowTextFromLatin1(c.bytes), c.latin1) << c.name;
  }
}

TEST(WindowText, ReadsWmClass) {
  auto both = parseWmClass("navigator\0Firefox\0"s);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->instance, "navigator");
  EXPECT_EQ(both->className, "Firefox");
  // The NUL after the class may be absent, but the one between the two parts is required.
  auto noLastNul = parseWmClass("xterm\0XTerm"s);
  ASSERT_TRUE(noLastNul);
  EXPECT_EQ(noLastNul->className, "XTerm");
  EXPECT_FALSE(parseWmClass("onlyinstance"));
  // An empty class is refused even with both NULs present.
  EXPECT_FALSE(parseWmClass("inst\0\0"s));
  EXPECT_FALSE(parseWmClass(""));
}

TEST(WindowText, NamesTheApplicationByTheFirstPresentId) {
  struct Case {
    const char* gtk;
    const char* kde;
    const char* wmClass;
    const char* comm;
    const char* id;
    const char* name;
  };
  // The id falls back through gtk, kde, wmClass and comm, while the name uses only the last two:
  // the first row takes its id from gtk but its name from wmClass.
  const Case cases[] = {
      {"org.gnome.TextEditor", "org.kde.kate", "Gedit", "gedit", "org.gnome.TextEditor", "Gedit"},
      {"", "org.kde.kate", "kate", "kate", "org.kde.kate", "kate"},
      {"", "", "Firefox", "firefox-esr", "Firefox", "Firefox"},
      {"", "", "", "xeyes", "xeyes", "xeyes"},
      {"", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    const WindowApplication app = windowApplication(c.gtk, c.kde, c.wmClass, c.comm);
    EXPECT_EQ(app.id, c.id);
    EXPECT_EQ(app.name, c.name);
  }
  EXPECT_EQ(processNameFromComm("bash\n"), "bash");
}

}  // namespace
}  // namespace qs

/*
 * Exercises the shortcut bar from a single custom shortcut up to its saved form. Sanitising and
 * labels are checked on shortcuts alone, then ordering, hiding, adding, moving and normalising on
 * a layout in memory, and last saving and loading through a preferences file in a temporary
 * folder. The boolean passed to the layout and store calls picks the PC list (true) or the Mac
 * list (false), which have different built-in entries and separate storage keys. Shortcuts come
 * from one helper whose defaults are valid, so a test spells out just the field it is about.
 */
#include "kit/device/shortcut_store.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_folder.h"

namespace qs {
namespace {

// The defaults form a shortcut that sanitises to itself, as the case "usable" proves. If a default
// stopped being valid, the cases that expect rejection would still pass, but for the wrong reason.
CustomShortcut shortcut(std::string id, std::string name = "Run", std::uint16_t keyCode = 15,
                        std::uint8_t modifiers = 1, std::string symbol = "play") {
  return CustomShortcut{std::move(id), std::move(name), keyCode, modifiers, std::move(symbol)};
}

// Reduces entries to their ids in list order, so one comparison covers both membership and order
// and a failure prints readable names.
std::vector<std::string> ids(const std::vector<ShortcutBarLayout::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.id());
  return out;
}

TEST(CustomShortcut, Sanitising) {
  struct Case {
    const char* name;
    CustomShortcut input;
    std::optional<CustomShortcut> output;
  };
  // An empty output means the whole shortcut is rejected; a filled one shows the repaired result.
  // Names are repaired where possible: in the long one, 23 letters and a space make up the first
  // 24 characters, and trimming after the cut leaves 23. Ids are never repaired: 64 bytes pass, 65
  // do not. Modifiers 31 sets all five low bits, and 32 is the first bit beyond them. An unknown
  // symbol does not reject the shortcut but becomes "command".
  const Case cases[] = {
      {"usable", shortcut("a"), shortcut("a")},
      {"name of spaces and controls", shortcut("a", " \t\x01\u200B "), std::nullopt},
      {"30 characters keep 24 without trailing spaces", shortcut("a", "abcdefghijklmnopqrstuvw xyzABCD"),
       shortcut("a", "abcdefghijklmnopqrstuvw")},
      {"name trimmed of space separators", shortcut("a", "\u3000Run\u00A0"), shortcut("a", "Run")},
      {"line feed removed", shortcut("a", "R\nun"), shortcut("a", "Run")},
      {"id with a space", shortcut("a b"), std::nullopt},
      {"id not ASCII", shortcut("\u00E9"), std::nullopt},
      {"id of 65 bytes", shortcut(std::string(65, 'i')), std::nullopt},
      {"id of 64 bytes", shortcut(std::string(64, 'i')), shortcut(std::string(64, 'i'))},
      {"empty id", shortcut(""), std::nullopt},
      {"key code 55 (command)", shortcut("a", "Run", 55), std::nullopt},
      {"key code 52 (no key)", shortcut("a", "Run", 52), std::nullopt},
      {"key code 128", shortcut("a", "Run", 128), std::nullopt},
      {"key code 126", shortcut("a", "Run", 126), shortcut("a", "Run", 126)},
      {"modifiers 32", shortcut("a", "Run", 15, 32), std::nullopt},
      {"modifiers 31", shortcut("a", "Run", 15, 31), shortcut("a", "Run", 15, 31)},
      {"symbol not allowed", shortcut("a", "Run", 15, 1, "heart"), shortcut("a", "Run", 15, 1, "command")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.input.sanitised(), c.output);
  }
}

TEST(CustomShortcut, Labels) {
  // 0x04 and 0x08 together make 12, which must read as Ctrl and Shift on a PC and as the two
  // matching signs on a Mac.
  const CustomShortcut ctrlShiftK = shortcut("k", "K", 40, 0x04 | 0x08);
  EXPECT_EQ(ctrlShiftK.label(true, KeyboardLayout::qwerty), "Ctrl+Shift+K");
  EXPECT_EQ(ctrlShiftK.label(false, KeyboardLayout::qwerty), "\u2303\u21E7K");
  // All five modifier bits are set here to pin the order of the parts: Fn comes last on a PC, but
  // first and followed by a space on a Mac. Key code 27 also depends on the keyboard layout,
  // giving SS on qwertz and a hyphen on qwerty.
  const CustomShortcut all = shortcut("m", "M", 27, 31);
  EXPECT_EQ(all.label(true, KeyboardLayout::qwertz), "Ctrl+Alt+Shift+Win+Fn+SS");
  EXPECT_EQ(all.label(false, KeyboardLayout::qwerty), "fn \u2303\u2325\u21E7\u2318-");
}

TEST(ShortcutBarLayout, EntriesAndOrder) {
  ShortcutBarLayout layout;
  // The saved order mixes an id from the Mac list, an unknown id and two PC ids. For a PC the
  // first two kinds are skipped, lock and copy lead, and the ten entries not mentioned follow in
  // their default order, 12 in all.
  layout.order = {"missionControl", "lock", "nonsense", "copy"};
  EXPECT_EQ(ids(layout.entries(true)),
            (std::vector<std::string>{"lock", "copy", "start", "taskView", "switchWindow", "paste", "undo",
                                      "closeWindow", "showDesktop", "previousSpace", "nextSpace", "screenshot"}));
  // The id skipped for the PC is still in the order, so it leads again when the same layout is
  // read for a Mac.
  EXPECT_EQ(layout.entries(false).front().id(), "missionControl");

  // Hiding twice must record the id once; otherwise showing it again could leave a second copy
  // behind.
  layout.setHidden("lock", true);
  layout.setHidden("lock", true);
  EXPECT_EQ(layout.hidden, std::vector<std::string>{"lock"});
  // Hidden entries stay in the full list and drop out of the visible one alone, so 12 becomes 11.
  EXPECT_EQ(layout.entries(true).size(), 12u);
  EXPECT_EQ(layout.visibleEntries(true).size(), 11u);
  EXPECT_TRUE(layout.isHidden("lock"));
  layout.setHidden("lock", false);
  EXPECT_TRUE(layout.hidden.empty());
}

TEST(ShortcutBarLayout, AddUpdateRemove) {
  ShortcutBarLayout layout;
  ASSERT_TRUE(layout.addCustom(shortcut("run"), false));
  EXPECT_EQ(layout.entries(false).front().id(), "custom:run");
  // Adding writes out the complete order, the new entry followed by the 11 built-in Mac entries,
  // even though the order was empty before.
  EXPECT_EQ(layout.order.size(), 12u);
  // Kept to prove that a refused add leaves the layout exactly as it was, with no half-made entry
  // in the order.
  const ShortcutBarLayout before = layout;
  EXPECT_FALSE(layout.addCustom(shortcut("run", "Other"), false));
  EXPECT_FALSE(layout.addCustom(shortcut("bad id"), false));
  EXPECT_EQ(layout, before);
  // With "run" already there, s1 to s23 bring the count to the limit of 24. The id s25 is new and
  // valid, so the refusal below can come only from the limit.
  for (int i = 1; i < 24; ++i) ASSERT_TRUE(layout.addCustom(shortcut("s" + std::to_string(i)), false));
  const ShortcutBarLayout full = layout;
  EXPECT_FALSE(layout.addCustom(shortcut("s25"), false));
  EXPECT_EQ(layout, full);

  // An update finds its shortcut by id and replaces it in place, so it is still the first one. An
  // id that is not there gives false.
  EXPECT_TRUE(layout.updateCustom(shortcut("run", "Go", 5, 2, "bolt")));
  EXPECT_EQ(layout.custom.front().name, "Go");
  EXPECT_FALSE(layout.updateCustom(shortcut("missing")));

  // Hidden first, so that the removal has three lists to tidy: the shortcuts, the order and the
  // hidden ids.
  layout.setHidden("custom:run", true);
  layout.removeCustom("run");
  EXPECT_EQ(layout.custom.size(), 23u);
  EXPECT_EQ(std::count(layout.order.begin(), layout.order.end(), "custom:run"), 0);
  EXPECT_TRUE(layout.hidden.empty());
}

TEST(ShortcutBarLayout, Move) {
  struct Case {
    const char* name;
    std::set<std::size_t> from;
    std::size_t to;
    std::vector<std::string> firstFive;
  };
  // Mac default: missionControl spotlight appSwitcher copy paste undo ...
  const Case cases[] = {
      {"first after the third", {0}, 3, {"spotlight", "appSwitcher", "missionControl", "copy", "paste"}},
      {"last to the front", {10}, 0, {"lock", "missionControl", "spotlight", "appSwitcher", "copy"}},
      {"two to the end", {0, 1}, 11, {"appSwitcher", "copy", "paste", "undo", "closeWindow"}},
      {"destination past the end", {0}, 99, {"spotlight", "appSwitcher", "copy", "paste", "undo"}},
      {"positions outside the list count", {2, 50}, 60, {"missionControl", "spotlight", "copy", "paste", "undo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutBarLayout layout;
    layout.move(c.from, c.to, false);
    const auto after = ids(layout.entries(false));
    // A size of 11 shows that no entry was lost or doubled, and it must hold before the next line
    // reaches five entries in.
    ASSERT_EQ(after.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 5), c.firstFive);
  }
  // Index 11 is the first one past the list, so nothing is there to move. The order must then stay
  // empty and not be filled with the defaults.
  ShortcutBarLayout untouched;
  untouched.move({11, 40}, 0, false);
  EXPECT_TRUE(untouched.order.empty());
}

TEST(ShortcutBarLayout, Normalizing) {
  ShortcutBarLayout layout;
  // These three and the 25 below make 28 shortcuts. The second "dup" and the one with key code 55
  // fall out first, and "dup" with n0 to n22 then fills the 24 places, so n23 and n24 are cut.
  layout.custom = {shortcut("dup", "First"), shortcut("dup", "Second"), shortcut("bad", "Bad", 55)};
  for (int i = 0; i < 25; ++i) layout.custom.push_back(shortcut("n" + std::to_string(i)));
  // Ids of dropped shortcuts, repeats and the 81-character id must all go. The length limit
  // applies to the raw list: these six and 194 copies use up the 200 places, although just three
  // ids survive.
  layout.order = {"custom:bad", "custom:dup", "lock", "lock", std::string(81, 'x'), "custom:n23"};
  for (int i = 0; i < 200; ++i) layout.order.push_back("copy");
  layout.order.push_back("paste");  // the 207th: past the first 200
  const ShortcutBarLayout clean = layout.normalized();
  ASSERT_EQ(clean.custom.size(), 24u);
  EXPECT_EQ(clean.custom[0].name, "First");
  EXPECT_EQ(clean.custom.back().id, "n22");
  EXPECT_EQ(clean.order, (std::vector<std::string>{"custom:dup", "lock", "copy"}));
  // Normalising a second time must change nothing, or a layout would keep shifting with repeated
  // loads and saves.
  EXPECT_EQ(clean.normalized(), clean);
}

class ShortcutStoreTest : public ::testing::Test {
 protected:
  // Writes raw bytes under the key without going through the store's own save, so a test can plant
  // data that save would not produce. A failed assertion here ends this helper but not the calling
  // test.
  void store(const std::string& text, bool pc = false) {
    ASSERT_TRUE(defaults_.set(pc ? ShortcutStore::pcKey : ShortcutStore::macKey,
                              PreferenceValue::bytes(Bytes(text.begin(), text.end()))));
  }
  // Both numbers are pasted in as JSON text, which lets a case pass a fraction, a quoted string, a
  // boolean or null.
  static std::string withShortcut(const std::string& keyCode, const std::string& modifiers = "1") {
    return R"({"custom":[{"id":"a","name":"A","keyCode":)" + keyCode + R"(,"modifiers":)" + modifiers +
           R"(,"symbol":"play"}],"order":["custom:a"],"hidden":[]})";
  }

  // Must be declared before the preferences store, whose initialiser uses its path; members are
  // built in this order and destroyed in reverse.
  TempFolder folder_;
  PreferencesStore defaults_{folder_.path() + "/quillspan/preferences.json"};
};

TEST_F(ShortcutStoreTest, RoundTripPerHostKind) {
  ShortcutBarLayout layout;
  ASSERT_TRUE(layout.addCustom(shortcut("run", "Run \u00E9"), true));
  layout.setHidden("lock", true);
  ShortcutStore::save(layout, true, defaults_);
  EXPECT_EQ(ShortcutStore::load(true, defaults_), layout);
  // The Mac key was not written, so loading for a Mac gives the default layout.
  EXPECT_EQ(ShortcutStore::load(false, defaults_), ShortcutBarLayout{});
  ASSERT_TRUE(defaults_.object(ShortcutStore::pcKey)->asBytes());

  // Saving a default layout removes the stored value instead of writing an empty one.
  ShortcutStore::save(ShortcutBarLayout{}, true, defaults_);
  EXPECT_FALSE(defaults_.object(ShortcutStore::pcKey).has_value());
}

TEST_F(ShortcutStoreTest, StoredDataThatFailsWhole) {
  // A value that does not fit its type, a missing field, a wrong top-level type or very deep
  // nesting discards everything and yields the default layout. 65536 is one more than 16 bits
  // hold, and 256 one more than 8 bits hold.
  const std::string cases[] = {
      withShortcut("65536"),
      withShortcut("-1"),
      withShortcut("1.5"),
      withShortcut("\"8\""),
      withShortcut("true"),
      withShortcut("8", "256"),
      withShortcut("8", "null"),
      R"({"custom":[],"order":[]})",
      R"({"custom":[{"id":"a","name":"A","keyCode":8,"modifiers":1}],"order":[],"hidden":[]})",
      R"([1,2])",
      "not json",
      std::string(100, '[') + std::string(100, ']'),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    store(text);
    EXPECT_EQ(ShortcutStore::load(false, defaults_), ShortcutBarLayout{});
  }
  // The same JSON would load as bytes; stored as a text value it does not count.
  ASSERT_TRUE(defaults_.set(ShortcutStore::macKey, PreferenceValue::text(withShortcut("8"))));
  EXPECT_EQ(ShortcutStore::load(false, defaults_), ShortcutBarLayout{});
}

TEST_F(ShortcutStoreTest, StoredDataThatReads) {
  store(withShortcut("8.0"));  // a whole number in any form
  EXPECT_EQ(ShortcutStore::load(false, defaults_).custom.size(), 1u);

  // Unknown keys are ignored; bad pieces are dropped, not the whole.
  store(R"({"extra":1,"custom":[{"id":"a","name":"A","keyCode":55,"modifiers":1,"symbol":"x"}],)"
        R"("order":["custom:a","copy"],"hidden":["spotlight"]})");
  // Key code 55 fits its type, so reading succeeds and sanitising then drops that one shortcut.
  // Its id leaves the order too, while the other entries stay.
  const ShortcutBarLayout read = ShortcutStore::load(false, defaults_);
  EXPECT_TRUE(read.custom.empty());
  EXPECT_EQ(read.order, std::vector<std::string>{"copy"});
  EXPECT_EQ(read.hidden, std::vector<std::string>{"spotlight"});
}

TEST_F(ShortcutStoreTest, SizeLimit) {
  std::string exact = withShortcut("8");
  // JSON allows trailing spaces, so the padding changes the size but not the meaning. The first
  // text is exactly at the limit and must load; one more space must make it fail.
  const std::string pad(ShortcutStore::maxStoredBytes - exact.size(), ' ');
  store(exact + pad);
  EXPECT_EQ(ShortcutStore::load(false, defaults_).custom.size(), 1u);
  store(exact + pad + " ");
  EXPECT_EQ(ShortcutStore::load(false, defaults_), ShortcutBarLayout{});
}

}  // namespace
}  // namespace qs

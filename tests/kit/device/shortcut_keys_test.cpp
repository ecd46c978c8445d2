/*
 * Checks the key tables that label keys on screen and in shortcuts. Key caps carry a physical Mac
 * key code with a plain and a shifted label, and are grouped in four rows per keyboard layout. The
 * list of shortcut choices and the label of a single code are then checked against the same two
 * layouts, where one code can print different characters.
 */
#include "kit/device/shortcut_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/device/key_cap.h"

namespace qs {
namespace {

TEST(KeyCap, ShiftedDefaultsToTheUpperCasedLabel) {
  const KeyCap a = KeyCap::make(MacKey::a, "a");
  EXPECT_EQ(a.shifted, "A");
  EXPECT_EQ(a.width, 1.0);
  EXPECT_EQ(a.id(), 0);
  // Upper-casing can lengthen a label: the German sharp s has no single capital here and becomes
  // two letters, so code must not assume one character per cap.
  EXPECT_EQ(KeyCap::make(MacKey::minus, "\u00DF").shifted, "SS");
  EXPECT_EQ(KeyCap::make(MacKey::i, "i").shifted, "I");  // root locale: never the Turkish dotted capital
  EXPECT_EQ(KeyCap::make(MacKey::n1, "1", "!").shifted, "!");
  // An explicit shifted label replaces the upper-cased default, and equality takes it into
  // account.
  EXPECT_NE(KeyCap::make(MacKey::a, "a"), KeyCap::make(MacKey::a, "a", "a"));
}

TEST(KeyCap, Rows) {
  for (KeyboardLayout layout : allKeyboardLayouts) {
    const auto& rows = KeyCap::rows(layout);
    // Asserted first because the lines below index the four rows. Their sizes add up to 47 caps in
    // either layout.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].size(), 12u);
    EXPECT_EQ(rows[1].size(), 12u);
    EXPECT_EQ(rows[2].size(), 12u);
    EXPECT_EQ(rows[3].size(), 11u);
  }
  const auto& qwertz = KeyCap::rows(KeyboardLayout::qwertz);
  const auto& qwerty = KeyCap::rows(KeyboardLayout::qwerty);
  // The key constant names a position, not the printed letter: on qwertz the y position prints z
  // and the z position prints y.
  EXPECT_EQ(qwertz[1][5], KeyCap::make(MacKey::y, "z", "Z"));
  EXPECT_EQ(qwertz[3][1], KeyCap::make(MacKey::z, "y", "Y"));
  EXPECT_EQ(qwerty[1][5], KeyCap::make(MacKey::y, "y", "Y"));
  EXPECT_EQ(qwertz[0][1], KeyCap::make(MacKey::n2, "2", "\""));
  EXPECT_EQ(qwerty[0][1], KeyCap::make(MacKey::n2, "2", "@"));
  EXPECT_EQ(qwertz[0][11], KeyCap::make(MacKey::equal, "\u00B4", "`"));
  EXPECT_EQ(qwertz[2][11], KeyCap::make(MacKey::backslash, "#", "'"));
  EXPECT_EQ(qwerty[2][11], KeyCap::make(MacKey::backslash, "\\", "|"));
  EXPECT_EQ(qwertz[3][0], KeyCap::make(MacKey::grave, "<", ">"));
  EXPECT_EQ(qwerty[3][10], KeyCap::make(MacKey::slash, "/", "?"));
}

TEST(ShortcutKeys, Choices) {
  for (KeyboardLayout layout : allKeyboardLayouts) {
    // The 47 caps plus 26 further keys make 73 choices. A PC gets four more, with Menu at the end.
    EXPECT_EQ(ShortcutKeys::keyLabels(layout, false).size(), 73u);
    const auto pc = ShortcutKeys::keyLabels(layout, true);
    ASSERT_EQ(pc.size(), 77u);
    EXPECT_EQ(pc.back(), (ShortcutKeys::KeyLabel{110, "Menu"}));
  }
  const auto qwerty = ShortcutKeys::keyLabels(KeyboardLayout::qwerty, false);
  std::string letters;
  // Letters come first, in the order of the keyboard rows; the digits start at index 26. The 47
  // caps take indexes 0 to 46, which puts Return at 47 and F12 at 72, the last.
  for (std::size_t i = 0; i < 26; ++i) letters += qwerty[i].second;
  EXPECT_EQ(letters, "QWERTYUIOPASDFGHJKLZXCVBNM");
  EXPECT_EQ(qwerty[26], (ShortcutKeys::KeyLabel{18, "1"}));
  EXPECT_EQ(qwerty[47], (ShortcutKeys::KeyLabel{36, "Return"}));
  EXPECT_EQ(qwerty[72], (ShortcutKeys::KeyLabel{111, "F12"}));

  const auto qwertz = ShortcutKeys::keyLabels(KeyboardLayout::qwertz, false);
  std::string germanLetters;
  // The sharp s and three umlauts count as letters, so there are 30 and the digits start at index
  // 30. The space after each label keeps the two-letter SS readable as one key.
  for (std::size_t i = 0; i < 30; ++i) germanLetters += qwertz[i].second + " ";
  EXPECT_EQ(germanLetters, "SS Q W E R T Z U I O P \u00DC A S D F G H J K L \u00D6 \u00C4 Y X C V B N M ");
  EXPECT_EQ(qwertz[30], (ShortcutKeys::KeyLabel{18, "1"}));
}

TEST(ShortcutKeys, LabelOfOneCode) {
  struct Case {
    std::uint16_t code;
    KeyboardLayout layout;
    const char* label;
  };
  // Code 27 and codes 16 and 6 depend on the layout, while named keys such as Insert do not. Codes
  // that cannot be chosen, such as 55 and 200, give a question mark instead of failing.
  const Case cases[] = {
      {27, KeyboardLayout::qwertz, "SS"},      {27, KeyboardLayout::qwerty, "-"},
      {114, KeyboardLayout::qwertz, "Insert"}, {114, KeyboardLayout::qwerty, "Insert"},
      {51, KeyboardLayout::qwerty, "Backspace"}, {117, KeyboardLayout::qwerty, "Delete"},
      {200, KeyboardLayout::qwerty, "?"},      {55, KeyboardLayout::qwerty, "?"},
      {16, KeyboardLayout::qwertz, "Z"},       {6, KeyboardLayout::qwertz, "Y"},
      {123, KeyboardLayout::qwertz, "\u2190"}, {122, KeyboardLayout::qwerty, "F1"},
  };
  // The code is added to the failure message, since the loop sets no trace of its own.
  for (const auto& c : cases) EXPECT_EQ(ShortcutKeys::keyLabel(c.code, c.layout), c.label) << c.code;
}

}  // namespace
}  // namespace qs

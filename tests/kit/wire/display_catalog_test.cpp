/*
 * Checks the functions that make display ids and names valid, normalise a list of displays and
 * look one up in it. Most id and name tests run a table of cases through one function and print
 * the case's name on failure. These rules come first because normalising builds on them: an entry
 * with an invalid id is dropped, and a kept entry has its name cleaned. The list tests build their
 * entries with display(), whose defaults pass the bounds, so a test changes just the field it is
 * about.
 */
#include "kit/wire/display_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs {
namespace {

namespace DC = DisplayCatalog;

// The id has no default because normalized() keeps one entry per id, so a list needs a different
// id for each entry that is meant to stay.
DisplayInfo display(std::string id, std::string name = "Screen", bool main = false) {
  return DisplayInfo{std::move(id), std::move(name), 2560, 1440, 0, 0, 1280, 720, main};
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A valid id has 1 to 64 bytes, each from '!' (0x21) to '~' (0x7E), so printable ASCII without the
// space. The cases touch both ends of the length and of the character range.
TEST(DisplayCatalogID, ValidIDs) {
  struct Case {
    const char* name;
    std::string id;
    bool valid;
  } cases[] = {
      {"empty", "", false},
      {"65 bytes", repeat("a", 65), false},
      {"64 tildes", repeat("~", 64), true},
      {"single exclamation mark", "!", true},
      {"holds a space", "Main 2", false},
      {"holds e acute", "caf\u00E9", false},
      {"holds DEL", "a\x7F", false},
      {"holds a tab", "a\tb", false},
      {"UUID text", "37D8832A-2D66-02CA-B9F7-8F30A301B230", true},
  };
  for (const Case& c : cases) EXPECT_EQ(DC::isValidID(c.id), c.valid) << c.name;
}

// One underscore stands for each scalar that an id cannot hold, and the result is then cut to 64.
// So 100 accented letters, 200 bytes long, become 100 underscores and end as 64.
TEST(DisplayCatalogID, MakesAValidIDFromAnyText) {
  struct Case {
    const char* name;
    std::string text;
    std::string id;
  } cases[] = {
      {"space becomes underscore", "Main 2", "Main_2"},
      {"empty text", "", "display"},
      {"100 accented letters", repeat("\u00E9", 100), repeat("_", 64)},
      {"one underscore per scalar, not per byte", "\U0001F600x", "_x"},
      {"controls", "a\tb\n", "a_b_"},
      {"cut to 64", repeat("ab", 40), repeat("ab", 32)},
      {"display number", "display-3", "display-3"},
  };
  for (const Case& c : cases) {
    const std::string made = DC::makeID(c.text);
    EXPECT_EQ(made, c.id) << c.name;
    // An id that failed this check would make normalized() drop its entry.
    EXPECT_TRUE(DC::isValidID(made)) << c.name;
  }
}

// The order of the steps shows in the first case: 3 spaces and 67 x are cut to 64 characters,
// which leaves 3 spaces and 61 x, and the trim leaves 61. Trimming first would give 64. In the
// last case a hand and its skin tone are two scalars but count as one character, so the cut does
// not split a pair.
TEST(DisplayCatalogName, CleansCutsThenTrims) {
  struct Case {
    const char* name;
    std::string input;
    std::string cleaned;
  } cases[] = {
      {"70 characters with 3 leading spaces", "   " + repeat("x", 67), repeat("x", 61)},
      {"direction override removed", "Built\u202E-in", "Built-in"},
      {"trailing no-break and ideographic spaces trimmed", "LG\u00A0\u3000", "LG"},
      {"inner spaces stay", " Studio  Display ", "Studio  Display"},
      {"tab is removed by cleaning", "\tDell\t", "Dell"},
      {"zero-width space is no white space but is cleaned", "\u200BAcer", "Acer"},
      {"only spaces", "   ", ""},
      {"emoji cut whole", repeat("\U0001F44B\U0001F3FD", 65), repeat("\U0001F44B\U0001F3FD", 64)},
  };
  for (const Case& c : cases) EXPECT_EQ(DC::cleanName(c.input), c.cleaned) << c.name;
}

TEST(DisplayCatalogName, TrimsOnlySpaceSeparators) {
  // White space by ICU's wider class but not a space separator: stays (after cleaning, which
  // already took controls, line and paragraph separators).
  EXPECT_EQ(DC::cleanName("\u2007A\u2007"), "A");  // figure space is Zs
  // Cleaning does not take the whole Cf class: U+200B and U+202E, removed in the table above,
  // belong to it as well.
  EXPECT_EQ(DC::cleanName("\u180EA"), "\u180EA");  // Mongolian vowel separator is Cf, kept
}

TEST(DisplayCatalogNormalize, KeepsTheFirstSixteen) {
  std::vector<DisplayInfo> list;
  for (int i = 0; i < 20; ++i) list.push_back(display("d" + std::to_string(i)));
  auto n = DC::normalized(list, "");
  ASSERT_TRUE(n.has_value());
  // Asserted, not just expected, because front() and back() are undefined on an empty vector.
  ASSERT_EQ(n->list.size(), DC::maxDisplays);
  EXPECT_EQ(n->list.front().id, "d0");
  EXPECT_EQ(n->list.back().id, "d15");
}

// The limit counts kept entries, so it has to come after the id check. Cutting the input to 16
// first would leave the 4 bad ids and d0 to d11, and the list would end at d11.
TEST(DisplayCatalogNormalize, DroppedEntriesDoNotCountTowardSixteen) {
  std::vector<DisplayInfo> list;
  for (int i = 0; i < 4; ++i) list.push_back(display("bad id " + std::to_string(i)));
  for (int i = 0; i < 18; ++i) list.push_back(display("d" + std::to_string(i)));
  auto n = DC::normalized(list, "");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->list.size(), 16u);
  EXPECT_EQ(n->list.back().id, "d15");
}

// Sizes may run from 1 to 32768 and positions from -1000000 to 1000000, ends included. An entry
// outside is dropped whole, not clamped into the range.
TEST(DisplayCatalogNormalize, DropsEntriesOutsideTheBounds) {
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so each row can carry its
    // own edit of one field.
    void (*change)(DisplayInfo&);
    bool kept;
  } cases[] = {
      {"width 0", [](DisplayInfo& d) { d.width = 0; }, false},
      {"width 40000", [](DisplayInfo& d) { d.width = 40000; }, false},
      {"width 32768", [](DisplayInfo& d) { d.width = 32768; }, true},
      {"pixelWidth 32769", [](DisplayInfo& d) { d.pixelWidth = 32769; }, false},
      {"pixelHeight negative", [](DisplayInfo& d) { d.pixelHeight = -1; }, false},
      {"height 1", [](DisplayInfo& d) { d.height = 1; }, true},
      {"x -1000001", [](DisplayInfo& d) { d.x = -1000001; }, false},
      {"x -1000000", [](DisplayInfo& d) { d.x = -1000000; }, true},
      {"y 1000001", [](DisplayInfo& d) { d.y = 1000001; }, false},
      {"y 1000000", [](DisplayInfo& d) { d.y = 1000000; }, true},
      {"invalid id", [](DisplayInfo& d) { d.id = "a b"; }, false},
  };
  for (const Case& c : cases) {
    DisplayInfo probe = display("probe");
    c.change(probe);
    // The valid first entry makes sure that a list comes back even when the probe is dropped; with
    // nothing left there would be no value to look into.
    auto n = DC::normalized({display("first"), probe}, "");
    ASSERT_TRUE(n.has_value()) << c.name;
    EXPECT_EQ(n->list.size(), c.kept ? 2u : 1u) << c.name;
  }
}

// The later "a" is dropped, not merged: it changes neither the name nor the place of the first
// one.
TEST(DisplayCatalogNormalize, FirstOfTwoEqualIDsWins) {
  auto n = DC::normalized({display("a", "One"), display("b"), display("a", "Two")}, "a");
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(n->list.size(), 2u);
  EXPECT_EQ(n->list[0].name, "One");
  EXPECT_EQ(n->list[1].id, "b");
}

TEST(DisplayCatalogNormalize, ExactlyOneMain) {
  // Of several marked entries the first keeps the mark, here b, even though an unmarked entry
  // stands before it.
  auto two = DC::normalized({display("a"), display("b", "", true), display("c", "", true)}, "");
  ASSERT_TRUE(two.has_value());
  EXPECT_FALSE(two->list[0].main);
  EXPECT_TRUE(two->list[1].main);
  EXPECT_FALSE(two->list[2].main);

  auto none = DC::normalized({display("a"), display("b")}, "");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->list[0].main);
  EXPECT_FALSE(none->list[1].main);

  // The mark of a dropped entry is lost with it; the first kept entry gets the mark.
  auto droppedMain = DC::normalized({display("bad id", "", true), display("a"), display("b")}, "");
  ASSERT_TRUE(droppedMain.has_value());
  EXPECT_TRUE(droppedMain->list[0].main);
}

TEST(DisplayCatalogNormalize, SelectedIDStaysOnlyWhenKept) {
  // The mark is on b, not on the first entry, so the fallback to b shows that it goes by the mark
  // and not by the place in the list.
  const std::vector<DisplayInfo> list = {display("a"), display("b", "", true), display("bad id")};
  struct Case {
    const char* name;
    std::string selected;
    std::string result;
  } cases[] = {
      {"kept id stays", "a", "a"},
      {"unknown id becomes main", "zzz", "b"},
      {"empty becomes main", "", "b"},
      {"dropped entry's id becomes main", "bad id", "b"},
  };
  for (const Case& c : cases) {
    auto n = DC::normalized(list, c.selected);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->selected, c.result) << c.name;
  }
}

// An empty result means no value, not an empty list, so whoever holds a list has at least one
// entry. The ids in the second call have 0 and 65 bytes, just outside the valid 1 to 64.
TEST(DisplayCatalogNormalize, NothingSurvivesGivesNothing) {
  EXPECT_FALSE(DC::normalized({}, "a").has_value());
  EXPECT_FALSE(DC::normalized({display(""), display(repeat("x", 65))}, "").has_value());
}

TEST(DisplayCatalogNormalize, NamesAreCleaned) {
  auto n = DC::normalized({display("a", "  Dell\u202E U2720Q\n ")}, "");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->list[0].name, "Dell U2720Q");
}

// resolve() also takes lists that were not normalised, so it needs the last step: with no main
// entry the first one is used, and with no entry at all there is no value.
TEST(DisplayCatalogResolve, ByIDElseMainElseFirst) {
  const std::vector<DisplayInfo> withMain = {display("a"), display("b", "", true), display("c")};
  const std::vector<DisplayInfo> withoutMain = {display("a"), display("b")};
  EXPECT_EQ(DC::resolve("c", withMain)->id, "c");
  EXPECT_EQ(DC::resolve("zzz", withMain)->id, "b");
  EXPECT_EQ(DC::resolve("", withMain)->id, "b");
  EXPECT_EQ(DC::resolve("zzz", withoutMain)->id, "a");
  EXPECT_FALSE(DC::resolve("a", {}).has_value());
}

// The empty id is accepted even against an empty list, while any other has to match an entry
// exactly, upper and lower case included.
TEST(DisplayCatalogAccepts, EmptyOrListedID) {
  const std::vector<DisplayInfo> list = {display("a"), display("b")};
  EXPECT_TRUE(DC::accepts("", {}));
  EXPECT_TRUE(DC::accepts("", list));
  EXPECT_TRUE(DC::accepts("b", list));
  EXPECT_FALSE(DC::accepts("B", list));
  EXPECT_FALSE(DC::accepts("a", {}));
}

// The index counts from 0 and the label from 1, so index 2 gives "Display 3". The number is used
// when the name is empty.
TEST(DisplayCatalogTitle, NameOrNumberFromOne) {
  EXPECT_EQ(DC::title(display("a", ""), 0), "Display 1");
  EXPECT_EQ(DC::title(display("a", ""), 2), "Display 3");
  EXPECT_EQ(DC::title(display("a", "Studio"), 0), "Studio");
}

}  // namespace
}  // namespace qs

/*
 * Pins the numbers and texts behind the input enums, so that a changed value fails here. The
 * modifier tests treat KeyModifiers as a set held in one byte, including bits that no member
 * names. The button, phase and gesture tests convert in both directions and expect an empty
 * optional for a raw value outside the known ones.
 */
#include "kit/wire/input_enums.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qs {
namespace {

TEST(KeyModifiers, MemberBits) {
  EXPECT_EQ(KeyModifiers::command.rawValue, 0x01);
  EXPECT_EQ(KeyModifiers::option.rawValue, 0x02);
  EXPECT_EQ(KeyModifiers::control.rawValue, 0x04);
  EXPECT_EQ(KeyModifiers::shift.rawValue, 0x08);
  EXPECT_EQ(KeyModifiers::function.rawValue, 0x10);
}

TEST(KeyModifiers, SetOperationsOnTheByte) {
  const KeyModifiers commandShift{KeyModifiers::command, KeyModifiers::shift};
  EXPECT_EQ(commandShift.rawValue, 0x09);
  EXPECT_TRUE(commandShift.contains(KeyModifiers::shift));
  EXPECT_FALSE(commandShift.contains(KeyModifiers::option));
  // A set is contained only if all its bits are present: 0x0A shares 0x08 with 0x09 but lacks
  // 0x02.
  EXPECT_FALSE(commandShift.contains(KeyModifiers{KeyModifiers::shift, KeyModifiers::option}));
  EXPECT_EQ((commandShift | KeyModifiers::control).rawValue, 0x0D);
  // 0x09 & 0x0C leaves 0x08, which is shift alone.
  EXPECT_EQ((commandShift & KeyModifiers{KeyModifiers::shift, KeyModifiers::control}),
            KeyModifiers::shift);
  // Works on a copy because remove and insert change the object in place: 0x09 without 0x01 is
  // 0x08, and adding 0x10 gives 0x18.
  KeyModifiers m = commandShift;
  m.remove(KeyModifiers::command);
  EXPECT_EQ(m, KeyModifiers::shift);
  m.insert(KeyModifiers::function);
  EXPECT_EQ(m.rawValue, 0x18);
  EXPECT_TRUE(KeyModifiers{}.isEmpty());
}

TEST(KeyModifiers, BitsThatNameNoMemberAreKept) {
  // 0x20 is the first bit above function, so no member covers it, yet it must survive construction
  // and union.
  const KeyModifiers unknown(std::uint8_t{0x20});
  for (KeyModifiers member : {KeyModifiers::command, KeyModifiers::option, KeyModifiers::control,
                              KeyModifiers::shift, KeyModifiers::function}) {
    EXPECT_FALSE(unknown.contains(member));
  }
  EXPECT_EQ(unknown.rawValue, 0x20);
  EXPECT_EQ(unknown.unionWith(KeyModifiers::command).rawValue, 0x21);
}

TEST(MouseButton, RawValues) {
  EXPECT_EQ(mouseButtonFromRaw(0), MouseButton::left);
  EXPECT_EQ(mouseButtonFromRaw(1), MouseButton::right);
  EXPECT_EQ(mouseButtonFromRaw(2), MouseButton::middle);
  EXPECT_FALSE(mouseButtonFromRaw(3).has_value());
  EXPECT_FALSE(mouseButtonFromRaw(255).has_value());
  EXPECT_EQ(rawValue(MouseButton::middle), 2);
}

TEST(ScrollPhase, RawValues) {
  const ScrollPhase phases[] = {ScrollPhase::none,  ScrollPhase::began,    ScrollPhase::changed,
                                ScrollPhase::ended, ScrollPhase::momentum, ScrollPhase::momentumEnded};
  // The raw value doubles as the index into phases, so the array order is part of the expectation.
  for (std::uint8_t raw = 0; raw <= 5; ++raw) {
    EXPECT_EQ(scrollPhaseFromRaw(raw), phases[raw]);
    EXPECT_EQ(rawValue(phases[raw]), raw);
  }
  EXPECT_FALSE(scrollPhaseFromRaw(6).has_value());
  EXPECT_FALSE(scrollPhaseFromRaw(255).has_value());
}

TEST(MacGesture, RawTextsAreTheNamesInOrder) {
  const char* names[] = {"missionControl", "appExpose", "spaceLeft",  "spaceRight", "launchpad",
                         "showDesktop",    "zoomIn",    "zoomOut",    "smartZoom",  "back",
                         "forward",        "spotlight", "appSwitcher", "screenshot", "lockScreen"};
  // Must stop the test on a mismatch, since the loop indexes names by the size of allMacGestures.
  ASSERT_EQ(allMacGestures.size(), std::size(names));
  for (std::size_t i = 0; i < allMacGestures.size(); ++i) {
    EXPECT_EQ(rawValue(allMacGestures[i]), names[i]);
    EXPECT_EQ(macGestureFromRaw(names[i]), allMacGestures[i]);
  }
  // Texts match exactly: a different case, an empty text or a trailing space finds no gesture.
  EXPECT_FALSE(macGestureFromRaw("MissionControl").has_value());
  EXPECT_FALSE(macGestureFromRaw("lockscreen").has_value());
  EXPECT_FALSE(macGestureFromRaw("").has_value());
  EXPECT_FALSE(macGestureFromRaw("back ").has_value());
}

}  // namespace
}  // namespace qs

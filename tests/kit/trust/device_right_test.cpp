/*
 * Checks that each device right maps to its raw text and its title, and that the raw text leads
 * back to the right.
 */
#include "kit/trust/device_right.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(DeviceRight, RawValuesAndTitlesInCaseOrder) {
  struct Case {
    DeviceRight right;
    const char* raw;
    const char* title;
  } cases[] = {
      {DeviceRight::control, "control", "control (mouse and keyboard)"},
      {DeviceRight::clipboard, "clipboard", "clipboard"},
      {DeviceRight::audio, "audio", "sound"},
      {DeviceRight::files, "files", "file transfer"},
      {DeviceRight::privacy, "privacy", "privacy screen"},
  };
  // Stops before the loop indexes both lists, and fails when a right is added without a row here.
  ASSERT_EQ(allDeviceRights.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(allDeviceRights[i], cases[i].right);
    EXPECT_EQ(rawValue(cases[i].right), cases[i].raw);
    EXPECT_EQ(title(cases[i].right), cases[i].title);
    EXPECT_EQ(deviceRightFromRaw(cases[i].raw), cases[i].right);
  }
}

TEST(DeviceRight, OnlyTheRawValuesNameARight) {
  // Titles are not accepted in place of raw values, and the match is exact: neither a capital
  // letter nor a trailing space is forgiven.
  for (const char* text : {"sound", "file transfer", "Control", "control ", "", "privacy screen"}) {
    EXPECT_EQ(deviceRightFromRaw(text), std::nullopt) << "\"" << text << "\"";
  }
}

}  // namespace
}  // namespace qs

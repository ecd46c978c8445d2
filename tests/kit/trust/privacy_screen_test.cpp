/*
 * Pins down the words in which privacy-screen reasons and off causes are written, and the names of
 * the shortcut keys. Each table pairs an enumerator with its text, and one loop checks list order,
 * writing and reading back together. Unknown text is then read in two ways: the raw readers give
 * nullopt, while the wire reader for reasons falls back to unavailable.
 */
#include "kit/trust/privacy_screen.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

using PrivacyScreen::OffCause;
using PrivacyScreen::Reason;

TEST(PrivacyScreen, ReasonsAndOffCausesByTheirRawValues) {
  const std::pair<Reason, const char*> reasons[] = {
      {Reason::none, ""}, {Reason::notAllowed, "not-allowed"}, {Reason::unavailable, "unavailable"},
      {Reason::endedHere, "ended-here"}};
  for (std::size_t i = 0; i < std::size(reasons); ++i) {
    EXPECT_EQ(PrivacyScreen::allReasons[i], reasons[i].first);
    EXPECT_EQ(rawValue(reasons[i].first), reasons[i].second);
    EXPECT_EQ(PrivacyScreen::reasonFromRaw(reasons[i].second), reasons[i].first);
    EXPECT_EQ(PrivacyScreen::reasonFromWire(reasons[i].second), reasons[i].first);
  }
  const std::pair<OffCause, const char*> causes[] = {{OffCause::device, "device"},
                                                     {OffCause::localKey, "local-key"},
                                                     {OffCause::rightRemoved, "right-removed"},
                                                     {OffCause::sessionEnd, "session-end"},
                                                     {OffCause::uncoverableScreen, "uncoverable-screen"},
                                                     {OffCause::notDarkened, "not-darkened"}};
  // The sizes must agree before the loop, since it uses one index for both lists.
  ASSERT_EQ(std::size(causes), PrivacyScreen::allOffCauses.size());
  for (std::size_t i = 0; i < std::size(causes); ++i) {
    EXPECT_EQ(PrivacyScreen::allOffCauses[i], causes[i].first);
    EXPECT_EQ(rawValue(causes[i].first), causes[i].second);
    EXPECT_EQ(PrivacyScreen::offCauseFromRaw(causes[i].second), causes[i].first);
  }
}

TEST(PrivacyScreen, AnUnknownReasonFromTheWireReadsAsUnavailable) {
  // Near misses show that matching is exact: "Ended-Here" differs in case and "ended-here " in a
  // trailing blank, and neither is folded or trimmed.
  for (const char* text : {"none", "notAllowed", "Ended-Here", " ", "ended-here "}) {
    EXPECT_EQ(PrivacyScreen::reasonFromRaw(text), std::nullopt) << text;
    EXPECT_EQ(PrivacyScreen::reasonFromWire(text), Reason::unavailable) << text;
  }
  // The enumerator's spelling is no raw value: localKey travels as "local-key".
  EXPECT_EQ(PrivacyScreen::offCauseFromRaw("localKey"), std::nullopt);
  EXPECT_EQ(PrivacyScreen::offCauseFromRaw(""), std::nullopt);
}

TEST(PrivacyScreen, NamesOfTheLocalOffShortcut) {
  EXPECT_EQ(PrivacyScreen::endKeysMac, "Control-Option-Shift-Escape");
  EXPECT_EQ(PrivacyScreen::endKeysPC, "Ctrl+Alt+Shift+Esc");
}

}  // namespace
}  // namespace qs

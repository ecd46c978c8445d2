/*
 * Checks the three ways to arrive at a keyboard layout: from its raw text, from the user's locale
 * and from the language a host reports. The locale way has a fallback and yields QWERTY for
 * languages it does not know. The other two return no value instead, which leaves the choice to
 * the caller.
 */
#include "kit/device/keyboard_layout.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <string>

namespace qs {
namespace {

TEST(KeyboardLayout, RawValues) {
  EXPECT_EQ(rawValue(KeyboardLayout::qwertz), "QWERTZ (DE)");
  EXPECT_EQ(rawValue(KeyboardLayout::qwerty), "QWERTY (US)");
  for (KeyboardLayout layout : allKeyboardLayouts) EXPECT_EQ(keyboardLayoutFromRaw(rawValue(layout)), layout);
  // Wrong case, a missing suffix and a trailing blank are each refused, because raw text must
  // match exactly.
  for (const char* other : {"qwertz (de)", "QWERTZ", "QWERTY (US) ", ""}) {
    EXPECT_EQ(keyboardLayoutFromRaw(other), std::nullopt) << other;
  }
}

TEST(KeyboardLayout, PreferredByLanguageOnly) {
  EXPECT_EQ(preferredKeyboardLayout("de"), KeyboardLayout::qwertz);
  EXPECT_EQ(preferredKeyboardLayout("gsw"), KeyboardLayout::qwertz);
  EXPECT_EQ(preferredKeyboardLayout("en"), KeyboardLayout::qwerty);
  EXPECT_EQ(preferredKeyboardLayout("fr"), KeyboardLayout::qwerty);
  EXPECT_EQ(preferredKeyboardLayout(""), KeyboardLayout::qwerty);

  struct Case {
    const char* locale;
    KeyboardLayout layout;
  };
  // Only the language part counts, not the region: en_DE stays QWERTY although de_AT gives QWERTZ.
  const Case locales[] = {{"de_AT", KeyboardLayout::qwertz}, {"de_CH", KeyboardLayout::qwertz},
                          {"gsw_CH", KeyboardLayout::qwertz}, {"en_DE", KeyboardLayout::qwerty},
                          {"fr_CH", KeyboardLayout::qwerty}, {"", KeyboardLayout::qwerty}};
  const icu::Locale saved = icu::Locale::getDefault();
  for (const auto& c : locales) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(c.locale), status);
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(preferredKeyboardLayout(), c.layout) << c.locale;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The default locale is process-wide, so later tests would otherwise run with the last one set
  // in the loop.
  icu::Locale::setDefault(saved, status);
}

TEST(KeyboardLayout, FromHostLanguage) {
  struct Case {
    std::string language;
    std::optional<KeyboardLayout> layout;
  };
  // The first two characters decide, ignoring case, and "us" counts like "en". Nothing is trimmed,
  // so " de" fails. "gsw" gives no layout here, although the locale rule above maps it to QWERTZ.
  const Case cases[] = {
      {"de", KeyboardLayout::qwertz},   {"de-CH", KeyboardLayout::qwertz}, {"DE_de", KeyboardLayout::qwertz},
      {"en", KeyboardLayout::qwerty},   {"en-GB", KeyboardLayout::qwerty}, {"US", KeyboardLayout::qwerty},
      {"us-intl", KeyboardLayout::qwerty}, {"fr", std::nullopt},         {"d", std::nullopt},
      {"", std::nullopt},               {"gsw", std::nullopt},            {" de", std::nullopt},
      {"de\u0301", std::nullopt},  // the second character is "é", not "e"
  };
  for (const auto& c : cases) EXPECT_EQ(keyboardLayoutForHostLanguage(c.language), c.layout) << c.language;
}

}  // namespace
}  // namespace qs

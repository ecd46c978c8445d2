/*
 * Maps the two layouts to and from their stored texts, and picks one from a language code, ICU's
 * default locale or the language a host reports.
 */
#include "kit/device/keyboard_layout.h"

#include <unicode/locid.h>

#include "kit/base/graphemes.h"
#include "kit/base/text_case.h"

namespace qs {

namespace {
constexpr std::string_view qwertzRaw = "QWERTZ (DE)";
constexpr std::string_view qwertyRaw = "QWERTY (US)";
}  // namespace

std::string_view rawValue(KeyboardLayout layout) {
  return layout == KeyboardLayout::qwertz ? qwertzRaw : qwertyRaw;
}

std::optional<KeyboardLayout> keyboardLayoutFromRaw(std::string_view raw) {
  if (raw == qwertzRaw) return KeyboardLayout::qwertz;
  if (raw == qwertyRaw) return KeyboardLayout::qwerty;
  return std::nullopt;
}

KeyboardLayout preferredKeyboardLayout(std::string_view languageCode) {
  return languageCode == "de" || languageCode == "gsw" ? KeyboardLayout::qwertz : KeyboardLayout::qwerty;
}

KeyboardLayout preferredKeyboardLayout() {
  const char* language = icu::Locale::getDefault().getLanguage();
  return preferredKeyboardLayout(language == nullptr ? std::string_view() : std::string_view(language));
}

std::optional<KeyboardLayout> keyboardLayoutForHostLanguage(std::string_view hostLanguage) {
  // Lower-casing comes before the cut, so "DE-CH" becomes "de" and gives qwertz. Two characters
  // cannot hold "gsw": it becomes "gs" and gives no layout here, while preferredKeyboardLayout
  // maps it to qwertz.
  const std::string prefix = cutToGraphemes(lowerCased(hostLanguage), 2);
  if (prefix == "de") return KeyboardLayout::qwertz;
  if (prefix == "en" || prefix == "us") return KeyboardLayout::qwerty;
  return std::nullopt;
}

}  // namespace qs

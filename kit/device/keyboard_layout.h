#pragma once
// The two layouts of the device's on-screen keyboard, stored by their raw texts "QWERTZ (DE)" and
// "QWERTY (US)". Any other text names no layout. Pure functions; any thread.

#include <array>
#include <optional>
#include <string_view>

namespace qs {

enum class KeyboardLayout { qwertz, qwerty };

inline constexpr std::array<KeyboardLayout, 2> allKeyboardLayouts = {KeyboardLayout::qwertz, KeyboardLayout::qwerty};

std::string_view rawValue(KeyboardLayout layout);
std::optional<KeyboardLayout> keyboardLayoutFromRaw(std::string_view raw);

// By language only, whatever the region: "de" (German) and "gsw" (Swiss German) give qwertz, every
// other code, also the empty one, qwerty.
KeyboardLayout preferredKeyboardLayout(std::string_view languageCode);
// The same for the language of ICU's default locale.
KeyboardLayout preferredKeyboardLayout();

// The layout for the keyboard language a host reports: its first two characters, lower-cased, decide:
// "de" gives qwertz, "en" or "us" qwerty, anything else none.
std::optional<KeyboardLayout> keyboardLayoutForHostLanguage(std::string_view hostLanguage);

}  // namespace qs

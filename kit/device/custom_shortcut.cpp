/*
 * Checks and tidies a user-made shortcut and builds the text shown for its key combination.
 * sanitised() joins the smaller checks: a bad name, key, modifier value or id rejects the whole
 * shortcut, while a symbol outside the list is merely replaced. label() does no checking and works
 * from the fields as they stand.
 */
#include "kit/device/custom_shortcut.h"

#include <algorithm>

#include "kit/base/graphemes.h"
#include "kit/base/text_cleaning.h"
#include "kit/base/unicode_category.h"
#include "kit/base/utf8.h"
#include "kit/device/mac_key.h"
#include "kit/device/shortcut_keys.h"
#include "kit/wire/input_enums.h"

namespace qs {

const std::array<std::string_view, 24> CustomShortcut::allowedSymbols = {
    "command", "star",     "bolt",   "play",   "pause", "stop",   "hammer",         "paintbrush",
    "scissors", "magnifyingglass", "arrow.clockwise", "square.and.arrow.down", "trash", "eye", "mic",
    "speaker.wave.2", "terminal", "folder", "doc", "bookmark", "flag", "tag", "lightbulb", "gearshape",
};

bool CustomShortcut::isAllowedKeyCode(std::uint16_t keyCode) {
  if (keyCode > 127) return false;
  const auto key = macKeyFromRaw(keyCode);
  if (!key) return false;
  switch (*key) {
    case MacKey::command:
    case MacKey::shift:
    case MacKey::capsLock:
    case MacKey::option:
    case MacKey::control:
    case MacKey::rightOption:
    case MacKey::function:
      return false;
    default:
      return true;
  }
}

bool CustomShortcut::hasInvalidIDCharacters(std::string_view id) {
  // An empty id gives false, so sanitised() tests for that itself. Space (0x20) and DEL (0x7F) lie
  // just outside the range, as do the bytes of non-ASCII characters in UTF-8.
  return std::any_of(id.begin(), id.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x21 || byte > 0x7E;
  });
}

bool CustomShortcut::isAllowedSymbol(std::string_view symbol) {
  return std::find(allowedSymbols.begin(), allowedSymbols.end(), symbol) != allowedSymbols.end();
}

std::optional<std::string> CustomShortcut::cleanedName(std::string_view name) {
  const auto isBlank = [](char32_t c) { return c == U'\t' || isSpaceSeparator(c); };
  // The cut comes before the trim, so a name that starts with 200 spaces is rejected even if text
  // follows.
  const std::string first = trimCodePoints(cleanAndCut(name, nameFirstCut), isBlank);
  if (first.empty()) return std::nullopt;
  // Cutting can leave a blank at the end: 23 letters, a space and more letters become 24
  // characters, then 23. The result is not empty, because first begins with a non-blank.
  return trimCodePoints(cutToGraphemes(first, maxNameLength), isBlank);
}

std::optional<CustomShortcut> CustomShortcut::sanitised() const {
  auto cleaned = cleanedName(name);
  if (!cleaned) return std::nullopt;
  // Extra modifier bits reject the shortcut instead of being masked off: 31 passes, 32 fails.
  if (!isAllowedKeyCode(keyCode) || modifiers > maxModifiers) return std::nullopt;
  if (id.empty() || id.size() > maxIDBytes || hasInvalidIDCharacters(id)) return std::nullopt;
  CustomShortcut out = *this;
  out.name = std::move(*cleaned);
  if (!isAllowedSymbol(out.symbol)) out.symbol = std::string(defaultSymbol);
  return out;
}

std::string CustomShortcut::label(bool pcStyle, KeyboardLayout layout) const {
  const KeyModifiers held(modifiers);
  const std::string keyName = ShortcutKeys::keyLabel(keyCode, layout);
  if (pcStyle) {
    // The table's order is the order shown: control and shift with K give Ctrl+Shift+K.
    static const std::pair<KeyModifiers, const char*> words[] = {
        {KeyModifiers::control, "Ctrl"}, {KeyModifiers::option, "Alt"}, {KeyModifiers::shift, "Shift"},
        {KeyModifiers::command, "Win"},  {KeyModifiers::function, "Fn"},
    };
    std::string out;
    for (const auto& [bit, word] : words) {
      if (held.contains(bit)) out.append(word).append("+");
    }
    return out + keyName;
  }
  static const std::pair<KeyModifiers, const char*> signs[] = {
      {KeyModifiers::control, "\u2303"}, {KeyModifiers::option, "\u2325"}, {KeyModifiers::shift, "\u21E7"},
      {KeyModifiers::command, "\u2318"},
  };
  // fn is a word, so it leads with a space after it; the signs follow without separators, as in fn
  // ⌃⇧K.
  std::string out = held.contains(KeyModifiers::function) ? "fn " : "";
  for (const auto& [bit, sign] : signs) {
    if (held.contains(bit)) out.append(sign);
  }
  return out + keyName;
}

}  // namespace qs

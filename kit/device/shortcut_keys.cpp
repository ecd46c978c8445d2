/*
 * Lists the keys a shortcut may use and turns a key code back into a display name. keyLabels() and
 * keyLabel() draw on the same sources in the same order: the layout's caps first, then the
 * constant tables, which are built on first use and only read afterwards. Cap labels are
 * upper-cased on the way out, while table names are returned as written.
 */
#include "kit/device/shortcut_keys.h"

#include "kit/base/graphemes.h"
#include "kit/base/unicode_category.h"
#include "kit/base/utf8.h"
#include "kit/device/key_cap.h"
#include "kit/base/text_case.h"

namespace qs::ShortcutKeys {
namespace {

const std::vector<KeyLabel>& namedKeys() {
  static const std::vector<KeyLabel> keys = [] {
    std::vector<KeyLabel> out = {
        {rawValue(MacKey::returnKey), "Return"},   {rawValue(MacKey::tab), "Tab"},
        {rawValue(MacKey::space), "Space"},        {rawValue(MacKey::deleteKey), "Backspace"},
        {rawValue(MacKey::forwardDelete), "Delete"}, {rawValue(MacKey::escape), "Esc"},
        {rawValue(MacKey::left), "\u2190"},        {rawValue(MacKey::right), "\u2192"},
        {rawValue(MacKey::up), "\u2191"},          {rawValue(MacKey::down), "\u2193"},
        {rawValue(MacKey::home), "Home"},          {rawValue(MacKey::end), "End"},
        {rawValue(MacKey::pageUp), "Page Up"},     {rawValue(MacKey::pageDown), "Page Down"},
    };
    const MacKey functionKeys[] = {MacKey::f1, MacKey::f2, MacKey::f3, MacKey::f4,  MacKey::f5,  MacKey::f6,
                                   MacKey::f7, MacKey::f8, MacKey::f9, MacKey::f10, MacKey::f11, MacKey::f12};
    // The label comes from the position in functionKeys, not from the key's value, so f1 must stay
    // first and no key may be skipped.
    int number = 1;
    for (MacKey key : functionKeys) {
      // Appended rather than `"F" + …`: g++ 12's -O3 misreads that form as an overlapping copy.
      std::string label = "F";
      label += std::to_string(number++);
      out.emplace_back(rawValue(key), std::move(label));
    }
    return out;
  }();
  return keys;
}

const std::vector<KeyLabel>& pcKeys() {
  static const std::vector<KeyLabel> keys = {
      {rawValue(MacKey::insert), "Insert"},
      {rawValue(MacKey::printScreen), "Print Screen"},
      {rawValue(MacKey::scrollLock), "Scroll Lock"},
      {rawValue(MacKey::contextMenu), "Menu"},
  };
  return keys;
}

bool isSingleLetter(const std::string& label) {
  // The count is tested first, so an empty label is refused before anything is decoded at offset
  // 0. "Q" passes; "1" and "F1" do not.
  return graphemeCount(label) == 1 && isLetter(decodeUtf8At(label, 0).codePoint);
}

}  // namespace

std::vector<KeyLabel> keyLabels(KeyboardLayout layout, bool pc) {
  // Two lists rather than a sort keep the caps of each group in row order.
  std::vector<KeyLabel> letters;
  std::vector<KeyLabel> others;
  for (const auto& row : KeyCap::rows(layout)) {
    for (const KeyCap& cap : row) {
      (isSingleLetter(cap.label) ? letters : others).emplace_back(cap.id(), upperCased(cap.label));
    }
  }
  letters.insert(letters.end(), others.begin(), others.end());
  letters.insert(letters.end(), namedKeys().begin(), namedKeys().end());
  if (pc) letters.insert(letters.end(), pcKeys().begin(), pcKeys().end());
  return letters;
}

std::string keyLabel(std::uint16_t keyCode, KeyboardLayout layout) {
  for (const auto& row : KeyCap::rows(layout)) {
    for (const KeyCap& cap : row) {
      if (cap.id() == keyCode) return upperCased(cap.label);
    }
  }
  // The PC names are searched whatever the host. A code that is also on a cap never gets here, so
  // the cap's label wins.
  for (const auto* list : {&namedKeys(), &pcKeys()}) {
    for (const auto& [code, name] : *list) {
      if (code == keyCode) return name;
    }
  }
  return "?";
}

}  // namespace qs::ShortcutKeys

/*
 * Builds the key rows of the on-screen keyboard for the QWERTY and QWERTZ layouts from one shared
 * table. Each table entry holds a key with its labels for both layouts; build picks one pair of
 * labels and passes it to KeyCap::make, which fills in a missing shifted text. KeyCap::rows keeps
 * the finished rows and hands out references to them.
 */
#include "kit/device/key_cap.h"

#include <utility>

#include "kit/base/text_case.h"

namespace qs {

KeyCap KeyCap::make(MacKey key, std::string label, std::optional<std::string> shifted, double width) {
  // Has to be worked out before the next line moves label away. A label "q" without a shifted text
  // gives "Q".
  std::string shift = shifted ? std::move(*shifted) : upperCased(label);
  return KeyCap{key, std::move(label), std::move(shift), width};
}

namespace {

struct Cap {
  MacKey key;
  const char* qwerty;
  const char* qwertyShifted;  // null: the label upper-cased
  const char* qwertz;
  const char* qwertzShifted;
};

using K = MacKey;

// Labels that differ between layouts are written out; a letter's shifted text is its capital.
const std::vector<std::vector<Cap>>& table() {
  // The key stays the same in both layouts and only its text changes: K::y shows "z" on QWERTZ and
  // K::z shows "y". The order here is the order on screen, so moving an entry moves its key.
  static const std::vector<std::vector<Cap>> rows = {
      {
          {K::n1, "1", "!", "1", "!"},
          {K::n2, "2", "@", "2", "\""},
          {K::n3, "3", "#", "3", "\u00A7"},
          {K::n4, "4", "$", "4", "$"},
          {K::n5, "5", "%", "5", "%"},
          {K::n6, "6", "^", "6", "&"},
          {K::n7, "7", "&", "7", "/"},
          {K::n8, "8", "*", "8", "("},
          {K::n9, "9", "(", "9", ")"},
          {K::n0, "0", ")", "0", "="},
          {K::minus, "-", "_", "\u00DF", "?"},
          {K::equal, "=", "+", "\u00B4", "`"},
      },
      {
          {K::q, "q", nullptr, "q", nullptr},
          {K::w, "w", nullptr, "w", nullptr},
          {K::e, "e", nullptr, "e", nullptr},
          {K::r, "r", nullptr, "r", nullptr},
          {K::t, "t", nullptr, "t", nullptr},
          {K::y, "y", nullptr, "z", nullptr},
          {K::u, "u", nullptr, "u", nullptr},
          {K::i, "i", nullptr, "i", nullptr},
          {K::o, "o", nullptr, "o", nullptr},
          {K::p, "p", nullptr, "p", nullptr},
          {K::leftBracket, "[", "{", "\u00FC", "\u00DC"},
          {K::rightBracket, "]", "}", "+", "*"},
      },
      {
          {K::a, "a", nullptr, "a", nullptr},
          {K::s, "s", nullptr, "s", nullptr},
          {K::d, "d", nullptr, "d", nullptr},
          {K::f, "f", nullptr, "f", nullptr},
          {K::g, "g", nullptr, "g", nullptr},
          {K::h, "h", nullptr, "h", nullptr},
          {K::j, "j", nullptr, "j", nullptr},
          {K::k, "k", nullptr, "k", nullptr},
          {K::l, "l", nullptr, "l", nullptr},
          {K::semicolon, ";", ":", "\u00F6", "\u00D6"},
          {K::quote, "'", "\"", "\u00E4", "\u00C4"},
          {K::backslash, "\\", "|", "#", "'"},
      },
      {
          {K::grave, "`", "~", "<", ">"},
          {K::z, "z", nullptr, "y", nullptr},
          {K::x, "x", nullptr, "x", nullptr},
          {K::c, "c", nullptr, "c", nullptr},
          {K::v, "v", nullptr, "v", nullptr},
          {K::b, "b", nullptr, "b", nullptr},
          {K::n, "n", nullptr, "n", nullptr},
          {K::m, "m", nullptr, "m", nullptr},
          {K::comma, ",", "<", ",", ";"},
          {K::period, ".", ">", ".", ":"},
          {K::slash, "/", "?", "-", "_"},
      },
  };
  return rows;
}

std::vector<std::vector<KeyCap>> build(KeyboardLayout layout) {
  // Every layout other than qwertz takes the QWERTY labels.
  const bool qwertz = layout == KeyboardLayout::qwertz;
  std::vector<std::vector<KeyCap>> out;
  for (const auto& row : table()) {
    std::vector<KeyCap> caps;
    for (const Cap& cap : row) {
      const char* label = qwertz ? cap.qwertz : cap.qwerty;
      const char* shifted = qwertz ? cap.qwertzShifted : cap.qwertyShifted;
      // A null pointer must become an empty optional, because a std::string cannot be built from
      // null. Widths are left at make's default of 1.0.
      caps.push_back(KeyCap::make(cap.key, label, shifted ? std::optional<std::string>(shifted) : std::nullopt));
    }
    out.push_back(std::move(caps));
  }
  return out;
}

}  // namespace

const std::vector<std::vector<KeyCap>>& KeyCap::rows(KeyboardLayout layout) {
  // The first call builds both layouts, whichever one it asks for. Initialisation of local statics
  // is thread-safe in C++, and the returned references stay valid until the statics are destroyed
  // at program exit.
  static const auto qwertzRows = build(KeyboardLayout::qwertz);
  static const auto qwertyRows = build(KeyboardLayout::qwerty);
  return layout == KeyboardLayout::qwertz ? qwertzRows : qwertyRows;
}

}  // namespace qs

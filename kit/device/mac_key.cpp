/*
 * Holds the list of keys and accepts a raw code as a key only when that list contains it.
 */
#include "kit/device/mac_key.h"

namespace qs {

// The enum, this list and the size 85 here and in the header must change together. With too few
// entries the rest would be zero, which is MacKey::a.
const std::array<MacKey, 85> allMacKeys = {
    MacKey::a, MacKey::s, MacKey::d, MacKey::f, MacKey::h, MacKey::g, MacKey::z, MacKey::x, MacKey::c,
    MacKey::v, MacKey::isoSection, MacKey::b, MacKey::q, MacKey::w, MacKey::e, MacKey::r, MacKey::y,
    MacKey::t, MacKey::n1, MacKey::n2, MacKey::n3, MacKey::n4, MacKey::n6, MacKey::n5, MacKey::equal,
    MacKey::n9, MacKey::n7, MacKey::minus, MacKey::n8, MacKey::n0, MacKey::rightBracket, MacKey::o,
    MacKey::u, MacKey::leftBracket, MacKey::i, MacKey::p, MacKey::returnKey, MacKey::l, MacKey::j,
    MacKey::quote, MacKey::k, MacKey::semicolon, MacKey::backslash, MacKey::comma, MacKey::slash,
    MacKey::n, MacKey::m, MacKey::period, MacKey::tab, MacKey::space, MacKey::grave, MacKey::deleteKey,
    MacKey::escape, MacKey::command, MacKey::shift, MacKey::capsLock, MacKey::option, MacKey::control,
    MacKey::rightOption, MacKey::function, MacKey::f5, MacKey::f6, MacKey::f7, MacKey::f3, MacKey::f8,
    MacKey::f9, MacKey::f11, MacKey::f10, MacKey::f12, MacKey::home, MacKey::pageUp, MacKey::forwardDelete,
    MacKey::f4, MacKey::end, MacKey::f2, MacKey::pageDown, MacKey::f1, MacKey::insert, MacKey::printScreen,
    MacKey::scrollLock, MacKey::contextMenu, MacKey::left, MacKey::right, MacKey::down, MacKey::up,
};

std::optional<MacKey> macKeyFromRaw(std::uint16_t code) {
  static const auto byCode = [] {
    // The indices run to 126, the code of MacKey::up; a key with a higher code needs a larger
    // array.
    std::array<bool, 127> known{};
    for (MacKey key : allMacKeys) known[rawValue(key)] = true;
    return known;
  }();
  // The range test must come first because it guards the index: 127 stops there, while 52 is in
  // range but marks no key.
  if (code >= byCode.size() || !byCode[code]) return std::nullopt;
  return static_cast<MacKey>(code);
}

}  // namespace qs

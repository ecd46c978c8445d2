/*
 * Answers which key, with which modifiers, types a character under the server's current keyboard
 * map. read() takes a copy of the map together with the group and modifier state, and the lookups
 * then work on that copy without asking the server. They all rest on decode(), which follows the
 * XKB rules from key code and modifier state to a keysym. A map or state changed on the server
 * later is not seen until it is read again.
 */
#include "platform/linux/xkb_keymap.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

namespace qs {

namespace {

constexpr unsigned int mapParts =
    XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask | XkbExplicitComponentsMask;

// Keypad, function and modifier keysyms stand for characters too (KP_1 for "1"), but applications
// treat those keys as keys, not text.
bool isTextKeysym(KeySym sym) { return sym != NoSymbol && (sym < 0xff00 || sym >= 0x1000000); }

}  // namespace

std::optional<XkbKeymap> XkbKeymap::read(Display* d) {
  if (d == nullptr) return std::nullopt;
  XkbDescPtr desc = XkbGetMap(d, mapParts, XkbUseCoreKbd);
  if (desc == nullptr) return std::nullopt;
  XkbKeymap map;
  // Ownership is handed over at once, so the early returns below free the map too.
  map.xkb_.reset(desc, [](XkbDescPtr x) { XkbFreeKeyboard(x, 0, True); });
  if (!map.readState(d)) return std::nullopt;
  if (desc->map == nullptr || desc->map->modmap == nullptr || desc->map->types == nullptr) return std::nullopt;
  for (int code = desc->min_key_code; code <= desc->max_key_code; ++code) {
    const unsigned int mods = desc->map->modmap[code];
    // Only keys bound to a modifier matter here, and a key without groups has no keysym to look
    // at. The lowest matching code wins for each modifier.
    if (mods == 0 || XkbKeyNumGroups(desc, code) == 0) continue;
    const KeySym first = XkbKeySymEntry(desc, code, 0, 0);
    if (!map.shift_ && (mods & ShiftMask) != 0 && (first == XK_Shift_L || first == XK_Shift_R)) {
      map.shift_ = Modifier{static_cast<KeyCode>(code), ShiftMask};
    }
    // A level-three key that also sets Shift is passed over, as pressing it would change the Shift
    // level as well.
    if (!map.levelThree_ && first == XK_ISO_Level3_Shift && (mods & ShiftMask) == 0) {
      map.levelThree_ = Modifier{static_cast<KeyCode>(code), mods};
    }
  }
  return map;
}

bool XkbKeymap::readState(Display* d) {
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return false;
  group_ = state.group;
  lockedMods_ = state.locked_mods;
  ambientMods_ = state.mods;
  return true;
}

// The result is NoSymbol for a code outside the map, a key without groups, or a level the key does
// not have.
KeySym XkbKeymap::decode(KeyCode code, unsigned int state) const {
  const XkbDescPtr x = xkb_.get();
  if (code < x->min_key_code || code > x->max_key_code) return NoSymbol;
  const int groups = XkbKeyNumGroups(x, code);
  if (groups == 0) return NoSymbol;
  int group = group_;
  // The key may have fewer groups than the active one, and says itself what happens then. With
  // group 2 on a key of two groups, clamping gives 1 and the default wrapping gives 0; a redirect
  // to a group the key lacks gives 0.
  if (group >= groups) {
    const unsigned char info = XkbKeyGroupInfo(x, code);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbClampIntoRange: group = groups - 1; break;
      case XkbRedirectIntoRange:
        group = XkbOutOfRangeGroupNumber(info);
        if (group >= groups) group = 0;
        break;
      default: group %= groups; break;
    }
  }
  const XkbKeyTypePtr type = XkbKeyKeyType(x, code, group);
  int level = 0;
  unsigned int preserve = 0;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& entry = type->map[i];
    // Only modifiers the type knows are compared: with a mask of Shift alone, Shift+Control still
    // matches the Shift entry. Without a match the level stays 0.
    if (entry.active && (state & type->mods.mask) == entry.mods.mask) {
      level = entry.level;
      if (type->preserve != nullptr) preserve = type->preserve[i].mask;
      break;
    }
  }
  if (level >= XkbKeyGroupWidth(x, code, group)) return NoSymbol;
  KeySym sym = XkbKeySymEntry(x, code, level, group);
  // What the type does not consume stays in the state; Lock left there capitalises.
  const unsigned int consumed = type->mods.mask & ~preserve;
  // For example, a type that looks only at Shift does not consume Lock, so a key giving "a" gives
  // "A" while Lock is on.
  if ((state & ~consumed & LockMask) != 0) {
    KeySym lower = 0, upper = 0;
    XConvertCase(sym, &lower, &upper);
    sym = upper;
  }
  return sym;
}

std::vector<std::pair<std::vector<KeyCode>, unsigned int>> XkbKeymap::modifierChoices() const {
  // Ordered from no modifier to both, since the callers take the first choice that fits.
  std::vector<std::pair<std::vector<KeyCode>, unsigned int>> choices = {{{}, 0}};
  if (shift_) choices.push_back({{shift_->code}, shift_->mask});
  if (levelThree_) choices.push_back({{levelThree_->code}, levelThree_->mask});
  if (shift_ && levelThree_) choices.push_back({{shift_->code, levelThree_->code}, shift_->mask | levelThree_->mask});
  return choices;
}

std::map<char32_t, XkbKeymap::Press> XkbKeymap::reachable(const std::set<KeyCode>& lent) const {
  std::map<char32_t, Press> out;
  const XkbDescPtr x = xkb_.get();
  for (const auto& [modifiers, mask] : modifierChoices()) {
    for (int code = x->min_key_code; code <= x->max_key_code; ++code) {
      if (lent.count(static_cast<KeyCode>(code)) != 0) continue;
      // Modifiers in effect when the state was read are counted in, so the result holds for the
      // keyboard as it was then, Caps Lock included.
      const KeySym sym = decode(static_cast<KeyCode>(code), ambientMods_ | mask);
      if (!isTextKeysym(sym)) continue;
      const char32_t c = characterOf(sym);
      // The first find stays: the earlier modifier choice, then the lowest code. A character on a
      // plain key is thus never replaced by a shifted one.
      if (c != 0 && out.count(c) == 0) out[c] = Press{static_cast<KeyCode>(code), modifiers};
    }
  }
  return out;
}

std::optional<XkbKeymap::Press> XkbKeymap::pressFor(KeyCode code, char32_t c) const {
  for (const auto& [modifiers, mask] : modifierChoices()) {
    const KeySym sym = decode(code, ambientMods_ | mask);
    if (isTextKeysym(sym) && characterOf(sym) == c) return Press{code, modifiers};
  }
  return std::nullopt;
}

std::vector<KeyCode> XkbKeymap::spareCodes() const {
  std::vector<KeyCode> out;
  const XkbDescPtr x = xkb_.get();
  for (int code = x->min_key_code; code <= x->max_key_code; ++code) {
    // A key with no groups produces nothing in this map.
    if (XkbKeyNumGroups(x, code) == 0) out.push_back(static_cast<KeyCode>(code));
  }
  return out;
}

std::pair<KeySym, KeySym> XkbKeymap::firstGroup(KeyCode code, bool* oneGroup) const {
  const XkbDescPtr x = xkb_.get();
  if (oneGroup != nullptr) *oneGroup = false;
  if (code < x->min_key_code || code > x->max_key_code || XkbKeyNumGroups(x, code) == 0) return {NoSymbol, NoSymbol};
  if (oneGroup != nullptr) *oneGroup = XkbKeyNumGroups(x, code) == 1;
  const int width = XkbKeyGroupWidth(x, code, 0);
  // A key with one level has no shifted keysym, and reading level 1 would go past its width.
  return {XkbKeySymEntry(x, code, 0, 0), width > 1 ? XkbKeySymEntry(x, code, 1, 0) : NoSymbol};
}

// Zero means the keysym stands for no character.
char32_t XkbKeymap::characterOf(KeySym sym) { return xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)); }

KeySym XkbKeymap::keysymFor(char32_t c) {
  // Printable Latin-1 keysyms equal their code points, so U+00E9 is 0xE9. Other characters take
  // the Unicode range: U+20AC becomes 0x010020AC.
  if ((c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c < 0x100)) return static_cast<KeySym>(c);
  return 0x01000000 + static_cast<KeySym>(c);
}

}  // namespace qs

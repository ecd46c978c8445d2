#pragma once
// The keyboard's XKB keymap and state as one read from the X server, and how to type a character
// with it so that it arrives exactly as it is, whatever group and locks the person at the computer
// has set.
//
// A client decodes a key event by the key's type in the event's group: the type's modifiers pick the
// level, those it consumes are taken away, and Lock left over capitalises the keysym (Xlib and
// xkbcommon alike). reachable() answers, for every character some key gives in the active group
// under the modifiers that are set now (locked, latched and held), the key and the modifier keys to
// hold for it (none, Shift, the level-three shift, or both), checked by decoding it as a client
// would. Keys of other groups never count: a character only another group has is typed through a
// spare key code (KeymapLender).
//
// Values only: a read is a snapshot; nothing here writes to the server.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace qs {

class XkbKeymap {
 public:
  // Press the modifier keys in order, then the key; release the other way round.
  struct Press {
    KeyCode code = 0;
    std::vector<KeyCode> modifiers;
    friend bool operator==(const Press&, const Press&) = default;
  };

  // Absent when the server has no XKB or the map cannot be read.
  static std::optional<XkbKeymap> read(Display* d);
  // Reads the keyboard's state again (one round trip), keeping the map; false when it cannot.
  bool readState(Display* d);

  // The characters the keys give now, each with its press; `lent` codes are left out (their
  // characters are the lender's to hand out). Among several ways the one with the fewest modifier
  // keys, then the lowest key code, wins.
  std::map<char32_t, Press> reachable(const std::set<KeyCode>& lent) const;
  // How to type `c` on `code` now; absent when the key cannot give it.
  std::optional<Press> pressFor(KeyCode code, char32_t c) const;

  // Codes with no group at all: free to be lent.
  std::vector<KeyCode> spareCodes() const;
  // The keysyms of a key's first group, levels 1 and 2 (NoSymbol where there is none), and whether it
  // has exactly one group.
  std::pair<KeySym, KeySym> firstGroup(KeyCode code, bool* oneGroup = nullptr) const;

  // The description as read, for the lender's changes to start from.
  XkbDescRec* description() const { return xkb_.get(); }

  // The state last read.
  int group() const { return group_; }
  unsigned int lockedMods() const { return lockedMods_; }
  unsigned int ambientMods() const { return ambientMods_; }

  // The character a keysym stands for; 0 for none.
  static char32_t characterOf(KeySym sym);
  // The keysym to lend for a character.
  static KeySym keysymFor(char32_t c);

 private:
  struct Modifier {
    KeyCode code = 0;
    unsigned int mask = 0;
  };

  // The keysym a client reads for the key under `state`, after Lock; NoSymbol when none.
  KeySym decode(KeyCode code, unsigned int state) const;
  // The modifier keys (and their mask) tried in order: none, Shift, level three, both.
  std::vector<std::pair<std::vector<KeyCode>, unsigned int>> modifierChoices() const;

  std::shared_ptr<XkbDescRec> xkb_;
  int group_ = 0;
  unsigned int lockedMods_ = 0;
  unsigned int ambientMods_ = 0;  // every modifier set now: locked, latched and held
  std::optional<Modifier> shift_;
  std::optional<Modifier> levelThree_;
};

}  // namespace qs

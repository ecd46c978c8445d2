#pragma once
// The keyboard layout of the X server, as XKB names it in the root property _XKB_RULES_NAMES
// ("evdev", "pc105", "us,de", ",nodeadkeys", …): its first layout gives the keyboard language that
// the session reports to the device, and tells the injector whether the keyboard is QWERTZ.
//
// XkbLayoutReader keeps its own connection (opened at the first call) and re-reads the layout only
// after the server announced a change (a new keyboard, a new map, or the rules property rewritten).
// Any one thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/x_connection.h"

namespace qs {

struct XkbLayout {
  std::string layout;   // the first layout, such as "us"
  std::string variant;  // its variant, often empty
};

// The first layout and variant of the server's rules names; absent when they cannot be read.
std::optional<XkbLayout> readXkbLayout(Display* display);
// Two-letter language of a layout ("us" → "en", "gb" → "en", "de" → "de"); empty when unknown.
std::string keyboardLanguageOfLayout(const XkbLayout& layout);
// Layouts whose key left of Z is "<" on ISO keyboards (German, Austrian, Swiss).
bool isQwertzLayout(const XkbLayout& layout);

class XkbLayoutReader {
 public:
  explicit XkbLayoutReader(std::shared_ptr<XConnection> connection);
  ~XkbLayoutReader();
  XkbLayoutReader(const XkbLayoutReader&) = delete;
  XkbLayoutReader& operator=(const XkbLayoutReader&) = delete;

  // The current first layout; absent without a display.
  std::optional<XkbLayout> layout();
  // The keyboard language probe: empty when there is no display or the layout is unknown.
  std::string language();

 private:
  std::shared_ptr<XConnection> connection_;
  int handler_ = 0;
  bool selected_ = false;
  int xkbEventBase_ = -1;
  std::shared_ptr<std::atomic<bool>> stale_;
  std::optional<XkbLayout> cached_;
};

}  // namespace qs

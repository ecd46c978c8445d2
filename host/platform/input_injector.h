#pragma once
// Carries out the device's input on this computer: keys, buttons, pointer, scroll, gestures and
// typed text, as if its own keyboard and mouse were used. It remembers what it holds down, so that
// the end of a stream or a withdrawn control right (releaseAll) never leaves a key or button stuck,
// and it drops pointer and scroll datagrams that arrive out of order (isNewer of kit/base/sequence.h).
//
// Every call returns at once; implementations may carry the input out later on a queue of their own,
// but always in the order of the calls (setDisplayID and setPosition included). Calls come from one
// queue at a time (the session's host queue); an injector has no lock of its own. Input that cannot
// be carried out is dropped silently: key codes of 128 and above, button changes that change
// nothing, presses while the display is gone, stale datagrams.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/device/mac_key.h"
#include "kit/wire/input_enums.h"

namespace qs {

class InputInjector {
 public:
  // A point in global screen pixels, top-left origin.
  struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };

  // Key codes at or above this are not keys.
  static constexpr std::uint16_t keyCodeLimit = 128;
  // Scroll deltas are clamped to ± this many pixels.
  static constexpr double scrollClamp = 4000;

  virtual ~InputInjector() = default;

  // The display (its id as the display listing gives it) that pointer fractions refer to.
  virtual void setDisplayID(std::uint32_t displayID) = 0;
  // Where button and scroll events happen until the next move.
  virtual void setPosition(Point position) = 0;

  // One press or release of a Mac virtual key code, with the modifiers the device holds.
  virtual void key(std::uint16_t code, bool down, KeyModifiers modifiers) = 0;
  // clickCount is the device's count of quick clicks (1 single, 2 double…).
  virtual void mouseButton(MouseButton button, bool down, int clickCount) = 0;
  // x and y are fractions of the display's width and height; not clamped.
  virtual void move(std::uint32_t sequence, float x, float y) = 0;
  // dx and dy in pixels; positive dy scrolls towards the top of the content.
  virtual void scroll(std::uint32_t sequence, ScrollPhase phase, float dx, float dy) = 0;
  virtual void gesture(MacGesture gesture) = 0;
  // Presses and releases one key with the given modifiers; held keys and modifiers stay as they are.
  virtual void tap(MacKey key, KeyModifiers modifiers) = 0;
  // One piece of typed text (at most a few characters; see chunks). The press types the piece and
  // then calls done with whether all of it was typed; the release types nothing and calls done with
  // true. done runs on the injector's own queue and may be empty.
  virtual void text(std::string piece, bool down, std::function<void(bool typed)> done) = 0;
  // Releases every held key, button and modifier and forgets both sequence numbers.
  virtual void releaseAll() = 0;
  // Drops at once every key, button, pointer, scroll, gesture, tap and text call made before it that
  // has not been carried out yet (text presses dropped call done with false, releases with true); a
  // text being typed stops before its next batch. setDisplayID, setPosition and releaseAll still run,
  // and so does every call after it.
  virtual void discardPending() = 0;

  // The text cut from its start into pieces of n user-perceived characters (the last holds the
  // rest); an empty text or n = 0 gives none.
  static std::vector<std::string> chunks(std::size_t n, std::string_view text);
};

}  // namespace qs

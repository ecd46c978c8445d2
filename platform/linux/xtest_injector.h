#pragma once
// The InputInjector on XTest: the device's Mac key codes become X key codes of the standard evdev
// keymap, its pointer fractions points of the chosen RandR monitor, its scroll deltas wheel clicks,
// its gestures the nearest desktop shortcuts or window-manager requests, and typed text key presses
// (characters the keymap lacks are typed through spare key codes lent those characters, one on each
// of a code's first two levels: a code keeps its characters across the pieces of a text and across
// texts, and is given back once no text used it for remapHold, or lent other characters when the
// spare codes run out and it was not used for remapHold).
//
// Every call is carried out in call order on the injector's own executor and connection; the
// connection opens at the first call, so an injector made for a connection that never
// authenticates costs no X client. Destroying the injector releases everything it holds and puts
// back every key code it changed, after the calls before it have run and once the key events that
// used those codes are remapHold old.
//
// Modifiers: X key events carry none, so before each event the injector presses or releases its own
// Control_L, Alt_L and Shift_L until they match what the device holds. Command and Control both
// become Control (so Command+C copies), Option becomes Alt; Function is dropped; nothing becomes
// Super. The Mac modifier keys themselves are not posted, Caps Lock is.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/platform/input_injector.h"
#include "host/platform/screen_lock.h"
#include "kit/base/executor.h"

namespace qs {

class XTestInjector final : public InputInjector {
 public:
  struct Options {
    // Empty: $DISPLAY.
    std::string displayName;
    // Locks the screen for the lockScreen gesture; nothing happens without it.
    std::shared_ptr<ScreenLock> screenLock;
  };

  // The X key code (evdev + 8) of a Mac virtual key code; absent for codes that name no key and for
  // the modifier keys. qwertz swaps the ISO key left of Z and the key left of 1.
  static std::optional<std::uint8_t> xKeyCode(std::uint16_t macCode, bool qwertz);

  // Scroll distance in pixels that makes one wheel click.
  static constexpr double pixelsPerWheelClick = 50;
  // How long a lent key code keeps its characters after the server sent the last key event that
  // used it on to clients. A client looks a key event up in the keymap it fetches when it handles
  // the event (Xlib fetches lazily, after a change notice), not in the keymap of when the event was
  // sent: one that handles its events later than this after a code changed again reads the later
  // character. Text waits for it only when every spare code carries two characters already.
  static constexpr std::chrono::milliseconds remapHold{1000};
  // How long after lending key codes new characters their first key events wait, for clients that
  // reload a changed keymap a moment after its notice. Codes that already carry their characters
  // wait for nothing.
  static constexpr std::chrono::milliseconds remapSettle{100};

  XTestInjector(std::shared_ptr<Executor> queue, Options options);
  ~XTestInjector() override;
  XTestInjector(const XTestInjector&) = delete;
  XTestInjector& operator=(const XTestInjector&) = delete;

  void setDisplayID(std::uint32_t displayID) override;
  void setPosition(Point position) override;
  void key(std::uint16_t code, bool down, KeyModifiers modifiers) override;
  void mouseButton(MouseButton button, bool down, int clickCount) override;
  void move(std::uint32_t sequence, float x, float y) override;
  void scroll(std::uint32_t sequence, ScrollPhase phase, float dx, float dy) override;
  void gesture(MacGesture gesture) override;
  void tap(MacKey key, KeyModifiers modifiers) override;
  void text(std::string piece, bool down, std::function<void(bool typed)> done) override;
  void releaseAll() override;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace qs

#pragma once
// The InputInjector on XTest: the device's Mac key codes become X key codes of the standard evdev
// keymap, its pointer fractions points of the chosen RandR monitor, its scroll deltas wheel clicks,
// its gestures the nearest desktop shortcuts or window-manager requests, and typed text key presses.
// Text arrives exactly as sent whatever group and locks are set: each character is typed on a key of
// the active group with the modifier keys its level needs under the locked modifiers (XkbKeymap), or
// else on a slot of a spare key code lent by the display's KeymapLender, which every injector of the
// display shares; what the person at the computer set (group, Caps Lock, Num Lock) is never touched.
//
// Every call is carried out in call order on the injector's own executor and connection (never the
// host queue: typing waits for the X server); the connection opens at the first call, so an injector
// made for a connection that never authenticates costs no X client. discardPending() drops at once
// what was called before it and is not carried out yet. Destroying the injector releases everything
// it holds, after the calls before it have run, and gives the lender back the codes no text uses.
//
// Modifiers: X key events carry none, so before each event the injector presses or releases its own
// Control_L, Alt_L and Shift_L until they match what the device holds. Command and Control both
// become Control (so Command+C copies), Option becomes Alt; Function is dropped; nothing becomes
// Super. The Mac modifier keys themselves are not posted, Caps Lock is.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/platform/input_injector.h"
#include "host/platform/screen_lock.h"
#include "kit/base/executor.h"

namespace qs {

class KeymapLender;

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
  // How long after lending key codes new characters their first key events wait, for clients that
  // reload a changed keymap a moment after its notice. Codes that already carry their characters
  // wait for nothing.
  static constexpr std::chrono::milliseconds remapSettle{100};
  // A character that waits this long for a slot (every one in use by other texts) is left out.
  static constexpr std::chrono::seconds stallLimit{30};
  // How long the injector's calls run before other work on its executor's thread gets a turn.
  static constexpr std::chrono::milliseconds pumpSlice{2};

  // lender absent: the display's (KeymapLender::forDisplay), taken at the first text.
  XTestInjector(std::shared_ptr<Executor> queue, Options options, std::shared_ptr<KeymapLender> lender = nullptr);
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
  void discardPending() override;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace qs

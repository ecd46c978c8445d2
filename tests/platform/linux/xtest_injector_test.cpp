#include "platform/linux/xtest_injector.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "kit/base/asio_executor.h"
#include "kit/base/graphemes.h"
#include "kit/base/hex.h"
#include "kit/base/utf8.h"
#include "platform/linux/keymap_lender.h"
#include "tests/platform/linux/x11_test_screen.h"
#include "tests/support/fake_screen_lock.h"
#include "tests/support/openbox_wm.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/off_layout_text.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_event_recorder.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

std::string field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

bool isKeyPress(const std::string& l) { return l.rfind("key press", 0) == 0; }

// The key codes that carry nothing on any level.
std::vector<KeyCode> spareCodes(Display* d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeyCode> spares;
  for (int code = min; code <= max; ++code) {
    bool empty = true;
    for (int l = 0; l < per; ++l) empty = empty && syms[(code - min) * per + l] == NoSymbol;
    if (empty) spares.push_back(static_cast<KeyCode>(code));
  }
  XFree(syms);
  return spares;
}

class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(screen.problem(), "");
    recorder = std::make_unique<XEventRecorder>(screen.name());
    ASSERT_EQ(recorder->error(), "");
    ASSERT_TRUE(recorder->request("input", "input "));
    injector = makeInjector();
  }

  std::unique_ptr<XTestInjector> makeInjector() {
    XTestInjector::Options options;
    options.displayName = screen.name();
    options.screenLock = screenLock;
    return std::make_unique<XTestInjector>(pool.makeExecutor(), options);
  }

  // Waits until every call made so far has been carried out.
  bool barrier() {
    std::promise<bool> done;
    auto future = done.get_future();
    injector->text("", true, [&done](bool) { done.set_value(true); });
    return future.wait_for(5s) == std::future_status::ready;
  }

  // Every event line after `from` once the recorder fell quiet.
  std::vector<std::string> eventsSince(std::size_t from) {
    EXPECT_TRUE(barrier());
    EXPECT_TRUE(recorder->request("sync", "synced"));
    auto all = recorder->settle(50ms);
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].rfind("key ", 0) == 0 || all[i].rfind("button ", 0) == 0 || all[i].rfind("motion ", 0) == 0)
        out.push_back(all[i]);
    return out;
  }

  std::vector<std::string> pressedNames(const std::vector<std::string>& events) {
    std::vector<std::string> names;
    for (const auto& l : events)
      if (isKeyPress(l)) names.push_back(field(l, "name"));
    return names;
  }

  std::pair<int, int> pointer() {
    Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned int mask;
    XQueryPointer(screen.client(), DefaultRootWindow(screen.client()), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  void setLayout(const char* layout) {
    const std::string command = "setxkbmap -display " + screen.name() + " " + layout;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  long typeAndCountNotices(const std::vector<std::string>& texts, bool waitForEach, std::string* typed);

  X11TestScreen screen;
  // After the screen: the pool's threads (the injectors' and the lender's last work on their own
  // displays) end before the screen closes its display and stops the server.
  ExecutorPool pool{2};
  std::unique_ptr<XEventRecorder> recorder;
  std::unique_ptr<XTestInjector> injector;
  std::shared_ptr<FakeScreenLock> screenLock = std::make_shared<FakeScreenLock>(FakeScreenLock::Behaviour::refuse);
};

TEST_F(InjectorTest, EveryMacKeyGivesItsKeysymUnderUs) {
  const std::map<MacKey, std::string> expected = {
      {MacKey::a, "a"}, {MacKey::s, "s"}, {MacKey::d, "d"}, {MacKey::f, "f"}, {MacKey::h, "h"}, {MacKey::g, "g"},
      {MacKey::z, "z"}, {MacKey::x, "x"}, {MacKey::c, "c"}, {MacKey::v, "v"}, {MacKey::isoSection, "less"},
      {MacKey::b, "b"}, {MacKey::q, "q"}, {MacKey::w, "w"}, {MacKey::e, "e"}, {MacKey::r, "r"}, {MacKey::y, "y"},
      {MacKey::t, "t"}, {MacKey::n1, "1"}, {MacKey::n2, "2"}, {MacKey::n3, "3"}, {MacKey::n4, "4"},
      {MacKey::n6, "6"}, {MacKey::n5, "5"}, {MacKey::equal, "equal"}, {MacKey::n9, "9"}, {MacKey::n7, "7"},
      {MacKey::minus, "minus"}, {MacKey::n8, "8"}, {MacKey::n0, "0"}, {MacKey::rightBracket, "bracketright"},
      {MacKey::o, "o"}, {MacKey::u, "u"}, {MacKey::leftBracket, "bracketleft"}, {MacKey::i, "i"},
      {MacKey::p, "p"}, {MacKey::returnKey, "Return"}, {MacKey::l, "l"}, {MacKey::j, "j"},
      {MacKey::quote, "apostrophe"}, {MacKey::k, "k"}, {MacKey::semicolon, "semicolon"},
      {MacKey::backslash, "backslash"}, {MacKey::comma, "comma"}, {MacKey::slash, "slash"}, {MacKey::n, "n"},
      {MacKey::m, "m"}, {MacKey::period, "period"}, {MacKey::tab, "Tab"}, {MacKey::space, "space"},
      {MacKey::grave, "grave"}, {MacKey::deleteKey, "BackSpace"}, {MacKey::escape, "Escape"},
      // Modifier keys are not posted; the injector's own modifiers stand for them.
      {MacKey::command, "Control_L"}, {MacKey::shift, "Shift_L"}, {MacKey::capsLock, "Caps_Lock"},
      {MacKey::option, "Alt_L"}, {MacKey::control, "Control_L"}, {MacKey::rightOption, "Alt_L"},
      {MacKey::function, ""}, {MacKey::f5, "F5"}, {MacKey::f6, "F6"}, {MacKey::f7, "F7"}, {MacKey::f3, "F3"},
      {MacKey::f8, "F8"}, {MacKey::f9, "F9"}, {MacKey::f11, "F11"}, {MacKey::f10, "F10"}, {MacKey::f12, "F12"},
      {MacKey::home, "Home"}, {MacKey::pageUp, "Prior"}, {MacKey::forwardDelete, "Delete"}, {MacKey::f4, "F4"},
      {MacKey::end, "End"}, {MacKey::f2, "F2"}, {MacKey::pageDown, "Next"}, {MacKey::f1, "F1"},
      {MacKey::insert, "Insert"}, {MacKey::printScreen, "Print"}, {MacKey::scrollLock, "Scroll_Lock"},
      {MacKey::contextMenu, "Menu"}, {MacKey::left, "Left"}, {MacKey::right, "Right"}, {MacKey::down, "Down"},
      {MacKey::up, "Up"},
  };
  ASSERT_EQ(expected.size(), allMacKeys.size());
  for (MacKey key : allMacKeys) {
    const std::size_t from = recorder->lineCount();
    KeyModifiers held;
    if (key == MacKey::command) held = KeyModifiers::command;
    if (key == MacKey::shift) held = KeyModifiers::shift;
    if (key == MacKey::option || key == MacKey::rightOption) held = KeyModifiers::option;
    if (key == MacKey::control) held = KeyModifiers::control;
    if (key == MacKey::function) held = KeyModifiers::function;
    injector->key(rawValue(key), true, held);
    injector->key(rawValue(key), false, KeyModifiers());
    if (key == MacKey::capsLock) {  // a second tap unlocks again
      injector->key(rawValue(key), true, KeyModifiers());
      injector->key(rawValue(key), false, KeyModifiers());
    }
    auto names = pressedNames(eventsSince(from));
    const std::string want = expected.at(key);
    if (want.empty()) {
      EXPECT_TRUE(names.empty()) << "key " << rawValue(key);
    } else {
      ASSERT_FALSE(names.empty()) << "key " << rawValue(key);
      EXPECT_EQ(names.front(), want) << "key " << rawValue(key);
    }
  }
}

TEST_F(InjectorTest, TheIsoKeysFollowTheLayout) {
  struct Case {
    const char* layout;
    std::uint16_t mac;
    const char* code;
  };
  const Case cases[] = {{"us", 50, "49"}, {"us", 10, "94"}, {"de", 50, "94"}, {"de", 10, "49"}, {"us", 50, "49"}};
  for (const Case& c : cases) {
    setLayout(c.layout);
    const std::size_t from = recorder->lineCount();
    injector->key(c.mac, true, KeyModifiers());
    injector->key(c.mac, false, KeyModifiers());
    auto events = eventsSince(from);
    ASSERT_FALSE(events.empty()) << c.layout << " " << c.mac;
    EXPECT_EQ(field(events.front(), "code"), c.code) << c.layout << " " << c.mac;
  }
}

TEST_F(InjectorTest, CommandAndControlBothArriveAsControl) {
  for (KeyModifiers modifier : {KeyModifiers::command, KeyModifiers::control}) {
    const std::uint16_t modifierKey = modifier == KeyModifiers::command ? 55 : 59;
    const std::size_t from = recorder->lineCount();
    injector->key(modifierKey, true, modifier);
    injector->key(8, true, modifier);
    injector->key(8, false, modifier);
    injector->key(modifierKey, false, KeyModifiers());
    auto events = eventsSince(from);
    std::vector<std::string> presses;
    for (const auto& l : events)
      if (isKeyPress(l)) presses.push_back(l);
    ASSERT_EQ(presses.size(), 2u) << ::testing::PrintToString(events);
    EXPECT_EQ(field(presses[0], "name"), "Control_L");
    EXPECT_EQ(field(presses[1], "name"), "c");
    EXPECT_NE(std::stoul(field(presses[1], "state"), nullptr, 16) & ControlMask, 0u);
    EXPECT_EQ(field(events.back(), "name"), "Control_L");  // released last
  }
}

TEST_F(InjectorTest, ReleaseAllLeavesNothingDown) {
  injector->setPosition({100, 100});
  injector->key(55, true, KeyModifiers::command);
  injector->key(56, true, KeyModifiers{KeyModifiers::command, KeyModifiers::shift});
  injector->key(0, true, KeyModifiers{KeyModifiers::command, KeyModifiers::shift});
  injector->key(57, true, KeyModifiers());
  injector->mouseButton(MouseButton::left, true, 1);
  injector->mouseButton(MouseButton::right, true, 1);
  ASSERT_TRUE(barrier());
  char keys[32];
  XQueryKeymap(screen.client(), keys);
  EXPECT_NE(std::string(keys, 32), std::string(32, '\0'));
  injector->releaseAll();
  ASSERT_TRUE(barrier());
  XQueryKeymap(screen.client(), keys);
  EXPECT_EQ(std::string(keys, 32), std::string(32, '\0'));
  Window root, child;
  int x, y, wx, wy;
  unsigned int mask = 0;
  XQueryPointer(screen.client(), DefaultRootWindow(screen.client()), &root, &child, &x, &y, &wx, &wy, &mask);
  EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask), 0u);
  // Caps Lock was pressed, not toggled twice: unlock it for the other tests' sake.
  injector->key(57, true, KeyModifiers());
  injector->key(57, false, KeyModifiers());
  ASSERT_TRUE(barrier());
}

TEST_F(InjectorTest, PointerLandsOnTheChosenMonitorInSequence) {
  struct Step {
    std::uint32_t display;
    std::uint32_t sequence;
    float x, y;
    int wantX, wantY;
  };
  const Step steps[] = {
      {screen.right, 10, 0.5f, 0.25f, 1920 + 960, 300},  // right half
      {screen.right, 5, 0.0f, 0.0f, 1920 + 960, 300},    // older: dropped
      {screen.right, 10, 0.0f, 0.0f, 1920 + 960, 300},   // repeat: dropped
      {screen.left, 11, 0.5f, 0.25f, 960, 300},           // left half
      {screen.left, 12, 1.2f, 0.5f, 2304, 600},           // beyond the right edge, unclamped
  };
  for (const Step& s : steps) {
    injector->setDisplayID(s.display);
    injector->move(s.sequence, s.x, s.y);
    ASSERT_TRUE(barrier());
    EXPECT_EQ(pointer(), std::make_pair(s.wantX, s.wantY)) << "sequence " << s.sequence;
  }
  // Wrap-around: 3 after 0xFFFFFFF0 is newer.
  injector->releaseAll();
  injector->move(0xFFFFFFF0u, 0.1f, 0.1f);
  injector->move(3, 0.2f, 0.1f);
  ASSERT_TRUE(barrier());
  EXPECT_EQ(pointer().first, 384);
  // After releaseAll any sequence is taken again.
  injector->releaseAll();
  injector->move(1, 0.3f, 0.1f);
  ASSERT_TRUE(barrier());
  EXPECT_EQ(pointer().first, 576);
}

TEST_F(InjectorTest, ButtonsIgnoreALeftHandedMap) {
  unsigned char map[32];
  const int count = XGetPointerMapping(screen.client(), map, 32);
  ASSERT_GE(count, 3);
  std::swap(map[0], map[2]);
  ASSERT_EQ(XSetPointerMapping(screen.client(), map, count), MappingSuccess);
  XSync(screen.client(), False);
  const std::size_t from = recorder->lineCount();
  injector->setPosition({50, 60});
  for (MouseButton b : {MouseButton::left, MouseButton::right, MouseButton::middle}) {
    injector->mouseButton(b, true, 1);
    injector->mouseButton(b, true, 2);  // already down: nothing
    injector->mouseButton(b, false, 1);
    injector->mouseButton(b, false, 1);  // not held: nothing
  }
  std::vector<std::string> buttons;
  for (const auto& l : eventsSince(from))
    if (l.rfind("button", 0) == 0) buttons.push_back(l);
  EXPECT_EQ(buttons, (std::vector<std::string>{"button press 1 50 60", "button release 1 50 60",
                                                "button press 3 50 60", "button release 3 50 60",
                                                "button press 2 50 60", "button release 2 50 60"}));
}

TEST_F(InjectorTest, ScrollDeltasBecomeWheelClicks) {
  struct Datagram {
    ScrollPhase phase;
    float dx, dy;
  };
  struct Case {
    const char* name;
    std::vector<Datagram> datagrams;
    std::vector<unsigned> buttons;
  };
  std::vector<Datagram> small(125, Datagram{ScrollPhase::changed, 0, 0.4f});
  const Case cases[] = {
      {"125 steps of 0.4 px add up to one click", small, {4}},
      {"down 120 px: two clicks, 20 kept", {{ScrollPhase::began, 0, -120}}, {5, 5}},
      {"the kept 20 and 30 more make one", {{ScrollPhase::began, 0, 30}, {ScrollPhase::changed, 0, 20}}, {4}},
      {"began forgets the rest", {{ScrollPhase::changed, 0, 30}, {ScrollPhase::began, 0, 30}}, {}},
      {"sideways", {{ScrollPhase::began, 60, 0}, {ScrollPhase::changed, -110, 0}}, {6, 7, 7}},
      {"clamped to 4000", {{ScrollPhase::began, 0, 1e9f}}, std::vector<unsigned>(80, 4)},
      {"not finite counts 0", {{ScrollPhase::began, NAN, INFINITY}, {ScrollPhase::changed, 0, 49}}, {}},
  };
  std::uint32_t sequence = 0;
  for (const Case& c : cases) {
    const std::size_t from = recorder->lineCount();
    for (const Datagram& d : c.datagrams) injector->scroll(++sequence, d.phase, d.dx, d.dy);
    std::vector<unsigned> presses;
    for (const auto& l : eventsSince(from))
      if (l.rfind("button press ", 0) == 0) presses.push_back(static_cast<unsigned>(std::stoul(l.substr(13))));
    EXPECT_EQ(presses, c.buttons) << c.name;
  }
}

TEST_F(InjectorTest, GesturesBecomeShortcuts) {
  ScopedDiagnosticRecorder sink;
  struct Case {
    MacGesture gesture;
    std::vector<std::string> presses;
  };
  const Case cases[] = {
      {MacGesture::missionControl, {"Super_L"}},
      {MacGesture::appExpose, {}},
      {MacGesture::launchpad, {"Alt_L", "F1"}},
      {MacGesture::zoomIn, {"Control_L", "equal"}},
      {MacGesture::zoomOut, {"Control_L", "minus"}},
      {MacGesture::smartZoom, {"Control_L", "0"}},
      {MacGesture::back, {"Alt_L", "Left"}},
      {MacGesture::forward, {"Alt_L", "Right"}},
      {MacGesture::spotlight, {"Alt_L", "F2"}},
      {MacGesture::appSwitcher, {"Alt_L", "Tab"}},
      {MacGesture::screenshot, {"Print"}},
      {MacGesture::lockScreen, {}},
  };
  for (const Case& c : cases) {
    const std::size_t from = recorder->lineCount();
    injector->gesture(c.gesture);
    EXPECT_EQ(pressedNames(eventsSince(from)), c.presses) << rawValue(c.gesture);
  }
  EXPECT_EQ(screenLock->requests(), 1u);
  EXPECT_TRUE(sink.contains("gesture appExpose: no equivalent here"));
  EXPECT_TRUE(sink.contains("gesture lockScreen: the computer could not be locked"));
  char keys[32];
  XQueryKeymap(screen.client(), keys);
  EXPECT_EQ(std::string(keys, 32), std::string(32, '\0'));
}

// Keyboard text: what Xutf8LookupString gave, concatenated.
std::string typedText(const std::vector<std::string>& events) {
  std::string text;
  for (const auto& l : events)
    if (isKeyPress(l)) {
      auto bytes = hexDecode(field(l, "text"));
      if (bytes) text.append(bytes->begin(), bytes->end());
    }
  return text;
}

// Each key code's keysyms, trailing NoSymbol left out.
std::map<int, std::vector<KeySym>> keymap(Display* d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::map<int, std::vector<KeySym>> out;
  for (int code = min; code <= max; ++code) {
    std::vector<KeySym> levels(syms + (code - min) * per, syms + (code - min + 1) * per);
    while (!levels.empty() && levels.back() == NoSymbol) levels.pop_back();
    if (!levels.empty()) out[code] = levels;
  }
  XFree(syms);
  return out;
}

// Waits until the keymap is `expected` again (lent codes are given back a moment after the text).
bool keymapBecomes(const std::map<int, std::vector<KeySym>>& expected, Display* d) {
  // Generous: codes go back a second after the last key event, later still on a loaded machine.
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (keymap(d) != expected) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The distinct characters of a text that the US layout has no key for.
std::size_t distinctOffLayout(const std::string& text) {
  std::set<char32_t> off;
  for (char32_t c : codePoints(text))
    if (c > 0x7E) off.insert(c);
  return off.size();
}

TEST_F(InjectorTest, TextArrivesWholeAndTheKeymapIsRestored) {
  const std::string text = "Grüße: é ß € 😀 e\u0301 漢!\nTab\there, \"quotes\" ~ okay";
  ASSERT_EQ(graphemeCount(text), 45u);
  auto pieces = InputInjector::chunks(20, text);
  ASSERT_EQ(pieces.size(), 3u);
  const auto before = keymap(screen.client());
  const std::size_t from = recorder->lineCount();
  std::vector<std::promise<bool>> results(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    injector->text(pieces[i], true, [&results, i](bool typed) { results[i].set_value(typed); });
    injector->text(pieces[i], false, nullptr);
  }
  injector->key(0, true, KeyModifiers());
  injector->key(0, false, KeyModifiers());
  for (auto& r : results) {
    auto f = r.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  std::string expected = text + "a";
  for (auto& c : expected)
    if (c == '\n') c = '\r';
  const auto events = eventsSince(from);
  EXPECT_EQ(typedText(events), expected) << ::testing::PrintToString(events);
  EXPECT_TRUE(keymapBecomes(before, screen.client()));
}

// The keymap change notices the X server sends every client (XKB map notices), counted on a
// connection of its own from its opening on.
class KeymapNotices {
 public:
  explicit KeymapNotices(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (display_ != nullptr && XkbQueryExtension(display_, &opcode, &event_, &error, &major, &minor)) {
      XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
      XSync(display_, False);
    }
  }
  ~KeymapNotices() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  KeymapNotices(const KeymapNotices&) = delete;
  KeymapNotices& operator=(const KeymapNotices&) = delete;

  // Every notice of a change the server made before this call.
  long count() {
    if (display_ == nullptr) return -1;
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == event_ && reinterpret_cast<XkbAnyEvent*>(&e)->xkb_type == XkbMapNotify) ++count_;
    }
    return count_;
  }

 private:
  Display* display_;
  int event_ = -1;
  long count_ = 0;
};

// Types each text once the one before is typed (or all at once), and waits until the lent key codes
// are given back; answers the keymap change notices sent meanwhile.
long InjectorTest::typeAndCountNotices(const std::vector<std::string>& texts, bool waitForEach, std::string* typed) {
  KeymapNotices notices(screen.name());
  const auto before = keymap(screen.client());
  const std::size_t from = recorder->lineCount();
  std::vector<std::promise<bool>> results(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    injector->text(texts[i], true, [&results, i](bool whole) { results[i].set_value(whole); });
    if (waitForEach) {
      auto f = results[i].get_future();
      EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(f.get()) << texts[i];
    }
    injector->text(texts[i], false, nullptr);
  }
  if (!waitForEach) {
    for (auto& r : results) {
      auto f = r.get_future();
      EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(f.get());
    }
  }
  if (typed != nullptr) *typed = typedText(eventsSince(from));
  EXPECT_TRUE(keymapBecomes(before, screen.client()));
  return notices.count();
}

// Typed as the assistant writer types a reply: pieces of 20 characters, each once the one before is
// typed. More characters are off the layout than there are spare key codes, so codes are lent new
// characters as the text goes on.
TEST_F(InjectorTest, FourThousandCharactersOffTheLayoutArriveWholeAndInOrder) {
  const std::string text = offLayoutText(4000);
  std::string typed;
  typeAndCountNotices(InputInjector::chunks(20, text), true, &typed);
  EXPECT_EQ(typed, text);
}

// A client that handles its key events long after they arrive (busy elsewhere) looks each up in the
// keymap of when it handles it. The text needs more characters than the spare codes carry at once,
// so codes take other characters as it goes on: not before such a client has looked up the key
// events that used them.
TEST_F(InjectorTest, AClientThatHandlesItsEventsLateStillReadsEveryCharacter) {
  ASSERT_TRUE(recorder->request("lag\t400", "lagging "));
  std::u32string letters;
  for (char32_t c = U'\u0410'; c <= U'\u044F'; ++c) letters += c;
  std::string text;
  while (graphemeCount(text) < 140) {
    for (char32_t c : letters) {
      appendUtf8(text, c);
      if (c % 7 == 0) text += ' ';
    }
  }
  text = cutToGraphemes(text, 140);
  ASSERT_GT(distinctOffLayout(text), 40u);
  std::string typed;
  typeAndCountNotices(InputInjector::chunks(20, text), true, &typed);
  EXPECT_EQ(typed, text);
}

// The lent key codes keep their characters from piece to piece: the keymap changes at most once per
// character off the layout and once more to give it back, not for every piece.
TEST_F(InjectorTest, LentCodesKeepTheirCharactersAcrossPieces) {
  const long perCharacter = typeAndCountNotices({"\u0436"}, true, nullptr);
  ASSERT_GT(perCharacter, 0);
  std::string text;
  while (graphemeCount(text) < 400) text += "Gr\u00fc\u00dfe \u0436 \U0001F600 ok, ";
  std::string typed;
  const long notices = typeAndCountNotices(InputInjector::chunks(20, text), true, &typed);
  EXPECT_EQ(typed, text);
  // At most one change to lend each character and one to give it back; characters lent together
  // share a change.
  EXPECT_LE(notices, perCharacter * static_cast<long>(distinctOffLayout(text)));
}

// More different characters than spare codes, fewer than twice as many: the codes carry two each
// and none takes another character however often the text comes back to them. The keymap changes
// at most once per character and once per code to give it back.
TEST_F(InjectorTest, EachSpareCodeCarriesTwoCharacters) {
  const long perCharacter = typeAndCountNotices({"\u0436"}, true, nullptr);
  ASSERT_GT(perCharacter, 0);
  const std::size_t spares = spareCodes(screen.client()).size();
  ASSERT_LE(spares + 10, 32u);
  std::string letters;
  for (char32_t c = U'\u0430'; c < U'\u0430' + spares + 10; ++c) appendUtf8(letters, c);
  std::string text;
  for (int round = 0; round < 5; ++round) text += letters + " ";
  std::string typed;
  const long notices = typeAndCountNotices(InputInjector::chunks(20, text), true, &typed);
  EXPECT_EQ(typed, text);
  EXPECT_LE(notices, perCharacter / 2 * static_cast<long>(spares + 10 + spares));
}

// A text that follows while the codes still carry its characters takes them as they are: two texts
// change the keymap no more than one.
TEST_F(InjectorTest, TheNextTextReusesTheCodesThatCarryItsCharacters) {
  std::string typed;
  const long one = typeAndCountNotices({"\u0436\u0436"}, true, &typed);
  EXPECT_EQ(typed, "\u0436\u0436");
  const long two = typeAndCountNotices({"\u0436\u0436", "\u0436"}, false, &typed);
  EXPECT_EQ(typed, "\u0436\u0436\u0436");
  EXPECT_EQ(two, one);
}

// With a single spare key code, every character the keymap lacks needs a batch of its own; with none
// the text cannot be typed whole.
TEST_F(InjectorTest, SpareKeyCodesRunningShort) {
  Display* d = screen.client();
  const std::vector<KeyCode> spares = spareCodes(d);
  ASSERT_GE(spares.size(), 2u);
  auto fill = [&](std::size_t keepFree, KeySym filler) {
    for (std::size_t i = keepFree; i < spares.size(); ++i) XChangeKeyboardMapping(d, spares[i], 1, &filler, 1);
    XSync(d, False);
  };
  struct Case {
    std::size_t free;
    bool typed;
  };
  for (const Case c : {Case{1, true}, Case{0, false}}) {
    fill(c.free, XK_F35);
    const std::size_t from = recorder->lineCount();
    std::promise<bool> result;
    const std::string text = "a€b漢€c😀";
    injector->text(text, true, [&result](bool typed) { result.set_value(typed); });
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), c.typed) << c.free << " free";
    EXPECT_EQ(typedText(eventsSince(from)), c.typed ? text : "abc") << c.free << " free";
    fill(0, NoSymbol);
  }
}

TEST_F(InjectorTest, DestroyingTheInjectorReleasesWhatItHolds) {
  injector->key(0, true, KeyModifiers::shift);
  injector->mouseButton(MouseButton::left, true, 1);
  ASSERT_TRUE(barrier());
  injector.reset();
  char keys[32];
  std::string state;
  for (int i = 0; i < 100; ++i) {
    XQueryKeymap(screen.client(), keys);
    state.assign(keys, 32);
    if (state == std::string(32, '\0')) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(state, std::string(32, '\0'));
}

// The group and the locks as the person at the computer set them.
struct KeyboardState {
  int group = 0;
  unsigned int locks = 0;  // LockMask (Caps Lock), Mod2Mask (Num Lock)
  friend bool operator==(const KeyboardState&, const KeyboardState&) = default;
};

void PrintTo(const KeyboardState& k, std::ostream* out) { *out << "{group " << k.group << ", locks 0x" << std::hex << k.locks << "}"; }

KeyboardState readKeyboard(Display* d) {
  XkbStateRec state{};
  XkbGetState(d, XkbUseCoreKbd, &state);
  return {state.locked_group, static_cast<unsigned int>(state.locked_mods & (LockMask | Mod2Mask))};
}

void setKeyboard(Display* d, const KeyboardState& k) {
  XkbLockGroup(d, XkbUseCoreKbd, static_cast<unsigned int>(k.group));
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask | Mod2Mask, k.locks);
  XSync(d, False);
}

// Typed as the session types a text message: pieces of 20, all at once; answers whether every piece
// said it was typed whole.
bool typeWhole(InputInjector& injector, const std::string& text) {
  const auto pieces = InputInjector::chunks(20, text);
  std::vector<std::promise<bool>> results(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    injector.text(pieces[i], true, [&results, i](bool typed) { results[i].set_value(typed); });
    injector.text(pieces[i], false, nullptr);
  }
  bool whole = true;
  for (auto& r : results) {
    auto f = r.get_future();
    whole = f.wait_for(20s) == std::future_status::ready && f.get() && whole;
  }
  return whole;
}

// Whatever layout, group and locks the person set: the text arrives as sent, and the group and
// locks read back as they were.
TEST_F(InjectorTest, TextArrivesExactlyOnEveryLayoutGroupAndLock) {
  constexpr unsigned int caps = LockMask, num = Mod2Mask;
  struct Row {
    const char* layout;
    KeyboardState keyboard;
    std::string text;
  };
  const std::string ascii = "Hello, world 123! ~`@#$%^&*()_+-=[]{}|\\;:'\",.<>/?";
  const Row rows[] = {
      {"us", {0, 0}, ascii},
      {"us", {0, caps}, "Gr\u00fc\u00dfe, stra\u00dfe"},
      {"de", {0, 0}, ascii + " \u20ac \u00b5"},
      {"de", {0, caps}, "Gr\u00fc\u00dfe, stra\u00dfe \u00c4\u00e4"},
      {"fr", {0, num}, "azerty 1234567890 \u00e0\u00e9\u00e8\u00f9\u00e7 @#"},
      {"us,ru", {1, 0}, "Hello, world 123"},
      {"us,ru", {1, caps}, "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440, Gr\u00fc\u00dfe, stra\u00dfe"},
      {"us,ru", {0, num}, "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! \u0401\u0436 123"},
      {"ru,us", {0, caps | num}, "Greek \u03b1\u03b2\u03b3 \u0394\u03a3\u03a9, OK 42"},
      {"ru,us", {1, 0}, "emoji \U0001F600\U0001F389\U0001F44D\U0001F3FD CJK \u6f22\u5b57\u304b\u306a"},
      {"us", {0, caps | num}, "\u6f22\u5b57 \U0001F680 \u0436 Ok"},
  };
  for (const Row& row : rows) {
    setLayout(row.layout);
    setKeyboard(screen.client(), row.keyboard);
    ASSERT_EQ(readKeyboard(screen.client()), row.keyboard) << row.layout;
    const std::size_t from = recorder->lineCount();
    EXPECT_TRUE(typeWhole(*injector, row.text)) << row.layout << " " << row.text;
    EXPECT_EQ(typedText(eventsSince(from)), row.text) << row.layout << " group " << row.keyboard.group << " locks 0x"
                                                      << std::hex << row.keyboard.locks;
    EXPECT_EQ(readKeyboard(screen.client()), row.keyboard) << row.layout << " " << row.text;
    setKeyboard(screen.client(), {});
  }
}

// Two reply writers and the session type at once, each on an injector of its own, into one client
// that handles its events 30 ms late. Together they need far more characters than the spare codes
// carry, so codes change hands between them: never while one of them still has key events on it.
TEST_F(InjectorTest, InjectorsTypingAtOnceShareTheLentCodes) {
  ASSERT_TRUE(recorder->request("lag\t30", "lagging "));
  const auto alphabet = [](char32_t first, int count, int length) {
    std::string text;
    for (int i = 0; i < length; ++i) appendUtf8(text, first + static_cast<char32_t>(i % count));
    return text;
  };
  const std::string texts[] = {
      alphabet(U'\u0430', 32, 120),  // Cyrillic small letters
      alphabet(U'\u03b1', 24, 120),  // Greek small letters
      alphabet(U'\u0410', 32, 120),  // Cyrillic capital letters
  };
  std::vector<std::unique_ptr<XTestInjector>> injectors;
  for (int i = 0; i < 3; ++i) injectors.push_back(makeInjector());
  const std::size_t from = recorder->lineCount();
  std::vector<std::thread> writers;
  std::vector<int> whole(3, 0);
  for (std::size_t i = 0; i < 3; ++i) {
    // As the reply writer types: each piece once the one before is typed.
    writers.emplace_back([&, i] {
      bool all = true;
      for (const std::string& piece : InputInjector::chunks(20, texts[i])) all = typeWhole(*injectors[i], piece) && all;
      whole[i] = all ? 1 : 0;
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(whole, (std::vector<int>{1, 1, 1}));
  // Each writer's characters, in the order they arrived.
  std::string arrived[3];
  std::string stray;
  for (char32_t c : codePoints(typedText(eventsSince(from)))) {
    std::string& to = c >= U'\u0430' && c < U'\u0450' ? arrived[0] : c >= U'\u03b1' && c < U'\u03ca' ? arrived[1]
                                                      : c >= U'\u0410' && c < U'\u0430' ? arrived[2] : stray;
    appendUtf8(to, c);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(arrived[i], texts[i]) << "writer " << i;
  EXPECT_EQ(stray, "");
}

// Quit while a reply is being typed: the lender gives every code back and lends no more, then the
// input thread ends with pieces still queued. The next start finds every spare code free.
TEST_F(InjectorTest, QuitDuringAReplyGivesEveryCodeBack) {
  TempFolder folder("qs-keymap");
  const std::string stateFile = folder.path() + "/lent-key-codes";
  const std::vector<KeyCode> spares = spareCodes(screen.client());
  auto lender = KeymapLender::forDisplay(screen.name(), stateFile);
  auto input = std::make_unique<ExecutorPool>(1);
  XTestInjector::Options options;
  options.displayName = screen.name();
  auto reply = std::make_unique<XTestInjector>(input->makeExecutor(), options, lender);
  std::promise<void> firstTyped;
  bool first = true;
  for (const std::string& piece : InputInjector::chunks(20, offLayoutText(4000))) {
    reply->text(piece, true, [&firstTyped, &first](bool) {
      if (std::exchange(first, false)) firstTyped.set_value();
    });
    reply->text(piece, false, nullptr);
  }
  ASSERT_EQ(firstTyped.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_LT(spareCodes(screen.client()).size(), spares.size()) << "nothing was lent";

  lender->close();
  input.reset();
  reply.reset();
  EXPECT_EQ(spareCodes(screen.client()), spares);
  lender.reset();
  EXPECT_EQ(KeymapLender::recover(screen.name(), stateFile), 0);
  EXPECT_FALSE(std::filesystem::exists(stateFile));
  EXPECT_EQ(spareCodes(screen.client()), spares);
}

// A host killed while it types leaves its lent codes behind; the next start gives back those the
// state file names, and only while they still carry what was lent.
TEST(InjectorCrash, TheNextStartGivesBackWhatAKilledHostLeftLent) {
  X11TestScreen screen;
  ASSERT_EQ(screen.problem(), "");
  TempFolder folder("qs-keymap");
  const std::string stateFile = folder.path() + "/lent-key-codes";
  const std::vector<KeyCode> spares = spareCodes(screen.client());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The host: types a long reply until it is killed.
    close(ready[0]);
    ExecutorPool pool(1);
    XTestInjector::Options options;
    options.displayName = screen.name();
    XTestInjector injector(pool.makeExecutor(), options, KeymapLender::forDisplay(screen.name(), stateFile));
    for (const std::string& piece : InputInjector::chunks(20, offLayoutText(4000))) {
      injector.text(piece, true, [fd = ready[1]](bool) {
        const char c = 'x';
        (void)!write(fd, &c, 1);
      });
    }
    for (;;) pause();
  }
  close(ready[1]);
  pollfd wait{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 20000), 1) << "the host typed nothing";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  const std::vector<KeyCode> left = spareCodes(screen.client());
  ASSERT_LT(left.size(), spares.size()) << "the killed host left nothing lent";
  // A code someone else took meanwhile is not given back.
  std::vector<KeyCode> taken;
  for (KeyCode code : spares)
    if (std::find(left.begin(), left.end(), code) == left.end()) taken.push_back(code);
  KeySym other = XK_F35;
  XChangeKeyboardMapping(screen.client(), taken.front(), 1, &other, 1);
  XSync(screen.client(), False);

  EXPECT_EQ(KeymapLender::recover(screen.name(), stateFile), static_cast<int>(taken.size()) - 1);
  EXPECT_FALSE(std::filesystem::exists(stateFile));
  std::vector<KeyCode> expected = spares;
  expected.erase(std::find(expected.begin(), expected.end(), taken.front()));
  EXPECT_EQ(spareCodes(screen.client()), expected);
}

TEST(InjectorDesktops, SpacesAndShowDesktopGoThroughTheWindowManager) {
  X11TestScreen screen;
  ASSERT_EQ(screen.problem(), "");
  OpenboxWm wm(screen.name());
  ASSERT_EQ(wm.error(), "");
  ExecutorPool pool(1);
  XTestInjector injector(pool.makeExecutor(), {screen.name(), {}});
  Display* d = screen.client();
  auto rootValue = [d](const char* name) -> long {
    for (int i = 0; i < 100; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 1, False, AnyPropertyType, &type,
                         &format, &items, &after, &data);
      if (data != nullptr) {
        long v = *reinterpret_cast<long*>(data);
        XFree(data);
        return v;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  };
  auto waitFor = [&](const char* name, long want) {
    for (int i = 0; i < 200 && rootValue(name) != want; ++i) std::this_thread::sleep_for(10ms);
    return rootValue(name);
  };
  ASSERT_EQ(waitFor("_NET_CURRENT_DESKTOP", 0), 0);
  injector.gesture(MacGesture::spaceLeft);  // at the edge: nothing
  injector.gesture(MacGesture::spaceRight);
  EXPECT_EQ(waitFor("_NET_CURRENT_DESKTOP", 1), 1);
  injector.gesture(MacGesture::spaceRight);  // at the other edge: nothing
  injector.gesture(MacGesture::spaceLeft);
  EXPECT_EQ(waitFor("_NET_CURRENT_DESKTOP", 0), 0);
  injector.gesture(MacGesture::showDesktop);
  EXPECT_EQ(waitFor("_NET_SHOWING_DESKTOP", 1), 1);
  injector.gesture(MacGesture::showDesktop);
  EXPECT_EQ(waitFor("_NET_SHOWING_DESKTOP", 0), 0);
}

}  // namespace
}  // namespace qs

#include "platform/linux/xtest_injector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kit/base/diagnostic_log.h"
#include "kit/base/sequence.h"
#include "kit/base/utf8.h"
#include "platform/linux/x_connection.h"
#include "platform/linux/x_properties.h"
#include "platform/linux/xkb_layout_reader.h"

namespace qs {
namespace {

constexpr const char* appExposeLine = "gesture appExpose: no equivalent here";
constexpr const char* lockFailedLine = "gesture lockScreen: the computer could not be locked";

// Mac virtual key code → Linux evdev code; 0 = no key. X key codes are evdev + 8.
constexpr std::array<std::uint8_t, 128> macToEvdev = [] {
  std::array<std::uint8_t, 128> t{};
  const std::pair<int, int> pairs[] = {
      {0, 30},   {1, 31},   {2, 32},   {3, 33},   {4, 35},   {5, 34},   {6, 44},   {7, 45},
      {8, 46},   {9, 47},   {10, 86},  {11, 48},  {12, 16},  {13, 17},  {14, 18},  {15, 19},
      {16, 21},  {17, 20},  {18, 2},   {19, 3},   {20, 4},   {21, 5},   {22, 7},   {23, 6},
      {24, 13},  {25, 10},  {26, 8},   {27, 12},  {28, 9},   {29, 11},  {30, 27},  {31, 24},
      {32, 22},  {33, 26},  {34, 23},  {35, 25},  {36, 28},  {37, 38},  {38, 36},  {39, 40},
      {40, 37},  {41, 39},  {42, 43},  {43, 51},  {44, 53},  {45, 49},  {46, 50},  {47, 52},
      {48, 15},  {49, 57},  {50, 41},  {51, 14},  {53, 1},   {57, 58},
      // keypad
      {65, 83},  {67, 55},  {69, 78},  {71, 69},  {75, 98},  {76, 96},  {78, 74},  {81, 117},
      {82, 82},  {83, 79},  {84, 80},  {85, 81},  {86, 75},  {87, 76},  {88, 77},  {89, 71},
      {91, 72},  {92, 73},
      // volume
      {72, 115}, {73, 114}, {74, 113},
      // function keys; 105 and 107 are the print-screen and scroll-lock keys of PC keyboards
      {122, 59}, {120, 60}, {99, 61},  {118, 62}, {96, 63},  {97, 64},  {98, 65},  {100, 66},
      {101, 67}, {109, 68}, {103, 87}, {111, 88}, {105, 99}, {107, 70}, {113, 185}, {106, 186},
      {64, 187}, {79, 188}, {80, 189}, {90, 190},
      // navigation
      {114, 110}, {115, 102}, {116, 104}, {117, 111}, {119, 107}, {121, 109}, {110, 127},
      {123, 105}, {124, 106}, {125, 108}, {126, 103},
  };
  for (auto [mac, evdev] : pairs) t[static_cast<std::size_t>(mac)] = static_cast<std::uint8_t>(evdev);
  return t;
}();

constexpr std::uint8_t evdevOffset = 8;
constexpr KeyCode controlL = 37, altL = 64, shiftL = 50, superL = 133;
constexpr KeyCode returnKey = 36, tabKey = 23, leftKey = 113, rightKey = 114, f1Key = 67, f2Key = 68,
                  printKey = 107;

bool isMacModifier(std::uint16_t code) { return code == 54 || code == 55 || code == 56 || (code >= 58 && code <= 63); }

struct Mods {
  bool control = false;
  bool alt = false;
  bool shift = false;
};

Mods modsOf(KeyModifiers m) {
  return {m.contains(KeyModifiers::command) || m.contains(KeyModifiers::control),
          m.contains(KeyModifiers::option), m.contains(KeyModifiers::shift)};
}

unsigned int logicalButton(MouseButton b) {
  switch (b) {
    case MouseButton::left: return 1;
    case MouseButton::middle: return 2;
    case MouseButton::right: return 3;
  }
  return 1;
}

// XTest carries 16-bit root coordinates.
int clampToShort(double v) { return static_cast<int>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

}  // namespace

std::optional<std::uint8_t> XTestInjector::xKeyCode(std::uint16_t macCode, bool qwertz) {
  if (macCode >= macToEvdev.size() || isMacModifier(macCode)) return std::nullopt;
  std::uint16_t code = macCode;
  // Mac ISO keyboards send 50 for the key left of Z, which QWERTZ caps label "<".
  if (qwertz && (code == 50 || code == 10)) code = code == 50 ? 10 : 50;
  const std::uint8_t evdev = macToEvdev[code];
  if (evdev == 0) return std::nullopt;
  return static_cast<std::uint8_t>(evdev + evdevOffset);
}

// Everything below runs on the injector's executor.
struct XTestInjector::Core : std::enable_shared_from_this<Core> {
  struct Step {
    std::chrono::microseconds pause{0};
    bool finished = true;
  };
  using Op = std::function<Step()>;

  struct Monitor {
    Atom name = None;
    bool primary = false;
    int x = 0, y = 0, width = 0, height = 0;
  };

  // One text piece being typed: batches of key events, each typed once the key codes it borrows
  // carry its characters.
  struct TextJob {
    std::u32string characters;
    std::size_t next = 0;
    bool typed = true;
    bool started = false;
    // The batch from `settledAt` to `batchEnd` already waited for its changed key codes to settle:
    // it never waits twice.
    std::size_t settledAt = std::u32string::npos;
    std::size_t batchEnd = 0;
    std::function<void(bool)> done;
  };

  std::shared_ptr<Executor> queue;
  Options options;
  std::shared_ptr<XConnection> connection;
  std::unique_ptr<XkbLayoutReader> keyboard;
  std::deque<Op> ops;
  bool waiting = false;
  bool opened = false;
  bool usable = false;

  std::uint32_t displayID = 0;
  Point position;
  std::set<MouseButton> buttonsDown;
  std::optional<std::uint32_t> lastPointerSequence;
  std::optional<std::uint32_t> lastScrollSequence;
  KeyModifiers heldModifiers;
  std::map<std::uint16_t, KeyCode> keysDown;  // Mac code → the X code pressed for it
  Mods synthetic;
  double scrollX = 0, scrollY = 0;

  std::shared_ptr<std::atomic<bool>> monitorsStale = std::make_shared<std::atomic<bool>>(true);
  std::vector<Monitor> monitors;
  int randrEventBase = -1;
  int randrHandler = 0;
  // Spare key codes lent characters (what the server made of them on the first two levels: a
  // Latin-1 letter gets its other case on the second; and when the server sent the last key event
  // that used them, or they changed, on the queue's clock). They keep them across pieces and texts,
  // and are given back once no text used them for remapHold, or lent others when the spare codes
  // run out.
  struct Borrowed {
    std::array<KeySym, 2> syms{NoSymbol, NoSymbol};
    std::uint64_t lastUse = 0;
  };
  // A key code and whether Shift selects the character (its second level).
  using Slot = std::pair<KeyCode, bool>;
  std::map<KeyCode, Borrowed> borrowed;
  bool returnScheduled = false;

  Core(std::shared_ptr<Executor> q, Options o) : queue(std::move(q)), options(std::move(o)) {}

  ~Core() {
    if (connection && randrHandler != 0) connection->removeEventHandler(randrHandler);
  }

  void enqueue(Op op) {
    queue->post([self = shared_from_this(), op = std::move(op)]() mutable {
      self->ops.push_back(std::move(op));
      self->pump();
    });
  }

  void pump() {
    while (!waiting && !ops.empty()) {
      Step step = ops.front()();
      if (step.finished) ops.pop_front();
      if (step.pause > std::chrono::microseconds::zero()) {
        waiting = true;
        queue->postAfter(step.pause, [self = shared_from_this()] {
          self->waiting = false;
          self->pump();
        });
      }
    }
  }

  // The connection, opened at first use; null when there is no usable display.
  Display* display() {
    if (!opened) {
      opened = true;
      connection = XConnection::create(options.displayName);
      Display* d = connection->display();
      int event = 0, error = 0, major = 0, minor = 0;
      if (d != nullptr && XTestQueryExtension(d, &event, &error, &major, &minor)) {
        usable = true;
        keyboard = std::make_unique<XkbLayoutReader>(connection);
        int randrError = 0;
        if (XRRQueryExtension(d, &randrEventBase, &randrError)) {
          XRRSelectInput(d, DefaultRootWindow(d),
                         RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
          randrHandler = connection->addEventHandler(
              [stale = monitorsStale, base = randrEventBase](const XEvent& e) {
                if (e.type == base + RRScreenChangeNotify || e.type == base + RRNotify) stale->store(true);
              });
        }
      } else if (d != nullptr) {
        diagnosticLog("input: the X server has no XTest extension");
      }
    }
    if (!usable || connection->lost()) return nullptr;
    connection->drain();
    return connection->display();
  }

  bool qwertz() {
    auto layout = keyboard ? keyboard->layout() : std::nullopt;
    return layout && isQwertzLayout(*layout);
  }

  // ---- monitors ----
  void readMonitors(Display* d) {
    monitors.clear();
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
    for (int i = 0; info != nullptr && i < count; ++i)
      monitors.push_back({info[i].name, info[i].primary != 0, info[i].x, info[i].y, info[i].width, info[i].height});
    if (info != nullptr) XRRFreeMonitors(info);
  }

  const Monitor* findMonitor() {
    for (const Monitor& m : monitors)
      if (displayID != 0 ? m.name == displayID : m.primary) return &m;
    if (displayID == 0 && !monitors.empty()) return &monitors.front();
    return nullptr;
  }

  // The monitor of displayID (the primary one before a display was chosen); absent when it is gone
  // or empty.
  std::optional<Monitor> bounds(Display* d) {
    if (monitorsStale->exchange(false)) readMonitors(d);
    const Monitor* m = findMonitor();
    if (m == nullptr) {
      // Monitors set without a change notice (some servers send none) are found on a fresh read.
      readMonitors(d);
      m = findMonitor();
    }
    if (m == nullptr || m->width <= 0 || m->height <= 0) return std::nullopt;
    return *m;
  }

  // ---- events ----
  void keyEvent(Display* d, KeyCode code, bool down) {
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XFlush(d);
  }

  void syncModifiers(Display* d, Mods want) {
    if (synthetic.control != want.control) keyEvent(d, controlL, want.control);
    if (synthetic.alt != want.alt) keyEvent(d, altL, want.alt);
    if (synthetic.shift != want.shift) keyEvent(d, shiftL, want.shift);
    synthetic = want;
  }

  Mods heldMods() const {
    KeyModifiers m = heldModifiers;
    for (const auto& [code, x] : keysDown) {
      (void)x;
      if (code == 54 || code == 55) m.insert(KeyModifiers::command);
      if (code == 59 || code == 62) m.insert(KeyModifiers::control);
      if (code == 58 || code == 61) m.insert(KeyModifiers::option);
      if (code == 56 || code == 60) m.insert(KeyModifiers::shift);
    }
    return modsOf(m);
  }

  unsigned int physicalButton(Display* d, unsigned int logical) {
    unsigned char map[256];
    const int n = XGetPointerMapping(d, map, 256);
    for (int i = 0; i < n; ++i)
      if (map[i] == logical) return static_cast<unsigned int>(i + 1);
    return logical;
  }

  void buttonEvent(Display* d, unsigned int logical, bool down) {
    XTestFakeButtonEvent(d, physicalButton(d, logical), down ? True : False, CurrentTime);
    XFlush(d);
  }

  void motion(Display* d, Point p) {
    XTestFakeMotionEvent(d, DefaultScreen(d), clampToShort(p.x), clampToShort(p.y), CurrentTime);
    XFlush(d);
  }

  void tapX(Display* d, KeyCode code, Mods mods) {
    syncModifiers(d, mods);
    keyEvent(d, code, true);
    keyEvent(d, code, false);
    syncModifiers(d, heldMods());
  }

  // ---- operations ----
  void key(std::uint16_t code, bool down, KeyModifiers modifiers) {
    if (code >= keyCodeLimit) return;
    heldModifiers = modifiers;
    Display* d = display();
    std::optional<KeyCode> x;
    if (down) {
      if (d != nullptr) {
        auto mapped = xKeyCode(code, qwertz());
        if (mapped) x = *mapped;
      }
      keysDown[code] = x.value_or(0);
    } else {
      auto it = keysDown.find(code);
      if (it != keysDown.end()) {
        if (it->second != 0) x = it->second;
        keysDown.erase(it);
      } else if (d != nullptr) {
        auto mapped = xKeyCode(code, qwertz());
        if (mapped) x = *mapped;
      }
    }
    if (d == nullptr) return;
    syncModifiers(d, heldMods());
    if (x) keyEvent(d, *x, down);
  }

  void mouseButton(MouseButton button, bool down) {
    if (down == (buttonsDown.count(button) != 0)) return;
    Display* d = display();
    if (down) {
      if (d == nullptr || !bounds(d)) return;
      buttonsDown.insert(button);
    } else {
      buttonsDown.erase(button);
      if (d == nullptr) return;
    }
    syncModifiers(d, heldMods());
    motion(d, position);
    buttonEvent(d, logicalButton(button), down);
  }

  void move(std::uint32_t sequence, float fx, float fy) {
    if (lastPointerSequence && !isNewer(sequence, *lastPointerSequence)) return;
    lastPointerSequence = sequence;
    Display* d = display();
    if (d == nullptr) return;
    auto m = bounds(d);
    if (!m || !std::isfinite(fx) || !std::isfinite(fy)) return;
    position = {m->x + m->width * static_cast<double>(fx), m->y + m->height * static_cast<double>(fy)};
    syncModifiers(d, heldMods());
    motion(d, position);
  }

  void scroll(std::uint32_t sequence, ScrollPhase phase, float dx, float dy) {
    if (lastScrollSequence && !isNewer(sequence, *lastScrollSequence)) return;
    lastScrollSequence = sequence;
    if (phase == ScrollPhase::began) scrollX = scrollY = 0;
    auto clamped = [](float v) {
      return std::isfinite(v) ? std::clamp(static_cast<double>(v), -scrollClamp, scrollClamp) : 0.0;
    };
    scrollX += clamped(dx);
    scrollY += clamped(dy);
    std::vector<unsigned int> clicks;
    auto take = [&clicks](double& sum, unsigned int positive, unsigned int negative) {
      while (sum >= pixelsPerWheelClick) { sum -= pixelsPerWheelClick; clicks.push_back(positive); }
      while (sum <= -pixelsPerWheelClick) { sum += pixelsPerWheelClick; clicks.push_back(negative); }
    };
    take(scrollY, 4, 5);
    take(scrollX, 6, 7);
    if (clicks.empty()) return;
    Display* d = display();
    if (d == nullptr) return;
    syncModifiers(d, heldMods());
    motion(d, position);
    for (unsigned int b : clicks) {
      buttonEvent(d, b, true);
      buttonEvent(d, b, false);
    }
  }

  void tap(MacKey k, KeyModifiers modifiers) {
    Display* d = display();
    if (d == nullptr) return;
    auto x = xKeyCode(rawValue(k), qwertz());
    if (x) tapX(d, *x, modsOf(modifiers));
  }

  void changeDesktop(Display* d, int delta) {
    const Window root = DefaultRootWindow(d);
    auto current = readXValue(d, root, xAtom(d, "_NET_CURRENT_DESKTOP"));
    auto count = readXValue(d, root, xAtom(d, "_NET_NUMBER_OF_DESKTOPS"));
    if (!current || !count) return;
    const long target = static_cast<long>(*current) + delta;
    if (target < 0 || target >= static_cast<long>(*count)) return;
    sendWmMessage(d, root, xAtom(d, "_NET_CURRENT_DESKTOP"), {target, CurrentTime, 0, 0, 0});
    XFlush(d);
  }

  void toggleShowingDesktop(Display* d) {
    const Window root = DefaultRootWindow(d);
    const Atom showing = xAtom(d, "_NET_SHOWING_DESKTOP");
    const bool now = readXValue(d, root, showing).value_or(0) != 0;
    sendWmMessage(d, root, showing, {now ? 0 : 1, 0, 0, 0, 0});
    XFlush(d);
  }

  void gesture(MacGesture g) {
    if (g == MacGesture::appExpose) {
      diagnosticLog(appExposeLine);
      return;
    }
    if (g == MacGesture::lockScreen) {
      if (options.screenLock)
        options.screenLock->lock([](const ScreenLock::Outcome& outcome) {
          if (!outcome.confirmed) diagnosticLog(lockFailedLine);
        });
      return;
    }
    Display* d = display();
    if (d == nullptr) return;
    auto keyOf = [this](MacKey k) { return static_cast<KeyCode>(xKeyCode(rawValue(k), qwertz()).value_or(0)); };
    const Mods none{}, control{true, false, false}, alt{false, true, false};
    switch (g) {
      case MacGesture::missionControl: tapX(d, superL, none); break;
      case MacGesture::spaceLeft: changeDesktop(d, -1); break;
      case MacGesture::spaceRight: changeDesktop(d, +1); break;
      case MacGesture::launchpad: tapX(d, f1Key, alt); break;
      case MacGesture::showDesktop: toggleShowingDesktop(d); break;
      case MacGesture::zoomIn: tapX(d, keyOf(MacKey::equal), control); break;
      case MacGesture::zoomOut: tapX(d, keyOf(MacKey::minus), control); break;
      case MacGesture::smartZoom: tapX(d, keyOf(MacKey::n0), control); break;
      case MacGesture::back: tapX(d, leftKey, alt); break;
      case MacGesture::forward: tapX(d, rightKey, alt); break;
      case MacGesture::spotlight: tapX(d, f2Key, alt); break;
      case MacGesture::appSwitcher: tapX(d, tabKey, alt); break;
      case MacGesture::screenshot: tapX(d, printKey, none); break;
      case MacGesture::appExpose:
      case MacGesture::lockScreen: break;
    }
  }

  void releaseAll() {
    Display* d = opened ? display() : nullptr;
    for (MouseButton b : buttonsDown)
      if (d != nullptr) buttonEvent(d, logicalButton(b), false);
    buttonsDown.clear();
    for (const auto& [code, x] : keysDown) {
      (void)code;
      if (d != nullptr && x != 0) keyEvent(d, x, false);
    }
    keysDown.clear();
    heldModifiers = KeyModifiers();
    if (d != nullptr) syncModifiers(d, Mods{});
    synthetic = Mods{};
    lastPointerSequence.reset();
    lastScrollSequence.reset();
  }

  // ---- text ----
  static KeySym keysymOf(char32_t c) { return c < 0x100 ? static_cast<KeySym>(c) : 0x01000000 + static_cast<KeySym>(c); }

  struct Keymap {
    int minCode = 0;
    int perCode = 0;
    std::vector<KeySym> syms;
    KeySym at(int code, int level) const {
      if (level >= perCode) return NoSymbol;
      return syms[static_cast<std::size_t>((code - minCode) * perCode + level)];
    }
  };

  static Keymap readKeymap(Display* d) {
    Keymap map;
    int maxCode = 0;
    XDisplayKeycodes(d, &map.minCode, &maxCode);
    const int count = maxCode - map.minCode + 1;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(map.minCode), count, &map.perCode);
    if (syms != nullptr) {
      map.syms.assign(syms, syms + count * map.perCode);
      XFree(syms);
    } else {
      map.perCode = 0;
    }
    return map;
  }

  // What a lent key code is asked to carry on its first two levels (NoSymbol: nothing).
  using Pair = std::array<KeySym, 2>;

  // Gives each key its characters (nothing on the levels not named), all before any key event of
  // the batch, so that a client refreshing its keymap for the first notice already sees all of them.
  bool setKeysyms(const std::map<KeyCode, Pair>& changes) {
    if (changes.empty()) return true;
    const int error = connection->checked([&](Display* d) {
      for (const auto& [code, syms] : changes) {
        Pair both = syms;
        XChangeKeyboardMapping(d, code, both[1] == NoSymbol ? 1 : 2, both.data(), 1);
      }
    });
    return error == Success;
  }

  bool capsLocked(Display* d) {
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return false;
    return (state.locked_mods & LockMask) != 0;
  }

  static constexpr std::uint64_t micros(std::chrono::microseconds d) { return static_cast<std::uint64_t>(d.count()); }

  static bool carriesStill(const Keymap& map, KeyCode code, const Borrowed& b) {
    return map.at(code, 0) == b.syms[0] && map.at(code, 1) == b.syms[1];
  }

  // Whether a borrowed code may take another character: every key event that used it reached
  // clients remapHold ago, so even a client that handles its events late has looked them up with
  // the character they were typed with.
  bool idle(const Borrowed& b, std::uint64_t now) const { return now >= b.lastUse + micros(remapHold); }

  // One batch: the characters from job.next on that key codes can carry now. Characters on the
  // layout are typed with their own keys; the others with borrowed codes: one that already carries
  // the character, else a free spare code, else the free second level of a borrowed code (its first
  // keeps its character, so key events already sent keep their meaning), else the least recently
  // used borrowed code that is idle. Codes given new characters change in one request and the batch
  // waits remapSettle before its first key event; a batch whose codes all carry their characters
  // already waits for nothing. When no code is free, the rest waits for one to be idle.
  Step typeText(const std::shared_ptr<TextJob>& job) {
    Display* d = display();
    if (d == nullptr) {
      if (job->done) job->done(false);
      return {};
    }
    const Keymap map = readKeymap(d);
    if (!job->started) {
      job->started = true;
      syncModifiers(d, Mods{});
    }
    const std::uint64_t now = queue->now();
    const int codes = map.perCode > 0 ? static_cast<int>(map.syms.size()) / map.perCode : 0;
    // Codes taken back by someone else are not ours to give back any more.
    for (auto it = borrowed.begin(); it != borrowed.end();) {
      it = carriesStill(map, it->first, it->second) ? std::next(it) : borrowed.erase(it);
    }
    std::vector<KeyCode> vacant;  // spare codes that carry nothing
    for (int code = map.minCode; code < map.minCode + codes; ++code) {
      bool empty = true;
      for (int level = 0; level < map.perCode && empty; ++level) empty = map.at(code, level) == NoSymbol;
      if (empty && borrowed.count(static_cast<KeyCode>(code)) == 0) vacant.push_back(static_cast<KeyCode>(code));
    }
    const bool anySpare = !vacant.empty() || !borrowed.empty();
    auto onMap = [&](KeySym sym) -> std::optional<std::pair<KeyCode, bool>> {
      for (int level = 0; level < 2; ++level)
        for (int code = map.minCode; code < map.minCode + codes; ++code)
          if (borrowed.count(static_cast<KeyCode>(code)) == 0 && map.at(code, level) == sym)
            return std::make_pair(static_cast<KeyCode>(code), level == 1);
      return std::nullopt;
    };
    std::map<KeyCode, Pair> changes;  // codes given new characters by this batch
    // What a borrowed code carries once this batch's changes are made.
    auto carries = [&](KeyCode code) { return changes.count(code) != 0 ? changes.at(code) : borrowed.at(code).syms; };
    auto carrier = [&](KeySym sym) -> std::optional<Slot> {
      for (const auto& entry : borrowed) {
        const Pair syms = carries(entry.first);
        for (int level = 0; level < 2; ++level)
          if (syms[static_cast<std::size_t>(level)] == sym) return Slot{entry.first, level == 1};
      }
      return std::nullopt;
    };
    auto isDropped = [](char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); };

    // Plan the batch.
    const bool settled = job->settledAt == job->next;
    std::map<KeySym, Slot> batch;
    auto usedByBatch = [&](KeyCode code) {
      return std::any_of(batch.begin(), batch.end(), [&](const auto& e) { return e.second.first == code; });
    };
    std::size_t end = job->next;
    for (; end < job->characters.size(); ++end) {
      if (settled && end >= job->batchEnd) break;
      const char32_t c = job->characters[end];
      if (c == U'\n' || c == U'\t' || isDropped(c)) continue;
      const KeySym sym = keysymOf(c);
      if (batch.count(sym) != 0 || onMap(sym)) continue;
      if (const auto slot = carrier(sym)) {
        batch[sym] = *slot;
        continue;
      }
      if (!anySpare) continue;  // typed as missing below
      if (!vacant.empty()) {
        const KeyCode code = vacant.front();
        vacant.erase(vacant.begin());
        batch[sym] = Slot{code, false};
        changes[code] = Pair{sym, NoSymbol};
        continue;
      }
      // A free second level, preferably that of the character's other case. Codes lent in this
      // batch are left alone: the server may give them the other case itself.
      std::optional<KeyCode> second;
      for (const auto& [code, b] : borrowed) {
        if (b.syms[0] == NoSymbol || b.syms[1] != NoSymbol) continue;
        if (changes.count(code) != 0 && changes.at(code)[0] != b.syms[0]) continue;
        if (changes.count(code) != 0 && changes.at(code)[1] != NoSymbol) continue;
        KeySym lower = 0, upper = 0;
        XConvertCase(sym, &lower, &upper);
        if (!second || (lower != upper && b.syms[0] == lower)) second = code;
      }
      if (second) {
        batch[sym] = Slot{*second, true};
        changes[*second] = Pair{borrowed.at(*second).syms[0], sym};
        continue;
      }
      std::optional<KeyCode> code;
      for (const auto& [candidate, b] : borrowed) {
        if (changes.count(candidate) != 0 || usedByBatch(candidate) || !idle(b, now)) continue;
        if (!code || b.lastUse < borrowed.at(*code).lastUse) code = candidate;
      }
      if (!code) break;  // every code is in use: the rest waits for one to be idle
      batch[sym] = Slot{*code, false};
      changes[*code] = Pair{sym, NoSymbol};
    }

    if (!changes.empty()) {
      const bool mapped = setKeysyms(changes);
      // The server may put a character on the second level (a capital Latin-1 letter, with its
      // small one on the first): the slot is where it is now. A code that carries nothing after a
      // failed change is not ours any more.
      const Keymap lentMap = readKeymap(d);
      for (const auto& entry : changes) {
        const KeyCode code = entry.first;
        const Pair lent{lentMap.at(code, 0), lentMap.at(code, 1)};
        const std::uint64_t lastUse = borrowed.count(code) != 0 && borrowed.at(code).syms[0] == lent[0] ? borrowed.at(code).lastUse : now;
        if (lent[0] == NoSymbol && lent[1] == NoSymbol) {
          borrowed.erase(code);
        } else {
          borrowed[code] = Borrowed{lent, lastUse};
        }
      }
      for (auto it = batch.begin(); it != batch.end();) {
        const KeyCode code = it->second.first;
        const auto held = borrowed.find(code);
        if (changes.count(code) == 0) {
          ++it;
          continue;
        }
        const Pair lent = held != borrowed.end() ? held->second.syms : Pair{NoSymbol, NoSymbol};
        if (!mapped || (lent[0] != it->first && lent[1] != it->first)) {
          // Typed as far as the codes allow; this character is missing.
          job->typed = false;
          it = batch.erase(it);
          continue;
        }
        it->second.second = lent[0] != it->first;
        ++it;
      }
      if (mapped && !settled) {
        // Some clients reload a changed keymap in a task of their own after the notice, and read a
        // key that comes before it with the old one: the batch is typed in the next step.
        job->settledAt = job->next;
        job->batchEnd = end;
        XSync(d, False);
        return {remapSettle, false};
      }
    }

    const bool locked = capsLocked(d);
    std::set<KeyCode> used;
    for (; job->next < end; ++job->next) {
      const char32_t c = job->characters[job->next];
      if (c == U'\n' || c == U'\t') {
        fakeKey(d, c == U'\n' ? returnKey : tabKey, true);
        fakeKey(d, c == U'\n' ? returnKey : tabKey, false);
        continue;
      }
      if (isDropped(c)) continue;
      const KeySym sym = keysymOf(c);
      if (auto key = onMap(sym)) {
        bool shift = key->second;
        KeySym lower = 0, upper = 0;
        XConvertCase(sym, &lower, &upper);
        if (locked && lower != upper) shift = !shift;
        if (shift) fakeKey(d, shiftL, true);
        fakeKey(d, key->first, true);
        fakeKey(d, key->first, false);
        if (shift) fakeKey(d, shiftL, false);
        continue;
      }
      auto assigned = batch.find(sym);
      if (assigned == batch.end()) {
        job->typed = false;
        continue;
      }
      const auto [code, second] = assigned->second;
      bool shift = second;
      // Caps Lock turns the case of a code that carries both cases, as on the keyboard's own keys.
      const Pair& syms = borrowed[code].syms;
      KeySym lower = 0, upper = 0;
      XConvertCase(syms[0], &lower, &upper);
      if (locked && lower != upper && syms[0] == lower && syms[1] == upper) shift = !shift;
      if (shift) fakeKey(d, shiftL, true);
      fakeKey(d, code, true);
      fakeKey(d, code, false);
      if (shift) fakeKey(d, shiftL, false);
      used.insert(code);
    }
    // The hold of a code runs from when the server sent its key events on to clients, not from
    // when they left here.
    XSync(d, False);
    const std::uint64_t sent = queue->now();
    for (const KeyCode code : used) borrowed[code].lastUse = sent;
    scheduleReturn();
    if (job->next < job->characters.size()) return {untilIdle(), false};
    if (job->done) job->done(job->typed);
    return {};
  }

  // How long until the least recently used borrowed code may take another character.
  std::chrono::microseconds untilIdle() const {
    const std::uint64_t now = queue->now();
    std::uint64_t earliest = borrowed.empty() ? now : std::numeric_limits<std::uint64_t>::max();
    for (const auto& entry : borrowed) earliest = std::min(earliest, entry.second.lastUse + micros(remapHold));
    return std::chrono::microseconds(std::max<std::uint64_t>(earliest, now + 1000) - now);
  }

  // Gives the borrowed codes back once no text used them for remapHold. The check runs in order
  // with the other calls, so never in the middle of a text.
  void scheduleReturn() {
    if (returnScheduled || borrowed.empty()) return;
    returnScheduled = true;
    std::uint64_t latest = 0;
    for (const auto& entry : borrowed) latest = std::max(latest, entry.second.lastUse);
    const std::uint64_t now = queue->now();
    const auto wait = std::chrono::microseconds(latest + micros(remapHold) > now ? latest + micros(remapHold) - now : 0);
    queue->postAfter(wait, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->ops.push_back([core = self.get()] {
        core->returnScheduled = false;
        core->returnIdleCodes();
        return Step{};
      });
      self->pump();
    });
  }

  void returnIdleCodes() {
    if (borrowed.empty()) return;
    const std::uint64_t now = queue->now();
    const bool allIdle = std::all_of(borrowed.begin(), borrowed.end(), [&](const auto& e) { return idle(e.second, now); });
    if (!allIdle) {
      scheduleReturn();
      return;
    }
    returnBorrowed();
  }

  // Codes someone else has changed since are not ours to give back.
  void returnBorrowed() {
    Display* d = opened && usable && !connection->lost() && !borrowed.empty() ? display() : nullptr;
    if (d != nullptr) {
      const Keymap map = readKeymap(d);
      std::map<KeyCode, Pair> back;
      for (const auto& [code, b] : borrowed)
        if (carriesStill(map, code, b)) back[code] = Pair{NoSymbol, NoSymbol};
      setKeysyms(back);
    }
    borrowed.clear();
  }

  // A key event of typed text: flushed once per batch, not per event.
  static void fakeKey(Display* d, KeyCode code, bool down) { XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime); }

  // Teardown: nothing held, and every borrowed key code given back once the key events that used
  // it are remapHold old.
  Step close() {
    releaseAll();
    const std::uint64_t now = queue->now();
    const bool allIdle = std::all_of(borrowed.begin(), borrowed.end(), [&](const auto& e) { return idle(e.second, now); });
    if (!allIdle && opened && usable && !connection->lost()) return {untilAllIdle(now), false};
    returnBorrowed();
    keyboard.reset();
    return {};
  }

  std::chrono::microseconds untilAllIdle(std::uint64_t now) const {
    std::uint64_t latest = now;
    for (const auto& entry : borrowed) latest = std::max(latest, entry.second.lastUse + micros(remapHold));
    return std::chrono::microseconds(latest - now);
  }
};

XTestInjector::XTestInjector(std::shared_ptr<Executor> queue, Options options)
    : core_(std::make_shared<Core>(std::move(queue), std::move(options))) {}

XTestInjector::~XTestInjector() {
  core_->enqueue([core = core_.get()] { return core->close(); });
}

void XTestInjector::setDisplayID(std::uint32_t displayID) {
  core_->enqueue([core = core_.get(), displayID] {
    core->displayID = displayID;
    return Core::Step{};
  });
}

void XTestInjector::setPosition(Point position) {
  core_->enqueue([core = core_.get(), position] {
    core->position = position;
    return Core::Step{};
  });
}

void XTestInjector::key(std::uint16_t code, bool down, KeyModifiers modifiers) {
  core_->enqueue([core = core_.get(), code, down, modifiers] {
    core->key(code, down, modifiers);
    return Core::Step{};
  });
}

void XTestInjector::mouseButton(MouseButton button, bool down, int) {
  // A click count has no X form: clients count quick clicks themselves.
  core_->enqueue([core = core_.get(), button, down] {
    core->mouseButton(button, down);
    return Core::Step{};
  });
}

void XTestInjector::move(std::uint32_t sequence, float x, float y) {
  core_->enqueue([core = core_.get(), sequence, x, y] {
    core->move(sequence, x, y);
    return Core::Step{};
  });
}

void XTestInjector::scroll(std::uint32_t sequence, ScrollPhase phase, float dx, float dy) {
  core_->enqueue([core = core_.get(), sequence, phase, dx, dy] {
    core->scroll(sequence, phase, dx, dy);
    return Core::Step{};
  });
}

void XTestInjector::gesture(MacGesture g) {
  core_->enqueue([core = core_.get(), g] {
    core->gesture(g);
    return Core::Step{};
  });
}

void XTestInjector::tap(MacKey k, KeyModifiers modifiers) {
  core_->enqueue([core = core_.get(), k, modifiers] {
    core->tap(k, modifiers);
    return Core::Step{};
  });
}

void XTestInjector::text(std::string piece, bool down, std::function<void(bool)> done) {
  if (!down) {
    core_->enqueue([done = std::move(done)] {
      if (done) done(true);
      return Core::Step{};
    });
    return;
  }
  auto job = std::make_shared<Core::TextJob>();
  job->characters = codePoints(piece);
  job->done = std::move(done);
  core_->enqueue([core = core_.get(), job] { return core->typeText(job); });
}

void XTestInjector::releaseAll() {
  core_->enqueue([core = core_.get()] {
    core->releaseAll();
    return Core::Step{};
  });
}

}  // namespace qs

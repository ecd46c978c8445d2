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

#include "kit/base/clock.h"
#include "kit/base/diagnostic_log.h"
#include "kit/base/sequence.h"
#include "kit/base/utf8.h"
#include "platform/linux/keymap_lender.h"
#include "platform/linux/x_connection.h"
#include "platform/linux/x_properties.h"
#include "platform/linux/xkb_keymap.h"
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
  // One call: its work, in call order, and what dropping it does. A droppable call made before the
  // last discardPending() (its epoch is older) is dropped instead of carried out.
  struct Op {
    std::function<Step()> run;
    std::function<void()> drop;
    std::uint64_t epoch = 0;
    bool droppable = false;
  };

  struct Monitor {
    Atom name = None;
    bool primary = false;
    int x = 0, y = 0, width = 0, height = 0;
  };

  // One text piece being typed: batches of key events, each typed once the keys it needs carry its
  // characters.
  struct TextJob {
    std::u32string characters;
    std::size_t next = 0;
    bool typed = true;
    bool started = false;
    std::uint64_t epoch = 0;
    // The batch up to `batchEnd` waits for the codes lent for it to settle, holding them.
    std::optional<KeymapLender::Loan> loan;
    std::size_t batchEnd = 0;
    // When the character at `next` began to wait for a slot.
    std::optional<std::uint64_t> stalledSince;
    std::function<void(bool)> done;
  };

  std::shared_ptr<Executor> queue;
  Options options;
  std::shared_ptr<KeymapLender> keymapLender;  // taken at the first text when none was given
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
  // The keymap as last read, and what its keys give under the state last read (for the codes lent
  // then); read again once the server announced a change.
  std::shared_ptr<std::atomic<bool>> keymapStale = std::make_shared<std::atomic<bool>>(true);
  int xkbEventBase = -1;
  int xkbHandler = 0;
  std::optional<XkbKeymap> keymap;
  struct ReachableFor {
    int group = 0;
    unsigned int mods = 0;
    std::set<KeyCode> lent;
    friend bool operator==(const ReachableFor&, const ReachableFor&) = default;
  };
  std::optional<ReachableFor> reachableFor;
  std::map<char32_t, XkbKeymap::Press> reachable;
  bool tidyScheduled = false;
  bool closeWaited = false;
  // Raised by discardPending() on the caller's queue; read here.
  std::shared_ptr<std::atomic<std::uint64_t>> discardEpoch = std::make_shared<std::atomic<std::uint64_t>>(0);

  Core(std::shared_ptr<Executor> q, Options o, std::shared_ptr<KeymapLender> l)
      : queue(std::move(q)), options(std::move(o)), keymapLender(std::move(l)) {}

  ~Core() {
    if (connection && randrHandler != 0) connection->removeEventHandler(randrHandler);
    if (connection && xkbHandler != 0) connection->removeEventHandler(xkbHandler);
  }

  // `droppable`: dropped (drop runs instead) when discardPending() is called before it is carried out.
  void enqueue(std::function<Step()> run, bool droppable = true, std::function<void()> drop = {}) {
    Op op{std::move(run), std::move(drop), discardEpoch->load(), droppable};
    queue->post([self = shared_from_this(), op = std::move(op)]() mutable {
      self->ops.push_back(std::move(op));
      self->pump();
    });
  }

  // Runs the calls in order; after pumpSlice it lets other work of the queue's thread go first.
  void pump() {
    const auto start = std::chrono::steady_clock::now();
    while (!waiting && !ops.empty()) {
      Op& op = ops.front();
      if (op.droppable && op.epoch < discardEpoch->load()) {
        std::function<void()> drop = std::move(op.drop);
        ops.pop_front();
        if (drop) drop();
        continue;
      }
      Step step = op.run();
      if (step.finished) ops.pop_front();
      if (step.pause > std::chrono::microseconds::zero()) {
        waiting = true;
        queue->postAfter(step.pause, [self = shared_from_this()] {
          self->waiting = false;
          self->pump();
        });
        return;
      }
      if (!ops.empty() && std::chrono::steady_clock::now() - start > pumpSlice) {
        queue->post([self = shared_from_this()] { self->pump(); });
        return;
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
        // The keymap is read again only after the server said it changed (a lent code, a new layout).
        int opcode = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
        if (XkbQueryExtension(d, &opcode, &xkbEventBase, &xkbError, &xkbMajor, &xkbMinor)) {
          XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                          XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
          xkbHandler = connection->addEventHandler([stale = keymapStale, base = xkbEventBase](const XEvent& e) {
            if (e.type == base) stale->store(true);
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
  KeymapLender& lender() {
    if (!keymapLender) keymapLender = KeymapLender::forDisplay(options.displayName);
    return *keymapLender;
  }

  static bool isDropped(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

  Step finishText(const std::shared_ptr<TextJob>& job, bool typed) {
    if (job->loan) keymapLender->release(*job->loan);
    job->loan.reset();
    if (job->done) job->done(typed);
    return {};
  }

  // One batch of a piece: the characters from job.next on that keys can type now. A character the
  // active group gives is typed on its own key with the modifier keys its level needs (whatever is
  // locked); the others on slots the lender holds for this batch. When the lender gave codes new
  // characters, the batch's first key event waits remapSettle. When no slot is free, the rest waits
  // for one.
  Step typeText(const std::shared_ptr<TextJob>& job) {
    if (job->epoch < discardEpoch->load()) return finishText(job, false);
    Display* d = display();
    if (d == nullptr) return finishText(job, false);
    KeymapLender& lending = lender();
    const auto turn = lending.typingTurn();
    if (!job->started) {
      job->started = true;
      // Our own modifiers up before the state is read: the levels are chosen against it.
      syncModifiers(d, Mods{});
    }
    const std::uint64_t readAt = monotonicMicros();
    const XkbKeymap* map = readKeymap(d);
    if (map == nullptr) return finishText(job, false);
    const std::map<char32_t, XkbKeymap::Press>& keys = keysNow(*map, lending.lentCodes());
    const auto& chars = job->characters;
    std::size_t end = job->next;
    KeymapLender::Loan loan;
    if (job->loan) {
      // The batch whose codes have settled.
      loan = *job->loan;
      job->loan.reset();
      end = job->batchEnd;
    } else {
      std::vector<char32_t> wanted;
      for (std::size_t i = job->next; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c == U'\n' || c == U'\t' || isDropped(c) || keys.count(c) != 0) continue;
        if (std::find(wanted.begin(), wanted.end(), c) == wanted.end()) wanted.push_back(c);
      }
      if (!wanted.empty()) loan = lending.lend(wanted);
      for (; end < chars.size(); ++end) {
        const char32_t c = chars[end];
        if (c == U'\n' || c == U'\t' || isDropped(c) || keys.count(c) != 0 || loan.slots.count(c) != 0) continue;
        if (!loan.impossible) break;  // waits for a slot
      }
      // Some clients reload a changed keymap in a task of their own after the notice, and read a key
      // that comes before it with the old one: a batch whose codes changed (for this text or another
      // injector's) moments ago is typed in a later step, with the keymap read again.
      const std::uint64_t settled = loan.changedAt + micros(remapSettle);
      if (!loan.slots.empty() && (loan.changedAt >= readAt || settled > monotonicMicros())) {
        job->loan = loan;
        job->batchEnd = end;
        const std::uint64_t now = monotonicMicros();
        return {std::chrono::microseconds(std::max<std::uint64_t>(settled > now ? settled - now : 0, 1)), false};
      }
    }

    const std::size_t from = job->next;
    for (; job->next < end; ++job->next) {
      const char32_t c = chars[job->next];
      if (c == U'\n' || c == U'\t') {
        fakeKey(d, c == U'\n' ? returnKey : tabKey, true);
        fakeKey(d, c == U'\n' ? returnKey : tabKey, false);
        continue;
      }
      if (isDropped(c)) continue;
      std::optional<XkbKeymap::Press> press;
      if (const auto key = keys.find(c); key != keys.end()) {
        press = key->second;
      } else if (const auto slot = loan.slots.find(c); slot != loan.slots.end()) {
        press = map->pressFor(slot->second.code, c);
      }
      if (!press) {
        job->typed = false;  // typed as far as the keys allow; this character is missing
        continue;
      }
      for (const KeyCode m : press->modifiers) fakeKey(d, m, true);
      fakeKey(d, press->code, true);
      fakeKey(d, press->code, false);
      for (auto m = press->modifiers.rbegin(); m != press->modifiers.rend(); ++m) fakeKey(d, *m, false);
    }
    // The hold of a slot runs from when the server sent its key events on to clients, not from when
    // they left here.
    XSync(d, False);
    if (!loan.slots.empty()) lending.release(loan);
    scheduleTidy();
    if (job->next < chars.size()) {
      // Every slot is in use. A character that waits longer than stallLimit for one is left out.
      const std::uint64_t now = queue->now();
      if (job->next > from || !job->stalledSince) job->stalledSince = now;
      if (now - *job->stalledSince > micros(stallLimit)) {
        job->typed = false;
        ++job->next;
        job->stalledSince.reset();
      }
      return {lending.untilFree(), false};
    }
    return finishText(job, job->typed);
  }

  // The keymap with the state read now: the state takes a round trip, after which every change
  // notice the server sent before it has arrived; only then is the map itself read again.
  const XkbKeymap* readKeymap(Display* d) {
    if (keymap && !keymap->readState(d)) return nullptr;
    connection->drain();
    if (!keymap || keymapStale->exchange(false)) {
      keymap = XkbKeymap::read(d);
      reachableFor.reset();
    }
    return keymap ? &*keymap : nullptr;
  }

  const std::map<char32_t, XkbKeymap::Press>& keysNow(const XkbKeymap& map, std::set<KeyCode> lent) {
    ReachableFor now{map.group(), map.ambientMods(), std::move(lent)};
    if (reachableFor != now) {
      reachable = map.reachable(now.lent);
      reachableFor = std::move(now);
    }
    return reachable;
  }

  // Gives the lent codes no text used for KeymapLender::hold back, in order with the other calls.
  void scheduleTidy() {
    if (tidyScheduled || !keymapLender) return;
    tidyScheduled = true;
    queue->postAfter(keymapLender->untilIdle() + std::chrono::milliseconds(1), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->ops.push_back(Op{[core = self.get()] {
                               core->tidyScheduled = false;
                               core->keymapLender->tidy();
                               if (!core->keymapLender->lentCodes().empty()) core->scheduleTidy();
                               return Step{};
                             },
                             {}, 0, false});
      self->pump();
    });
  }

  // A key event of typed text: flushed once per batch, not per event.
  static void fakeKey(Display* d, KeyCode code, bool down) { XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime); }

  static constexpr std::uint64_t micros(std::chrono::microseconds d) { return static_cast<std::uint64_t>(d.count()); }

  // Teardown: nothing held, and the lent codes no text uses any more given back once the key events
  // that used them are KeymapLender::hold old.
  Step close() {
    releaseAll();
    if (!keymapLender) return {};
    if (!closeWaited) {
      closeWaited = true;
      const auto wait = keymapLender->untilIdle();
      if (wait > std::chrono::microseconds::zero() && opened && usable && !connection->lost()) return {wait, false};
    }
    keymapLender->tidy();
    return {};
  }
};

XTestInjector::XTestInjector(std::shared_ptr<Executor> queue, Options options, std::shared_ptr<KeymapLender> lender)
    : core_(std::make_shared<Core>(std::move(queue), std::move(options), std::move(lender))) {}

XTestInjector::~XTestInjector() {
  core_->enqueue([core = core_.get()] { return core->close(); }, false);
}

void XTestInjector::setDisplayID(std::uint32_t displayID) {
  core_->enqueue(
      [core = core_.get(), displayID] {
        core->displayID = displayID;
        return Core::Step{};
      },
      false);
}

void XTestInjector::setPosition(Point position) {
  core_->enqueue(
      [core = core_.get(), position] {
        core->position = position;
        return Core::Step{};
      },
      false);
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
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(done));
  auto drop = [shared, down] {
    if (*shared) (*shared)(!down);
  };
  if (!down) {
    core_->enqueue(
        [shared] {
          if (*shared) (*shared)(true);
          return Core::Step{};
        },
        true, drop);
    return;
  }
  auto job = std::make_shared<Core::TextJob>();
  job->characters = codePoints(piece);
  job->epoch = core_->discardEpoch->load();
  job->done = [shared](bool typed) {
    if (*shared) (*shared)(typed);
  };
  core_->enqueue([core = core_.get(), job] { return core->typeText(job); }, true, drop);
}

void XTestInjector::releaseAll() {
  core_->enqueue(
      [core = core_.get()] {
        core->releaseAll();
        return Core::Step{};
      },
      false);
}

void XTestInjector::discardPending() { core_->discardEpoch->fetch_add(1); }

}  // namespace qs

/*
 * Lists, focuses, saves and restores the windows of an X11 desktop by reading window properties
 * and sending requests to the window manager. The public methods share one connection, opened on
 * first use by display(), and return an empty result or failure when there is none. windows() also
 * fills a cache of process and title by window id, which focus() uses to find a substitute once a
 * window has closed. Frames include the window manager's decorations: clientFrame() adds them when
 * measuring and moveResize() takes them off again when asking for a size.
 */
#include "platform/linux/ewmh_window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <chrono>
#include <thread>
#include <utility>

#include "kit/base/graphemes.h"
#include "platform/linux/window_text.h"
#include "platform/linux/x_properties.h"

namespace qs {
namespace {

constexpr long sourcePager = 2;  // requests on the user's behalf, which window managers honour
constexpr unsigned long allDesktops = 0xFFFFFFFF;
// How long focus waits for a maximised window to be restored: 30 × 10 ms.
constexpr int stateWaitSteps = 30;
constexpr std::chrono::milliseconds stateWaitStep{10};
// How long focus watches a restored window's frame extents after sizing it: 5 × 10 ms.
constexpr int settleSteps = 5;

// One window's properties as read at one moment. An empty optional means the property was missing
// or unusable, which callers treat differently from a value: no desktop counts as being on the
// current one, and no pid excludes the window.
struct ClientInfo {
  Window window = None;
  bool regular = false;
  bool skipTaskbar = false;
  bool hidden = false;
  bool viewable = false;
  std::optional<unsigned long> desktop;
  std::optional<std::int32_t> pid;
  std::optional<double> alpha;
  std::string title;
  WindowManager::Rect frame;
  std::array<long, 4> extents{};  // left, right, top, bottom
};

// Tells whether a window is an ordinary one or a dialog, the two types that are listed and saved.
bool isRegularType(Display* d, Window w) {
  static constexpr std::array<const char*, 14> standard = {
      "_NET_WM_WINDOW_TYPE_DESKTOP",       "_NET_WM_WINDOW_TYPE_DOCK",    "_NET_WM_WINDOW_TYPE_TOOLBAR",
      "_NET_WM_WINDOW_TYPE_MENU",          "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
      "_NET_WM_WINDOW_TYPE_DIALOG",        "_NET_WM_WINDOW_TYPE_NORMAL",  "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
      "_NET_WM_WINDOW_TYPE_POPUP_MENU",    "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
      "_NET_WM_WINDOW_TYPE_COMBO",         "_NET_WM_WINDOW_TYPE_DND"};
  const Atom normal = xAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL");
  const Atom dialog = xAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG");
  // The list is in the client's order of preference: the first type we know decides.
  for (unsigned long type : readXValues(d, w, xAtom(d, "_NET_WM_WINDOW_TYPE"))) {
    // Types outside the standard list are stepped over, so a window that gives a private type
    // followed by _NET_WM_WINDOW_TYPE_UTILITY is judged as a utility window.
    for (const char* name : standard)
      if (type == xAtom(d, name)) return type == normal || type == dialog;
  }
  // With no type set, or none that is known, the window counts as regular; otherwise programs that
  // set no type would vanish from the list.
  return true;
}

// Measures the window with its decorations, in root coordinates. A client area of 798 × 569 at
// (101, 130) with extents 1, 1, 30, 1 gives a frame of 800 × 600 at (100, 100). Gives nothing when
// the window can't be queried, for instance because it has closed.
std::optional<WindowManager::Rect> clientFrame(Display* d, Window w, std::array<long, 4>* extentsOut) {
  Window root = None, child = None;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, w, &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
  // The position from XGetGeometry is relative to the parent, which is usually a decoration
  // window, so the client's origin is translated to the root instead.
  int rootX = 0, rootY = 0;
  if (!XTranslateCoordinates(d, w, root, 0, 0, &rootX, &rootY, &child)) return std::nullopt;
  std::array<long, 4> extents{};
  auto values = readXValues(d, w, xAtom(d, "_NET_FRAME_EXTENTS"));
  // Without a complete set of four values the extents stay 0 and the frame equals the client area.
  if (values.size() >= 4)
    for (std::size_t i = 0; i < 4; ++i) extents[i] = static_cast<long>(values[i]);
  if (extentsOut != nullptr) *extentsOut = extents;
  return WindowManager::Rect{static_cast<double>(rootX - extents[0]), static_cast<double>(rootY - extents[2]),
                             static_cast<double>(width) + static_cast<double>(extents[0] + extents[1]),
                             static_cast<double>(height) + static_cast<double>(extents[2] + extents[3])};
}

// The process of the client that made a window, as the X server knows it (X-Resource 1.2): only for
// a client on this computer, and only where the server offers the extension.
std::optional<std::int32_t> serverKnownPid(Display* d, Window w) {
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XResQueryExtension(d, &eventBase, &errorBase) || !XResQueryVersion(d, &major, &minor)) return std::nullopt;
  // Asking for client ids came with version 1.2 of the extension; an older server doesn't know the
  // request.
  if (major < 1 || (major == 1 && minor < 2)) return std::nullopt;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(d, 1, &spec, &count, &values) != Success) return std::nullopt;
  std::optional<std::int32_t> pid;
  for (long i = 0; i < count; ++i) {
    if (XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
    const pid_t found = XResGetClientPid(&values[i]);
    if (found > 0) pid = static_cast<std::int32_t>(found);
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

// _NET_WM_PID, else what the server knows: Tk and older X11 programs set no _NET_WM_PID.
std::optional<std::int32_t> windowPid(Display* d, Window w) {
  // The property is written by the client, so a value that is 0 or doesn't fit a positive 32-bit
  // pid is passed over in favour of the server's answer.
  if (auto pid = readXValue(d, w, xAtom(d, "_NET_WM_PID")); pid && *pid > 0 && *pid <= 0x7FFFFFFF) {
    return static_cast<std::int32_t>(*pid);
  }
  return serverKnownPid(d, w);
}

// Collects everything the filters in windows() and savedFrames() look at. A window can close
// between being listed and being read, in which case the result is empty and the caller skips it.
std::optional<ClientInfo> readClient(Display* d, Window w) {
  ClientInfo info;
  info.window = w;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(d, w, &attributes)) return std::nullopt;
  info.viewable = attributes.map_state == IsViewable;
  auto frame = clientFrame(d, w, &info.extents);
  if (!frame) return std::nullopt;
  info.frame = *frame;
  info.regular = isRegularType(d, w);
  for (unsigned long state : readXValues(d, w, xAtom(d, "_NET_WM_STATE"))) {
    if (state == xAtom(d, "_NET_WM_STATE_SKIP_TASKBAR")) info.skipTaskbar = true;
    if (state == xAtom(d, "_NET_WM_STATE_HIDDEN")) info.hidden = true;
  }
  info.desktop = readXValue(d, w, xAtom(d, "_NET_WM_DESKTOP"));
  info.pid = windowPid(d, w);
  // The property is a 32-bit fraction of full opacity: 0xFFFFFFFF gives 1.0 and 0x7FFFFFFF about
  // 0.5. The mask keeps just those 32 bits, as Xlib delivers such values in longs, which may be
  // wider.
  if (auto opacity = readXValue(d, w, xAtom(d, "_NET_WM_WINDOW_OPACITY")))
    info.alpha = static_cast<double>(*opacity & 0xFFFFFFFFul) / 4294967295.0;
  info.title = windowTitle(d, w);
  return info;
}

// Front to back.
std::vector<Window> stackedClients(Display* d) {
  auto values = readXValues(d, DefaultRootWindow(d), xAtom(d, "_NET_CLIENT_LIST_STACKING"));
  // The plain client list is in order of first mapping, so after the reversal below this fallback
  // puts the newest window first, not necessarily the front one.
  if (values.empty()) values = readXValues(d, DefaultRootWindow(d), xAtom(d, "_NET_CLIENT_LIST"));
  // The stacking list runs from bottom to top, hence the reversal.
  return {values.rbegin(), values.rend()};
}

// The root property names a window that must carry the same property pointing at itself. The
// second read matters because the root property can outlive a window manager that has exited.
bool hasWindowManager(Display* d) {
  const Atom check = xAtom(d, "_NET_SUPPORTING_WM_CHECK");
  auto wm = readXValue(d, DefaultRootWindow(d), check);
  if (!wm) return false;
  auto self = readXValue(d, static_cast<Window>(*wm), check);
  return self && *self == *wm;
}

// Returns the application's id and writes its name to nameOut, which must not be null. Both come
// from windowApplication(), given the desktop file hints, the WM_CLASS class name and the process
// name; a missing WM_CLASS is passed as empty text.
std::string applicationOf(Display* d, Window w, std::int32_t pid, std::string* nameOut) {
  auto wmClass = readXProperty(d, w, XA_WM_CLASS);
  auto parsed = wmClass ? parseWmClass(wmClass->data) : std::nullopt;
  const std::string className = parsed ? parsed->className : std::string();
  const std::string comm = processNameOf(pid);
  WindowApplication app = windowApplication(readXText(d, w, xAtom(d, "_GTK_APPLICATION_ID")),
                                            readXText(d, w, xAtom(d, "_KDE_NET_WM_DESKTOP_FILE")),
                                            className, comm);
  *nameOut = app.name;
  return app.id;
}

// Looks up a monitor by its RandR name atom. Id 0 asks for the primary monitor, or the first one
// listed when none is marked primary; any other id that matches nothing gives an empty result
// rather than a different monitor.
std::optional<WindowManager::Rect> monitorRect(Display* d, std::uint32_t displayID) {
  int count = 0;
  XRRMonitorInfo* info = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  std::optional<WindowManager::Rect> found;
  for (int i = 0; info != nullptr && i < count && !found; ++i) {
    const bool match = displayID != 0 ? info[i].name == displayID : info[i].primary != 0;
    if (match) found = WindowManager::Rect{double(info[i].x), double(info[i].y), double(info[i].width), double(info[i].height)};
  }
  if (!found && displayID == 0 && info != nullptr && count > 0)
    found = WindowManager::Rect{double(info[0].x), double(info[0].y), double(info[0].width), double(info[0].height)};
  if (info != nullptr) XRRFreeMonitors(info);
  return found;
}

// Returns a unchanged when the two don't overlap, so the result is never an empty area unless a
// itself is. A monitor of 1920 × 1080 at (0, 0) and a work area of 1920 × 1053 at (0, 27) give
// 1920 × 1053 at (0, 27).
WindowManager::Rect intersect(const WindowManager::Rect& a, const WindowManager::Rect& b) {
  const double left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const double right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return a;
  return {left, top, right - left, bottom - top};
}

// Asks the window manager to place the decorated window at frame. The message takes the position
// of the outer corner but the size of the client area, so only the size has the extents removed:
// 800 × 600 with extents 1, 1, 30, 1 is sent as 798 × 569. The extents must be current, or the
// size comes out wrong.
void moveResize(Display* d, Window w, const WindowManager::Rect& frame, const std::array<long, 4>& extents) {
  constexpr long northWest = 1;
  constexpr long allFields = 0xF << 8;
  // A size of 0 is invalid in X, so a frame smaller than its decorations still asks for one pixel.
  const long width = std::max(1L, std::lround(frame.width) - extents[0] - extents[1]);
  const long height = std::max(1L, std::lround(frame.height) - extents[2] - extents[3]);
  // The first value packs the gravity in the low byte, four flags saying that x, y, width and
  // height are given, and the source from bit 12: 1 | 0xF00 | 0x2000 = 0x2F01.
  sendWmMessage(d, w, xAtom(d, "_NET_MOVERESIZE_WINDOW"),
                {northWest | allFields | (sourcePager << 12), std::lround(frame.x), std::lround(frame.y), width, height});
}

}  // namespace

EwmhWindowManager::EwmhWindowManager(std::string displayName) : displayName_(std::move(displayName)) {}

EwmhWindowManager::~EwmhWindowManager() = default;

Display* EwmhWindowManager::display() {
  if (!connection_) connection_ = XConnection::create(displayName_);
  Display* d = connection_->display();
  // Nothing here listens for events; the queue only holds what replies brought along.
  if (d != nullptr) connection_->drain();
  return d;
}

// Visible windows come first, front to back, followed by the hidden ones, and the total is cut at
// maxWindows. Each call replaces the cache with what it found, which is nothing when there is no
// connection.
std::vector<MacWindow> EwmhWindowManager::windows() {
  Display* d = display();
  std::map<std::uint32_t, CachedWindow> cache;
  std::vector<MacWindow> onScreen, offScreen;
  if (d != nullptr) {
    const std::int32_t ownPid = static_cast<std::int32_t>(getpid());
    const auto currentDesktop = readXValue(d, DefaultRootWindow(d), xAtom(d, "_NET_CURRENT_DESKTOP"));
    std::set<std::string> seen;
    for (Window w : stackedClients(d)) {
      auto info = readClient(d, w);
      if (!info || !info->regular || info->skipTaskbar || !info->pid || *info->pid == ownPid) continue;
      if (info->alpha && *info->alpha <= maxHiddenOpacity) continue;
      // A window that names no desktop, or a window manager that publishes no current one, counts
      // as being on this desktop.
      const bool onThisDesktop = !info->desktop || *info->desktop == allDesktops || !currentDesktop ||
                                 *info->desktop == *currentDesktop;
      const bool visible = info->viewable && !info->hidden && onThisDesktop;
      const double width = info->frame.width, height = info->frame.height;
      // Windows out of sight have to pass a different size limit and need a title as well, since
      // without one there is little to tell them apart by.
      if (visible ? (width < minOnScreenWidth || height < minOnScreenHeight)
                  : (info->title.empty() || width < minOffScreenWidth || height < minOffScreenHeight))
        continue;
      std::string appName;
      std::string appID = applicationOf(d, w, *info->pid, &appName);
      MacWindow entry{static_cast<std::uint32_t>(w), cutToGraphemes(appName, maxAppCharacters),
                      cutToGraphemes(info->title, maxTitleCharacters), appID};
      if (visible) {
        onScreen.push_back(std::move(entry));
      } else {
        // Out-of-sight windows with the same process and title are listed once, the frontmost
        // winning. The repeats skip the cache too.
        if (!seen.insert(std::to_string(*info->pid) + "|" + info->title).second) continue;
        offScreen.push_back(std::move(entry));
      }
      // The title is cached uncut because focus() compares it with a freshly read full title.
      // Windows dropped later by the maxWindows cut remain in the cache.
      cache[static_cast<std::uint32_t>(w)] = CachedWindow{*info->pid, info->title};
    }
  }
  {
    // The new cache is built without the lock and only the swap holds it, so cachedWindow()
    // doesn't wait for the X server.
    const std::lock_guard guard(lock_);
    cache_ = std::move(cache);
  }
  onScreen.insert(onScreen.end(), std::make_move_iterator(offScreen.begin()), std::make_move_iterator(offScreen.end()));
  if (onScreen.size() > maxWindows) onScreen.resize(maxWindows);
  return onScreen;
}

// Reports the application that owns the active window, which need not pass the filters of
// windows().
std::optional<WindowManager::FrontApplication> EwmhWindowManager::frontApplication() {
  Display* d = display();
  if (d == nullptr) return std::nullopt;
  const auto active = readXValue(d, DefaultRootWindow(d), xAtom(d, "_NET_ACTIVE_WINDOW"));
  if (!active || *active == None) return std::nullopt;
  const Window w = static_cast<Window>(*active);
  XWindowAttributes attributes{};
  // The attributes themselves go unused; the call tests that the window still exists, as the root
  // property may name one that has just closed.
  if (!XGetWindowAttributes(d, w, &attributes)) return std::nullopt;
  FrontApplication front;
  front.id = applicationOf(d, w, windowPid(d, w).value_or(0), &front.name);
  return front;
}

std::optional<WindowManager::CachedWindow> EwmhWindowManager::cachedWindow(std::uint32_t id) const {
  const std::lock_guard guard(lock_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

// Brings a window to the front and fits it to the usable part of a monitor. The order matters:
// choose the target, work out the area, undo any maximising, activate, then measure and size. True
// means that the requests were sent, not that the window manager carried them out.
bool EwmhWindowManager::focus(std::uint32_t windowID, std::uint32_t displayID) {
  Display* d = display();
  if (d == nullptr || !hasWindowManager(d)) return false;
  const std::vector<Window> clients = stackedClients(d);
  std::optional<Window> target;
  if (std::find(clients.begin(), clients.end(), static_cast<Window>(windowID)) != clients.end()) {
    target = static_cast<Window>(windowID);
  } else if (auto cached = cachedWindow(windowID)) {
    // The window has closed: another window of its process, preferably one with the same title.
    std::optional<Window> first;
    // Clients come front to back, so without a matching title the process's frontmost window is
    // taken.
    for (Window w : clients) {
      auto pid = windowPid(d, w);
      if (!pid || *pid != cached->pid) continue;
      if (!first) first = w;
      if (!cached->name.empty() && windowTitle(d, w) == cached->name) {
        target = w;
        break;
      }
    }
    if (!target) target = first;
  }
  if (!target) return false;
  auto area = monitorRect(d, displayID);
  if (!area) return false;
  const Window root = DefaultRootWindow(d);
  const auto desktop = readXValue(d, root, xAtom(d, "_NET_CURRENT_DESKTOP")).value_or(0);
  const auto workAreas = readXValues(d, root, xAtom(d, "_NET_WORKAREA"));
  // The property holds x, y, width and height for each desktop in turn: desktop 1 starts at index
  // 4 and needs at least 8 values. With fewer, the whole monitor is used.
  if (workAreas.size() >= (desktop + 1) * 4) {
    const std::size_t i = desktop * 4;
    area = intersect(*area, {double(long(workAreas[i])), double(long(workAreas[i + 1])), double(workAreas[i + 2]),
                             double(workAreas[i + 3])});
  }
  // A maximised or full-screen window ignores moves, and has other frame extents (often none) than
  // it will have once restored: wait for the window manager to restore it before measuring.
  constexpr long removeState = 0;
  const Atom state = xAtom(d, "_NET_WM_STATE");
  const std::array<Atom, 3> sized = {xAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT"), xAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ"),
                                     xAtom(d, "_NET_WM_STATE_FULLSCREEN")};
  auto isSized = [&] {
    for (unsigned long s : readXValues(d, *target, state))
      if (std::find(sized.begin(), sized.end(), static_cast<Atom>(s)) != sized.end()) return true;
    return false;
  };
  const bool wasSized = isSized();
  if (wasSized) {
    // One state message carries at most two properties, so the two maximised states share the
    // first and full screen gets a second. The source follows in the fourth value.
    sendWmMessage(d, *target, state, {removeState, long(sized[0]), long(sized[1]), sourcePager, 0});
    sendWmMessage(d, *target, state, {removeState, long(sized[2]), 0, sourcePager, 0});
    XSync(d, False);
    // Waits at most 300 ms, then carries on even if the window manager has not restored the
    // window.
    for (int i = 0; i < stateWaitSteps && isSized(); ++i) {
      std::this_thread::sleep_for(stateWaitStep);
      XSync(d, False);
    }
  }
  sendWmMessage(d, *target, xAtom(d, "_NET_ACTIVE_WINDOW"), {sourcePager, CurrentTime, 0, 0, 0});
  std::array<long, 4> extents{};
  if (!clientFrame(d, *target, &extents)) return false;
  moveResize(d, *target, *area, extents);
  XFlush(d);
  if (wasSized) {
    // A window manager may publish the restored window's frame extents a moment after its state, so
    // the size above may have used the maximised ones: size it again once they change.
    for (int i = 0; i < settleSteps; ++i) {
      std::this_thread::sleep_for(stateWaitStep);
      XSync(d, False);
      std::array<long, 4> now{};
      if (!clientFrame(d, *target, &now)) break;
      // Unchanged extents need no new request, but the watch goes on for all five steps since the
      // change may come late.
      if (now == extents) continue;
      extents = now;
      moveResize(d, *target, *area, extents);
      XFlush(d);
    }
  }
  return true;
}

// Records the frames of regular windows for restore(). Unlike windows(), it keeps windows that are
// hidden, skip the taskbar or belong to this process.
std::vector<WindowManager::SavedFrame> EwmhWindowManager::savedFrames() {
  std::vector<SavedFrame> saved;
  Display* d = display();
  if (d == nullptr) return saved;
  auto clients = readXValues(d, DefaultRootWindow(d), xAtom(d, "_NET_CLIENT_LIST"));
  std::map<std::int32_t, std::size_t> perApp;
  for (unsigned long value : clients) {
    const Window w = static_cast<Window>(value);
    auto info = readClient(d, w);
    if (!info || !info->regular || !info->pid) continue;
    // The count rises before the size test below, so small windows use up part of their process's
    // allowance.
    if (perApp[*info->pid]++ >= maxSavedPerApp) continue;
    if (info->frame.width > minSavedSide && info->frame.height > minSavedSide)
      saved.push_back({static_cast<std::uint32_t>(w), info->frame});
  }
  return saved;
}

// Puts saved windows back and returns how many requests were sent. Windows that can no longer be
// measured are skipped.
int EwmhWindowManager::restore(const std::vector<SavedFrame>& frames) {
  Display* d = display();
  if (d == nullptr) return 0;
  int moved = 0;
  for (const SavedFrame& saved : frames) {
    std::array<long, 4> extents{};
    auto now = clientFrame(d, static_cast<Window>(saved.window), &extents);
    if (!now) continue;
    // All four values must lie within the tolerance for a window to be left alone; this spares
    // windows that haven't moved a needless request.
    if (std::fabs(now->x - saved.frame.x) < restoreTolerance && std::fabs(now->y - saved.frame.y) < restoreTolerance &&
        std::fabs(now->width - saved.frame.width) < restoreTolerance &&
        std::fabs(now->height - saved.frame.height) < restoreTolerance)
      continue;
    // The extents are those measured just now, so the outer frame matches the saved one even if
    // the decorations have changed since.
    moveResize(d, static_cast<Window>(saved.window), saved.frame, extents);
    ++moved;
  }
  XFlush(d);
  return moved;
}

}  // namespace qs

/*
 * Acts and observes as a person at the test desktop would. Pointer, keys, windows, gamma and the
 * test picture go through the one X connection in display_, which must have opened before those
 * methods are called. Controls are found by name through the accessibility bus, and the clipboard
 * goes through xclip child processes, which take their display from the environment and not from
 * display_. Two things outlive a call: the picture, held in window_ and pixmap_ from show() to
 * hide(), and the xclip process in copier_, which serves the copied text until stopCopying().
 */
#include "tests/e2e/desktop_person.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <atspi/atspi.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace qs::test {

namespace {

// Depth-first search below `node` for an accessible the predicate accepts; the caller owns the result.
AtspiAccessible* findBelow(AtspiAccessible* node, const std::function<bool(AtspiAccessible*)>& accept, int depth) {
  // The starting depth sets the reach: from 0 the search covers thirteen levels below the node,
  // from 10 only three (10, 11 and 12).
  if (depth > 12) return nullptr;
  const int count = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    // The reference from get_child_at_index passes to the caller here, so an accepted child must
    // not be released.
    if (accept(child)) return child;
    AtspiAccessible* found = findBelow(child, accept, depth + 1);
    // Safe to release before returning, because a match further down carries its own reference.
    g_object_unref(child);
    if (found) return found;
  }
  return nullptr;
}

// A node whose name cannot be read matches nothing, not even an empty name.
bool named(AtspiAccessible* node, const std::string& name) {
  gchar* text = atspi_accessible_get_name(node, nullptr);
  const bool same = text && name == text;
  g_free(text);
  return same;
}

// The static runs the setup once per process, so a failed first attempt is remembered and later
// calls return false at once. The comma expression sets the timeouts, in milliseconds, and then
// yields true.
bool accessibilityReady() {
  // A host that does not answer must not hold the test for the bus's default 25 s per call.
  static const bool ready = atspi_init() >= 0 && (atspi_set_timeout(2000, 5000), true);
  return ready;
}

}  // namespace

DesktopPerson::DesktopPerson(const std::string& displayName) { display_ = XOpenDisplay(displayName.c_str()); }

// The xclip child is stopped even without a display, as it does not depend on one. The picture has
// to go before the connection that owns it is closed.
DesktopPerson::~DesktopPerson() {
  stopCopying();
  if (!display_) return;
  hide();
  XCloseDisplay(display_);
}

// Returns the window manager's clients whose whole _NET_WM_NAME equals the title, in list order.
// Override-redirect windows, such as the one show() makes, are not managed and so are not expected
// in this list.
std::vector<unsigned long> DesktopPerson::windowsTitled(const std::string& title) {
  std::vector<unsigned long> out;
  const Atom list = XInternAtom(display_, "_NET_CLIENT_LIST", False);
  const Atom wmName = XInternAtom(display_, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Lengths are requested in 32-bit units: up to 4096 window ids here, and up to 4096 bytes (1024
  // units) for each title below.
  if (XGetWindowProperty(display_, DefaultRootWindow(display_), list, 0, 4096, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) != Success || !data) {
    return out;
  }
  // Xlib hands out format 32 properties as an array of long, even where long has 64 bits, so a
  // 32-bit element type would misread the list.
  const auto* windows = reinterpret_cast<const unsigned long*>(data);
  for (unsigned long i = 0; i < count; ++i) {
    unsigned char* name = nullptr;
    unsigned long length = 0;
    if (XGetWindowProperty(display_, windows[i], wmName, 0, 1024, False, utf8, &type, &format, &length, &after,
                           &name) == Success && name) {
      if (title == std::string(reinterpret_cast<const char*>(name), length)) out.push_back(windows[i]);
      XFree(name);
    }
  }
  XFree(data);
  return out;
}

// Finds the window by title, then the first control below it with both the role and the name, and
// returns its rectangle in screen coordinates, ready for click(). Only the first window with that
// title is searched. Any step that finds nothing gives nullopt.
std::optional<DesktopPerson::Rect> DesktopPerson::control(const std::string& title, Role role, const std::string& name) {
  const AtspiRole wanted = role == Role::pushButton ? ATSPI_ROLE_PUSH_BUTTON
                           : role == Role::checkBox ? ATSPI_ROLE_CHECK_BOX
                                                    : ATSPI_ROLE_LABEL;
  if (!accessibilityReady()) return std::nullopt;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return std::nullopt;
  std::optional<Rect> out;
  // Starting at depth 10 keeps this search to the top levels of the desktop's tree, so it does not
  // walk through every control of every application.
  AtspiAccessible* window = findBelow(desktop, [&](AtspiAccessible* a) { return named(a, title); }, 10);
  if (window) {
    AtspiAccessible* button = findBelow(window, [&](AtspiAccessible* a) {
      return atspi_accessible_get_role(a, nullptr) == wanted && named(a, name);
    }, 0);
    if (button) {
      if (AtspiComponent* component = atspi_accessible_get_component_iface(button)) {
        if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
          // A control without any area has no point to click and counts as not found.
          if (r->width > 0 && r->height > 0) out = Rect{r->x, r->y, r->width, r->height};
          g_free(r);
        }
        g_object_unref(component);
      }
      g_object_unref(button);
    }
    g_object_unref(window);
  }
  g_object_unref(desktop);
  return out;
}

// Takes the same path as control(), but looks for a text role and replaces the field's whole
// content over the accessibility bus, without key events or focus. False covers both a field that
// was not found and an edit that was refused.
bool DesktopPerson::fillField(const std::string& title, const std::string& name, const std::string& text) {
  if (!accessibilityReady()) return false;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return false;
  bool filled = false;
  AtspiAccessible* window = findBelow(desktop, [&](AtspiAccessible* a) { return named(a, title); }, 10);
  if (window) {
    AtspiAccessible* field = findBelow(window, [&](AtspiAccessible* a) {
      return atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_TEXT && named(a, name);
    }, 0);
    if (field) {
      if (AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(field)) {
        filled = atspi_editable_text_set_text_contents(editable, text.c_str(), nullptr);
        g_object_unref(editable);
      }
      g_object_unref(field);
    }
    g_object_unref(window);
  }
  g_object_unref(desktop);
  return filled;
}

void DesktopPerson::moveTo(int x, int y) {
  // Screen -1 means the screen the pointer is already on.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  // XSync waits until the server has processed the request, not until an application has reacted
  // to it.
  XSync(display_, False);
}

void DesktopPerson::click(int x, int y) {
  moveTo(x, y);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

// Takes a keysym name without the XK_ prefix, such as "Return". No modifier is pressed, so a name
// that needs Shift gives the key's unshifted symbol.
void DesktopPerson::pressKey(const char* keysymName) {
  const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysymName));
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XSync(display_, False);
}

std::pair<int, int> DesktopPerson::pointer() {
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned int mask = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &x, &y, &mask);
  return {rootX, rootY};
}

// An empty result can mean an empty clipboard, a type that is not on offer or a failed xclip,
// whose error output is discarded.
std::string DesktopPerson::clipboardText(const std::string& type) {
  std::string out;
  std::string command = "xclip -o -selection clipboard";
  if (!type.empty()) command += " -t '" + type + "'";
  command += " 2>/dev/null";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// An X selection lives only as long as its owner, so xclip keeps running after this returns. True
// means the text was handed over in full; xclip may not own the clipboard yet, so readers should
// poll.
bool DesktopPerson::copyText(const std::string& text, const std::string& type) {
  stopCopying();
  int fds[2];
  // With close-on-exec, xclip does not inherit the pipe's write end, which would keep it from ever
  // seeing the end of its input. The copy that dup2 makes on descriptor 0 stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // -quiet keeps xclip in the foreground, so it ends by its own pid.
    if (type.empty()) {
      ::execlp("xclip", "xclip", "-quiet", "-i", "-selection", "clipboard", static_cast<char*>(nullptr));
    } else {
      ::execlp("xclip", "xclip", "-quiet", "-i", "-selection", "clipboard", "-t", type.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  ::close(fds[0]);
  const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fds[1]);
  // Kept even if the write fell short, so that stopCopying() still ends and reaps the child.
  copier_ = pid;
  return pid > 0 && written;
}

void DesktopPerson::stopCopying() {
  // This guard matters: kill() with 0 or -1 would signal a whole group of processes instead of one
  // child.
  if (copier_ <= 0) return;
  ::kill(copier_, SIGTERM);
  ::waitpid(copier_, nullptr, 0);
  copier_ = -1;
}

std::vector<std::vector<std::uint16_t>> DesktopPerson::gammaRamps() {
  std::vector<std::vector<std::uint16_t>> out;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, DefaultRootWindow(display_));
  if (!resources) return out;
  for (int i = 0; i < resources->ncrtc; ++i) {
    XRRCrtcGamma* gamma = XRRGetCrtcGamma(display_, resources->crtcs[i]);
    if (!gamma) continue;
    std::vector<std::uint16_t> ramp;
    // One ramp per CRTC, with red, green and blue end to end: a gamma size of 256 gives 768
    // values.
    for (const unsigned short* channel : {gamma->red, gamma->green, gamma->blue}) ramp.insert(ramp.end(), channel, channel + gamma->size);
    XRRFreeGamma(gamma);
    out.push_back(std::move(ramp));
  }
  XRRFreeScreenResources(resources);
  return out;
}

// Gives every CRTC a ramp with a different peak per channel, so it is easily told from a neutral
// one and a swapped channel would show.
void DesktopPerson::setGammaCurve() {
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, DefaultRootWindow(display_));
  if (!resources) return;
  for (int i = 0; i < resources->ncrtc; ++i) {
    const int size = XRRGetCrtcGammaSize(display_, resources->crtcs[i]);
    XRRCrtcGamma* gamma = XRRAllocGamma(size);
    for (int k = 0; k < size; ++k) {
      // With size 256, the last entry (k = 255) is 65535 for red, 40000 for green and 20000 for
      // blue. The max() avoids dividing by zero when the size is 1.
      gamma->red[k] = static_cast<unsigned short>(k * 65535 / std::max(size - 1, 1));
      gamma->green[k] = static_cast<unsigned short>(k * 40000 / std::max(size - 1, 1));
      gamma->blue[k] = static_cast<unsigned short>(k * 20000 / std::max(size - 1, 1));
    }
    XRRSetCrtcGamma(display_, resources->crtcs[i], gamma);
    XRRFreeGamma(gamma);
  }
  XRRFreeScreenResources(resources);
  XSync(display_, False);
}

// Returns 0 when the property is absent or does not hold exactly one window id.
unsigned long DesktopPerson::activeWindow() {
  const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long window = 0;
  if (XGetWindowProperty(display_, DefaultRootWindow(display_), active, 0, 1, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) == Success && data) {
    if (count == 1) window = *reinterpret_cast<const unsigned long*>(data);
    XFree(data);
  }
  return window;
}

// The picture needs width * height * 4 bytes, rows without padding, in the display's own pixel
// layout.
void DesktopPerson::show(const std::vector<std::uint8_t>& picture, int width, int height) {
  hide();
  const int screen = DefaultScreen(display_);
  const Window root = RootWindow(display_, screen);
  XSetWindowAttributes attributes{};
  // Keeps the window manager from placing, framing or resizing the window, so picture pixels and
  // screen pixels coincide from 0,0.
  attributes.override_redirect = True;
  window_ = XCreateWindow(display_, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  pixmap_ = XCreatePixmap(display_, window_, static_cast<unsigned>(width), static_cast<unsigned>(height),
                          static_cast<unsigned>(DefaultDepth(display_, screen)));
  XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), static_cast<unsigned>(DefaultDepth(display_, screen)),
                               ZPixmap, 0, const_cast<char*>(reinterpret_cast<const char*>(picture.data())),
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
  GC gc = XCreateGC(display_, pixmap_, 0, nullptr);
  XPutImage(display_, pixmap_, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(display_, gc);
  // XDestroyImage would otherwise free the caller's buffer.
  image->data = nullptr;  // the picture stays the caller's
  XDestroyImage(image);
  // As the window's background, the server repaints it on every exposure by itself.
  XSetWindowBackgroundPixmap(display_, window_, pixmap_);
  XMapRaised(display_, window_);
  XSync(display_, False);
}

// Does nothing unless a picture is shown. The change is drawn into the pixmap as well as the
// screen, so later exposures keep it.
void DesktopPerson::paint(Rect area, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  if (!window_) return;
  GC gc = XCreateGC(display_, pixmap_, 0, nullptr);
  // Packs the channels as 0xRRGGBB: 230, 120, 20 becomes 0xE67814. This relies on a visual with
  // that layout.
  XSetForeground(display_, gc, (static_cast<unsigned long>(red) << 16) | (static_cast<unsigned long>(green) << 8) | blue);
  XFillRectangle(display_, pixmap_, gc, area.x, area.y, static_cast<unsigned>(area.width), static_cast<unsigned>(area.height));
  XFreeGC(display_, gc);
  // Clearing refills the area from the window's background, the pixmap just drawn on.
  XClearArea(display_, window_, area.x, area.y, static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), False);
  XSync(display_, False);
}

void DesktopPerson::hide() {
  if (window_) XDestroyWindow(display_, window_);
  if (pixmap_) XFreePixmap(display_, pixmap_);
  // Zeroed so that a second hide() frees nothing twice and paint() knows there is no picture.
  window_ = 0;
  pixmap_ = 0;
  XSync(display_, False);
}

}  // namespace qs::test

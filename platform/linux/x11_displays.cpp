/*
 * Lists the server's RandR monitors as host displays and reports when they change. listing() joins
 * each monitor with the facts of its first output, derives a stable id text and hands the
 * collected entries to finish(). watch() installs an event handler that runs the callback stored
 * by setOnChange(); mutex_ guards that callback alone, and the destructor removes the handler
 * because it captures this. findX11Monitor() is a separate lookup by name atom that needs no
 * X11Displays object.
 */
#include "platform/linux/x11_displays.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <vector>

#include "kit/crypto/hash.h"
#include "platform/linux/edid.h"
#include "platform/linux/x_properties.h"

namespace qs {

namespace {

struct OutputFacts {
  std::string name;
  std::optional<Bytes> edid;
};

OutputFacts readOutput(Display* d, XRRScreenResources* resources, RROutput output) {
  OutputFacts facts;
  if (XRROutputInfo* info = XRRGetOutputInfo(d, resources, output)) {
    facts.name.assign(info->name, static_cast<std::size_t>(info->nameLen));
    XRRFreeOutputInfo(info);
  }
  // With True, XInternAtom creates nothing and gives None when the server has no EDID atom. Data
  // in any format but 8-bit is ignored, so the output then counts as having no EDID.
  const auto edid = readOutputProperty(d, output, XInternAtom(d, "EDID", True), 1024);
  if (edid && edid->format == 8) facts.edid = Bytes(edid->data.begin(), edid->data.end());
  return facts;
}

// Writes the first 16 of the digest's 32 bytes as hex. Dashes go before bytes 4, 6, 8 and 10,
// which gives groups of 8, 4, 4, 4 and 12 digits; no UUID version or variant bits are set.
std::string uuidText(const Digest32& digest) {
  std::string text;
  char two[3];
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    std::snprintf(two, sizeof two, "%02X", digest[i]);
    text += two;
  }
  return text;
}

std::string atomName(Display* d, Atom atom) {
  char* name = XGetAtomName(d, atom);
  if (name == nullptr) return {};
  std::string text(name);
  XFree(name);
  return text;
}

}  // namespace

std::optional<X11Monitor> findX11Monitor(Display* d, std::uint32_t id) {
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  if (monitors == nullptr) return std::nullopt;
  std::optional<X11Monitor> result;
  for (int i = 0; i < count; ++i) {
    if (monitors[i].name != id) continue;
    result = X11Monitor{id, monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height,
                        monitors[i].primary != 0};
  }
  XRRFreeMonitors(monitors);
  return result;
}

X11Displays::X11Displays(std::shared_ptr<XConnection> connection) : connection_(std::move(connection)) {}

X11Displays::~X11Displays() {
  if (handler_ != 0) connection_->removeEventHandler(handler_);
}

HostDisplays::Listing X11Displays::listing() {
  Display* d = connection_->display();
  if (d == nullptr) return {};
  std::vector<Found> found;
  const Window root = DefaultRootWindow(d);
  // Several requests are made in a row; the lock keeps other threads' Xlib calls on this display
  // from coming between them.
  XLockDisplay(d);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, root);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
  // When no monitor is marked primary, the one at the root origin counts as main: of two at x 0
  // and x 1920, both at y 0, the first.
  bool anyPrimary = false;
  for (int i = 0; i < count; ++i) anyPrimary = anyPrimary || monitors[i].primary;
  for (int i = 0; monitors != nullptr && i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    OutputFacts facts;
    if (m.noutput > 0 && resources != nullptr) facts = readOutput(d, resources, m.outputs[0]);
    // A monitor made without an output (xrandr --setmonitor … none) is known by its own name.
    if (facts.name.empty()) facts.name = atomName(d, m.name);
    std::optional<EdidInfo> edid = facts.edid ? readEdid(*facts.edid) : std::nullopt;

    Found f;
    f.displayID = static_cast<std::uint32_t>(m.name);
    if (edid) {
      Bytes material(edid->identity.begin(), edid->identity.end());
      material.insert(material.end(), facts.name.begin(), facts.name.end());
      auto digest = sha256(material);
      f.info.id = digest ? uuidText(*digest) : "display-" + facts.name;
    } else {
      f.info.id = "display-" + facts.name;
    }
    f.info.name = edid && !edid->name.empty() ? edid->name : facts.name;
    f.info.pixelWidth = m.width;
    f.info.pixelHeight = m.height;
    f.info.x = m.x;
    f.info.y = m.y;
    f.info.width = m.width;
    f.info.height = m.height;
    f.info.main = anyPrimary ? m.primary != 0 : (m.x == 0 && m.y == 0);
    found.push_back(std::move(f));
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  if (resources != nullptr) XRRFreeScreenResources(resources);
  XUnlockDisplay(d);
  // Waiting for the replies above can move events into Xlib's own queue, where the socket no
  // longer signals them, so they are drained here, after the unlock.
  connection_->drain();
  return finish(std::move(found));
}

void X11Displays::setOnChange(std::function<void()> onChange) {
  const std::lock_guard lock(mutex_);
  onChange_ = std::move(onChange);
}

bool X11Displays::watch(AsioExecutor::Strand strand) {
  Display* d = connection_->display();
  int eventBase = 0, errorBase = 0;
  if (d == nullptr || !XRRQueryExtension(d, &eventBase, &errorBase)) return false;
  XRRSelectInput(d, DefaultRootWindow(d),
                 RRScreenChangeNotifyMask | RROutputChangeNotifyMask | RRCrtcChangeNotifyMask);
  handler_ = connection_->addEventHandler([this, eventBase](const XEvent& event) {
    if (event.type != eventBase + RRScreenChangeNotify && event.type != eventBase + RRNotify) return;
    // XRRUpdateConfiguration needs a mutable event; it refreshes the screen size Xlib caches.
    XEvent copy = event;
    XRRUpdateConfiguration(&copy);
    // Copied under the lock but called outside it, so the callback may itself call setOnChange()
    // without deadlocking. A callback replaced meanwhile can still run once more.
    std::function<void()> onChange;
    {
      const std::lock_guard lock(mutex_);
      onChange = onChange_;
    }
    if (onChange) onChange();
  });
  return connection_->watch(std::move(strand));
}

}  // namespace qs

#pragma once
// A private 3840×1200 X server split into two RandR monitors, "left" and "right", and a drawing
// client on it. The monitors have no outputs; the server's own "screen" monitor spans both.

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <string>

#include "tests/support/xvfb_display.h"

namespace qs {

class X11TestScreen {
 public:
  static constexpr int width = 3840, height = 1200, half = 1920;

  X11TestScreen() : xvfb_("3840x1200x24") {
    if (!xvfb_.running()) return;
    client_ = XOpenDisplay(xvfb_.name().c_str());
    if (client_ == nullptr) return;
    root_ = DefaultRootWindow(client_);
    left = addMonitor("left", 0);
    right = addMonitor("right", half);
    screen = static_cast<std::uint32_t>(XInternAtom(client_, "screen", False));
    XSync(client_, False);
  }
  ~X11TestScreen() {
    if (client_ != nullptr) XCloseDisplay(client_);
  }

  // Empty when ready; else why not.
  std::string problem() const {
    if (!xvfb_.running()) return xvfb_.error();
    return client_ == nullptr ? "cannot connect to " + xvfb_.name() : "";
  }
  const std::string& name() const { return xvfb_.name(); }
  Display* client() { return client_; }

  // Fills a rectangle of the root window with 0xRRGGBB and waits until the server drew it.
  void fill(int x, int y, int w, int h, std::uint32_t rgb) {
    GC gc = XCreateGC(client_, root_, 0, nullptr);
    XSetForeground(client_, gc, rgb);
    XFillRectangle(client_, root_, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(client_, gc);
    XSync(client_, False);
  }

  // Gives the server's output a new mode of this size (a real mode change: RandR notifications).
  void switchMode(int w, int h) {
    XRRScreenResources* res = XRRGetScreenResources(client_, root_);
    XRRModeInfo info{};
    std::string modeName = "qs" + std::to_string(w) + "x" + std::to_string(h);
    info.width = static_cast<unsigned>(w);
    info.height = static_cast<unsigned>(h);
    info.hTotal = static_cast<unsigned>(w);
    info.vTotal = static_cast<unsigned>(h);
    info.dotClock = static_cast<unsigned long>(w) * static_cast<unsigned long>(h) * 60;
    info.name = modeName.data();
    info.nameLength = static_cast<unsigned>(modeName.size());
    const RRMode mode = XRRCreateMode(client_, root_, &info);
    XRRAddOutputMode(client_, res->outputs[0], mode);
    XRRSetCrtcConfig(client_, res, res->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0, res->outputs, 1);
    XRRSetScreenSize(client_, root_, w, h, 500, 300);
    XRRFreeScreenResources(res);
    XSync(client_, False);
  }

  // Ends the server at once (SIGKILL), as a crash would. The drawing client is closed first: Xlib ends
  // a process whose connection breaks unless the connection has an exit handler.
  void killServer() {
    if (client_ != nullptr) XCloseDisplay(client_);
    client_ = nullptr;
    if (xvfb_.pid() > 0) ::kill(xvfb_.pid(), SIGKILL);
  }

  void deleteMonitor(std::uint32_t id) {
    XRRDeleteMonitor(client_, root_, id);
    XSync(client_, False);
  }

  std::uint32_t left = 0, right = 0, screen = 0;

 private:
  std::uint32_t addMonitor(const char* monitorName, int x) {
    XRRMonitorInfo* m = XRRAllocateMonitor(client_, 0);
    m->name = XInternAtom(client_, monitorName, False);
    m->x = x;
    m->y = 0;
    m->width = half;
    m->height = height;
    m->mwidth = 508;
    m->mheight = 317;
    XRRSetMonitor(client_, root_, m);
    const auto id = static_cast<std::uint32_t>(m->name);
    XFree(m);
    return id;
  }

  XvfbDisplay xvfb_;
  Display* client_ = nullptr;
  Window root_ = 0;
};

}  // namespace qs

/*
 * Copies the X server's gamma ramps out into plain vectors and sets them back. Each read or write
 * opens and closes its own display connection, so nothing but the returned ramps lives on between
 * calls, and zeroed() needs no display.
 */
#include "tests/app/gamma_probe.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace qs::test {

std::vector<SavedRamp> readGammaRamps() {
  std::vector<SavedRamp> out;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return out;
  if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d))) {
    for (int i = 0; i < res->ncrtc; ++i) {
      // A CRTC without a gamma table is left out, so entries are matched by CRTC id, not by
      // position.
      if (XRRGetCrtcGammaSize(d, res->crtcs[i]) <= 0) continue;
      XRRCrtcGamma* g = XRRGetCrtcGamma(d, res->crtcs[i]);
      if (g == nullptr) continue;
      SavedRamp r;
      r.crtc = static_cast<std::uint32_t>(res->crtcs[i]);
      r.red.assign(g->red, g->red + g->size);
      r.green.assign(g->green, g->green + g->size);
      r.blue.assign(g->blue, g->blue + g->size);
      XRRFreeGamma(g);
      out.push_back(std::move(r));
    }
    XRRFreeScreenResources(res);
  }
  XCloseDisplay(d);
  return out;
}

bool writeGammaRamps(const std::vector<SavedRamp>& ramps) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  for (const SavedRamp& r : ramps) {
    // Sized by the red channel alone; green and blue must not be longer.
    XRRCrtcGamma* g = XRRAllocGamma(static_cast<int>(r.red.size()));
    std::copy(r.red.begin(), r.red.end(), g->red);
    std::copy(r.green.begin(), r.green.end(), g->green);
    std::copy(r.blue.begin(), r.blue.end(), g->blue);
    XRRSetCrtcGamma(d, r.crtc, g);
    XRRFreeGamma(g);
  }
  // Waits until the server has handled the requests, so a later read sees them.
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

std::vector<SavedRamp> zeroed(std::vector<SavedRamp> ramps) {
  for (SavedRamp& r : ramps) {
    for (auto* channel : {&r.red, &r.green, &r.blue}) std::fill(channel->begin(), channel->end(), 0);
  }
  return ramps;
}

}  // namespace qs::test

/*
 * Property reads run through one template that makes the request, copies the answer out and frees
 * Xlib's buffer, so callers only handle an owned XProperty or nothing. The number readers and the
 * text reader build on that: numbers come out of format 32 alone, text out of format 8 alone, and
 * a mismatch reads as empty. Nothing is cached between calls; each read asks the server again.
 */
#include "platform/linux/x_properties.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>

#include "platform/linux/window_text.h"

namespace qs {

std::vector<unsigned long> XProperty::values() const {
  std::vector<unsigned long> out;
  if (format != 32) return out;
  out.resize(items);
  // Xlib stores format-32 items as long whatever its width, so on a 64-bit build 3 items take 24
  // bytes, not 12.
  if (items > 0) std::memcpy(out.data(), data.data(), items * sizeof(long));
  return out;
}

namespace {

// One property read, whichever request makes it: `read` fills in what Xlib answers and returns its
// status; Xlib's buffer is freed here.
template <typename Read>
std::optional<XProperty> readWith(Read read) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  const int status = read(&type, &format, &items, &after, &raw);
  // Success with type None is how Xlib answers for a property that does not exist; both cases
  // become an absent result.
  if (status != Success || type == None) {
    if (raw != nullptr) XFree(raw);
    return std::nullopt;
  }
  XProperty p;
  p.type = type;
  p.format = format;
  p.items = items;
  const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
  if (raw != nullptr) {
    p.data.assign(reinterpret_cast<const char*>(raw), items * unit);
    XFree(raw);
  }
  return p;
}

}  // namespace

std::optional<XProperty> readXProperty(Display* display, Window window, Atom property, long maxBytes) {
  if (display == nullptr || window == None || property == None) return std::nullopt;
  // Xlib counts the length in 32-bit units, so the default of 1048576 bytes asks for 262144. A
  // longer property comes back cut at that point, as the remaining count is dropped. Any type is
  // accepted, so the caller has to check type and format.
  return readWith([&](Atom* type, int* format, unsigned long* items, unsigned long* after, unsigned char** raw) {
    return XGetWindowProperty(display, window, property, 0, maxBytes / 4, False, AnyPropertyType, type, format, items,
                              after, raw);
  });
}

std::optional<XProperty> readOutputProperty(Display* display, unsigned long output, Atom property, long maxBytes) {
  if (display == nullptr || output == None || property == None) return std::nullopt;
  return readWith([&](Atom* type, int* format, unsigned long* items, unsigned long* after, unsigned char** raw) {
    return XRRGetOutputProperty(display, output, property, 0, maxBytes / 4, False, False, AnyPropertyType, type,
                                format, items, after, raw);
  });
}

std::vector<unsigned long> readXValues(Display* display, Window window, Atom property) {
  auto p = readXProperty(display, window, property);
  return p ? p->values() : std::vector<unsigned long>{};
}

std::optional<unsigned long> readXValue(Display* display, Window window, Atom property) {
  auto values = readXValues(display, window, property);
  if (values.empty()) return std::nullopt;
  return values.front();
}

void sendWmMessage(Display* display, Window window, Atom type, std::array<long, 5> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[static_cast<std::size_t>(i)];
  // The two substructure masks on the root window are what a window manager selects. The request
  // stays in Xlib's output buffer until a later call flushes it.
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
}

Atom xAtom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::string readXText(Display* d, Window w, Atom property) {
  auto p = readXProperty(d, w, property);
  if (!p || p->format != 8) return {};
  if (p->type == xAtom(d, "UTF8_STRING")) return windowTextFromUtf8(p->data);
  if (p->type == XA_STRING) return windowTextFromLatin1(p->data);
  // COMPOUND_TEXT and other encodings: Xlib converts.
  XTextProperty text{};
  // The text property borrows p's bytes, so p has to outlive the conversion.
  text.value = reinterpret_cast<unsigned char*>(p->data.data());
  text.encoding = p->type;
  text.format = 8;
  text.nitems = p->data.size();
  char** list = nullptr;
  int count = 0;
  std::string out;
  // A positive result counts characters that could not be converted and still brings a list; only
  // negative results are errors. The first string of the list is used.
  if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= Success && list != nullptr) {
    if (count > 0 && list[0] != nullptr) out = windowTextFromUtf8(list[0]);
    XFreeStringList(list);
  }
  return out;
}

std::string windowTitle(Display* d, Window w) {
  std::string title = readXText(d, w, xAtom(d, "_NET_WM_NAME"));
  // An empty _NET_WM_NAME falls back just as a missing one does.
  return title.empty() ? readXText(d, w, XA_WM_NAME) : title;
}

}  // namespace qs

#pragma once
// Reading window properties and sending the client messages of the window-manager conventions
// (EWMH). Shared by the injector (desktops), the window list and the keyboard reader. A property of
// a window that has just gone away reads as absent: the connection's error handler takes the error.

#include <X11/Xlib.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace qs {

struct XProperty {
  Atom type = None;
  int format = 0;
  // Format 8: the bytes; format 16 and 32: Xlib's array of short or long, as Xlib hands it over.
  std::string data;
  unsigned long items = 0;

  // Format-32 items (CARDINAL, WINDOW, ATOM); empty for another format.
  std::vector<unsigned long> values() const;
};

// At most maxBytes of the property; absent when it is missing or cannot be read.
std::optional<XProperty> readXProperty(Display* display, Window window, Atom property,
                                       long maxBytes = 1 << 20);
// The same of a RandR output's property.
std::optional<XProperty> readOutputProperty(Display* display, unsigned long output, Atom property,
                                            long maxBytes = 1 << 20);
std::vector<unsigned long> readXValues(Display* display, Window window, Atom property);
std::optional<unsigned long> readXValue(Display* display, Window window, Atom property);

// A text property as valid UTF-8: UTF8_STRING as it is, STRING as Latin-1, COMPOUND_TEXT and other
// encodings through Xlib; empty when missing or unreadable.
std::string readXText(Display* display, Window window, Atom property);
// _NET_WM_NAME, else WM_NAME.
std::string windowTitle(Display* display, Window window);

// A client message about `window` to the root window, as window managers expect requests.
void sendWmMessage(Display* display, Window window, Atom type, std::array<long, 5> data);

// Xlib keeps interned atoms per connection, so asking again costs no round trip.
Atom xAtom(Display* display, const char* name);

}  // namespace qs

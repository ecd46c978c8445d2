#pragma once
// Other programs' accessibility trees, for reading assistant windows and typing into them. Elements
// are opaque handles and attributes, roles and actions use the AX vocabulary ("AXRole", "AXChildren",
// "AXStaticText", "AXRaise"), so the reader and writer run the same over the real backend (AT-SPI)
// and over a test tree.
//
// Calls into another program may block until it answers (bounded by the application's messaging
// time-out). A backend may need every call on one thread: the assistant queue is that thread.
// Nothing here throws; a failed read is an absent value.
//
// Besides the AX attributes of other systems, "AXHidden" is true for an element that is not shown
// now: it or a container of it is hidden (a tab in the background), or, for some backends, it is
// scrolled out of view. So it is asked of containers (a page, a terminal), never of the content
// read from them. A backend that cannot tell answers absent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/platform/screen_rect.h"

namespace qs {

// An element of another program's tree. Equal handles need not be the same object.
class AXElement {
 public:
  virtual ~AXElement() = default;
};
using AXElementRef = std::shared_ptr<const AXElement>;

// An attribute's value: absent (failed read or no such attribute), text, number, truth value, a list
// of elements, or a list of texts (a web element's class list).
using AXValue =
    std::variant<std::monostate, std::string, double, bool, std::vector<AXElementRef>, std::vector<std::string>>;

class Accessibility {
 public:
  // Global screen pixels, top-left origin (the AX points of other systems).
  using Rect = ScreenRect;

  // What the window server knows of one window.
  struct WindowInfo {
    std::int32_t pid = 0;
    std::optional<Rect> bounds;
    std::string name;
  };

  // The running program with a process id: its application identifier (the same rule as the
  // window list's) and its name.
  struct Application {
    std::string id;
    std::string name;
  };

  virtual ~Accessibility() = default;

  // Whether this process may read and drive other programs' trees.
  virtual bool isTrusted() = 0;
  virtual std::optional<WindowInfo> window(std::uint32_t windowNumber) = 0;
  virtual std::optional<Application> application(std::int32_t pid) = 0;
  // The root element of a program's tree; null when it has none.
  virtual AXElementRef applicationElement(std::int32_t pid) = 0;
  // The longest a call into the application of this element may wait.
  virtual void setMessagingTimeout(const AXElementRef& app, double seconds) = 0;

  virtual AXValue attribute(const AXElementRef& element, std::string_view name) = 0;
  // Several attributes at once, in order; absent when the element cannot be read at all.
  virtual std::optional<std::vector<AXValue>> attributes(const AXElementRef& element,
                                                         const std::vector<std::string>& names) = 0;
  virtual bool setAttribute(const AXElementRef& element, std::string_view name, bool value) = 0;
  virtual bool performAction(const AXElementRef& element, std::string_view action) = 0;
  // Position and size; absent when unknown.
  virtual std::optional<Rect> frame(const AXElementRef& element) = 0;
  virtual std::optional<std::int32_t> pid(const AXElementRef& element) = 0;
  // The element holding the keyboard focus; null when none can be found.
  virtual AXElementRef focusedElement() = 0;
  // Brings the program to the front: absent when no program has that pid, else whether it was
  // accepted.
  virtual std::optional<bool> activate(std::int32_t pid) = 0;
};

}  // namespace qs

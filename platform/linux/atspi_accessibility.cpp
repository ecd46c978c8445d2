/*
 * Presents the AT-SPI trees of other programs under AX role and attribute names, and ties them to
 * X11 windows by process id. window() records a window's program and number under its pid;
 * application() and activate() draw on those records, so activate() needs an earlier window() call
 * for the same pid. An element either owns one AT-SPI reference or holds a piece of its parent's
 * text. attributes() settles an element's role first, and that role then decides its value and
 * children. focusedElement() starts from the active X11 window and searches down its program's
 * tree.
 */
#include "platform/linux/atspi_accessibility.h"

// libatspi and D-Bus first: Xlib's macros (Status, Bool, None) would otherwise reach their headers.
#include <atspi/atspi.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/linux/window_text.h"
#include "platform/linux/x_connection.h"
#include "platform/linux/x_properties.h"

namespace qs {
namespace {

constexpr std::string_view objectReplacement = "\xef\xbf\xbc";  // U+FFFC, one per embedded child
// Counts elements taken from the queue, runs included, so that a huge tree cannot hold up a focus
// search without end.
constexpr int focusSearchLimit = 5000;

// One element: an AT-SPI object, or a run of inline text of its parent between embedded children
// (browsers keep a paragraph's text in the paragraph, with U+FFFC where a child sits).
struct AtspiElement final : AXElement {
  // Takes over the caller's reference to the object; the destructor releases it.
  AtspiElement(AtspiAccessible* o, bool inEditable) : object(o), insideEditable(inEditable) {}
  AtspiElement(std::string run, std::int32_t owner) : isRun(true), runText(std::move(run)), runPid(owner) {}
  ~AtspiElement() override {
    if (object != nullptr) g_object_unref(object);
  }
  // A copy would release the same reference a second time.
  AtspiElement(const AtspiElement&) = delete;
  AtspiElement& operator=(const AtspiElement&) = delete;

  AtspiAccessible* object = nullptr;
  bool insideEditable = false;  // some ancestor is an editable element
  bool isRun = false;
  std::string runText;
  // Process of the parent, kept because a run has no object that could be asked for it.
  std::int32_t runPid = 0;
};

// Null for an empty handle as well as for an element of another type, so one check in the callers
// covers both.
const AtspiElement* get(const AXElementRef& element) { return dynamic_cast<const AtspiElement*>(element.get()); }

// Consumes the reference it is given: a caller must not unref an object after wrapping it. A null
// object gives an empty handle.
AXElementRef wrap(AtspiAccessible* object, bool insideEditable) {
  if (object == nullptr) return nullptr;
  return std::make_shared<AtspiElement>(object, insideEditable);
}

// Clears the error and answers whether there was one.
bool failed(GError*& error) {
  if (error == nullptr) return false;
  g_error_free(error);
  // GLib calls expect a null error on entry, so clearing it lets callers pass the same variable to
  // the next call.
  error = nullptr;
  return true;
}

// Copies a GLib string and frees the original on both paths. `error` is a reference, so it is read
// only after the call in the first argument has had its chance to set it. An empty string is still
// a value; only an error or null gives absent.
std::optional<std::string> taken(gchar* text, GError*& error) {
  if (failed(error) || text == nullptr) {
    g_free(text);
    return std::nullopt;
  }
  std::string out(text);
  g_free(text);
  return out;
}

struct States {
  bool editable = false;
  bool readOnly = false;
  bool enabled = false;
  bool focused = false;
  bool active = false;
  bool showing = false;
};

// An object whose state set cannot be had keeps the defaults, and so reads as not editable, not
// enabled and not showing.
States statesOf(AtspiAccessible* object) {
  States s;
  AtspiStateSet* set = atspi_accessible_get_state_set(object);
  if (set == nullptr) return s;
  s.editable = atspi_state_set_contains(set, ATSPI_STATE_EDITABLE);
  s.readOnly = atspi_state_set_contains(set, ATSPI_STATE_READ_ONLY);
  s.enabled = atspi_state_set_contains(set, ATSPI_STATE_ENABLED);
  s.focused = atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
  s.active = atspi_state_set_contains(set, ATSPI_STATE_ACTIVE);
  s.showing = atspi_state_set_contains(set, ATSPI_STATE_SHOWING);
  g_object_unref(set);
  return s;
}

// The object's attributes (tag, class, level …), read in one call; empty when they cannot be read.
std::map<std::string, std::string> objectAttributes(AtspiAccessible* object) {
  std::map<std::string, std::string> out;
  GError* error = nullptr;
  GHashTable* table = atspi_accessible_get_attributes(object, &error);
  if (!failed(error) && table != nullptr) {
    GHashTableIter it;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      // The strings are copied because the table is released before the return.
      if (key != nullptr && value != nullptr) out[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
  }
  if (table != nullptr) g_hash_table_unref(table);
  return out;
}

// A missing attribute and an empty one look the same to the caller.
std::string lookup(const std::map<std::string, std::string>& attributes, const char* key) {
  const auto it = attributes.find(key);
  return it == attributes.end() ? std::string() : it->second;
}

// Absent means that there is no text interface or that a call failed; an object with empty text
// gives an empty string. The count is in characters, not bytes, as are the offsets of the read.
std::optional<std::string> textOfObject(AtspiAccessible* object) {
  AtspiText* text = atspi_accessible_get_text_iface(object);
  if (text == nullptr) return std::nullopt;
  GError* error = nullptr;
  const gint count = atspi_text_get_character_count(text, &error);
  std::optional<std::string> out;
  if (!failed(error) && count >= 0) out = taken(atspi_text_get_text(text, 0, count, &error), error);
  g_object_unref(text);
  return out;
}

std::optional<AtspiRole> roleOf(AtspiAccessible* object) {
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(object, &error);
  if (failed(error)) return std::nullopt;
  return role;
}

bool isWindowRole(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

// Text-level HTML elements that Chromium gives the STATIC role, with their text in a child: groups,
// so that their subrole (from the tag) counts and the text stays a child.
bool isStyledTag(std::string_view tag) {
  return tag == "b" || tag == "strong" || tag == "i" || tag == "em" || tag == "code";
}

// Chromium's list item marker ("1. ", "•") is a STATIC element with this tag.
constexpr std::string_view markerTag = "::marker";

// The AX role of an object; inputs are editable text of any kind except passwords, and the outermost
// editable element of a web page (a contenteditable chat box). tag is the HTML tag of a STATIC
// element, empty for other roles.
std::string axRole(AtspiRole role, const States& s, bool insideEditable, std::string_view tag) {
  // Read-only wins when both states are set: such a TEXT element becomes AXStaticText and such a
  // combo box AXPopUpButton.
  const bool writable = s.editable && !s.readOnly;
  // Both tag tests must come before the switch, where STATIC would turn into AXStaticText.
  if (role == ATSPI_ROLE_STATIC && tag == markerTag) return "AXListMarker";
  if (role == ATSPI_ROLE_STATIC && isStyledTag(tag)) return "AXGroup";
  switch (role) {
    case ATSPI_ROLE_PASSWORD_TEXT:
      return "AXSecureTextField";
    case ATSPI_ROLE_TERMINAL:
      return "AXTextArea";
    // Unlike TEXT and COMBO_BOX, an entry keeps its input role even when it cannot be written to.
    case ATSPI_ROLE_ENTRY:
      return "AXTextField";
    case ATSPI_ROLE_TEXT:
      return writable ? "AXTextArea" : "AXStaticText";
    case ATSPI_ROLE_COMBO_BOX:
      return writable ? "AXComboBox" : "AXPopUpButton";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
      return "AXStaticText";
    case ATSPI_ROLE_HEADING:
      return "AXHeading";
    case ATSPI_ROLE_LINK:
      return "AXLink";
    case ATSPI_ROLE_LIST:
      return "AXList";
    case ATSPI_ROLE_TREE:
      return "AXOutline";
    case ATSPI_ROLE_TABLE:
      return "AXTable";
    case ATSPI_ROLE_TABLE_ROW:
      return "AXRow";
    case ATSPI_ROLE_TABLE_CELL:
      return "AXCell";
    case ATSPI_ROLE_IMAGE:
      return "AXImage";
    case ATSPI_ROLE_DOCUMENT_WEB:
      return "AXWebArea";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return "AXButton";
    case ATSPI_ROLE_CHECK_BOX:
      return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "AXRadioButton";
    case ATSPI_ROLE_TOOL_BAR:
      return "AXToolbar";
    case ATSPI_ROLE_MENU_BAR:
      return "AXMenuBar";
    case ATSPI_ROLE_MENU:
      return "AXMenu";
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return "AXTabGroup";
    case ATSPI_ROLE_SLIDER:
      return "AXSlider";
    case ATSPI_ROLE_SCROLL_BAR:
      return "AXScrollBar";
    case ATSPI_ROLE_PROGRESS_BAR:
      return "AXProgressIndicator";
    case ATSPI_ROLE_SPIN_BUTTON:
      return "AXIncrementor";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return "AXWindow";
    case ATSPI_ROLE_APPLICATION:
      return "AXApplication";
    default:
      // Only the outermost editable element of an otherwise unlisted role becomes a text area. In
      // an editable box with three editable paragraphs, the box is AXTextArea and each paragraph
      // AXGroup, so the box counts as one input and not four.
      return writable && !insideEditable ? "AXTextArea" : "AXGroup";
  }
}

// The role is tested before the tag, so an article stays an article whatever its tag. An empty
// result means no subrole, and attributes() then leaves the value empty.
std::string axSubrole(const std::map<std::string, std::string>& attributes, AtspiRole role) {
  if (role == ATSPI_ROLE_ARTICLE) return "AXDocumentArticle";
  if (role == ATSPI_ROLE_STATUS_BAR) return "AXApplicationStatus";
  const std::string tag = lookup(attributes, "tag");
  if (tag == "b" || tag == "strong") return "AXStrongStyleGroup";
  if (tag == "i" || tag == "em") return "AXEmphasisStyleGroup";
  if (tag == "code") return "AXCodeStyleGroup";
  return {};
}

// Settles two things: these roles report their text as AXValue, and childrenOf() cuts no runs from
// it, which would hand out the same text twice.
bool hasTextValue(const std::string& axRoleName) {
  return axRoleName == "AXStaticText" || axRoleName == "AXTextArea" || axRoleName == "AXTextField" ||
         axRoleName == "AXComboBox" || axRoleName == "AXListMarker";
}

// Steps past each match, so matches do not overlap. The piece must not be empty, or the search
// would never move on.
std::size_t countOf(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// The children in document order, with inline text turned into run elements where the role allows
// it. The role name steers this: a text-valued role, AXWindow or AXApplication skips the text
// read, and callers that want no runs pass one of these on purpose.
std::vector<AXElementRef> childrenOf(const AtspiElement& e, const std::string& axRoleName, const States& s) {
  std::vector<AXElementRef> out;
  if (e.isRun) return out;
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(e.object, &error);
  if (failed(error) || count < 0) return out;
  // Handed to each child, so the mark passes down the whole subtree and axRole() can tell the
  // outermost editable element from those inside it.
  const bool inEditable = e.insideEditable || s.editable;
  auto child = [&](gint i) {
    GError* childError = nullptr;
    AtspiAccessible* c = atspi_accessible_get_child_at_index(e.object, i, &childError);
    // An unreadable child becomes an empty handle, which the loops below leave out; its siblings
    // are still listed.
    if (failed(childError)) {
      if (c != nullptr) g_object_unref(c);
      return AXElementRef();
    }
    return wrap(c, inEditable);
  };
  std::optional<std::string> text;
  if (!hasTextValue(axRoleName) && axRoleName != "AXWindow" && axRoleName != "AXApplication") {
    text = textOfObject(e.object);
  }
  // Runs are made only when every child stands in the text as its U+FFFC: Chromium also lists the
  // runs themselves as children (text leaves), and those are taken as they are.
  if (text && !text->empty() && countOf(*text, objectReplacement) == static_cast<std::size_t>(count)) {
    const std::int32_t owner = static_cast<std::int32_t>(atspi_accessible_get_process_id(e.object, &error));
    // The answer is ignored on purpose: a failed pid read does not stop the runs, but the error
    // must be cleared.
    failed(error);
    // Runs of inline text between the embedded children, in document order.
    gint next = 0;
    // Byte offset of the text not yet handed out. For "Hi ", one U+FFFC and "!", the mark is found
    // at 3: run "Hi ", then child 0, then `from` becomes 3 + 3 = 6 and the rest gives run "!".
    // Text without marks or children becomes a single run.
    std::size_t from = 0;
    for (std::size_t at = text->find(objectReplacement);; at = text->find(objectReplacement, from)) {
      const std::size_t end = at == std::string::npos ? text->size() : at;
      // Two marks side by side, or one at either end of the text, leave nothing between them and
      // make no empty run.
      if (end > from) out.push_back(std::make_shared<AtspiElement>(text->substr(from, end - from), owner));
      if (at == std::string::npos) break;
      if (next < count) {
        // The index moves on even when the child cannot be read, so later marks stay paired with
        // their own children.
        if (AXElementRef c = child(next++)) out.push_back(std::move(c));
      }
      from = at + objectReplacement.size();
    }
    for (; next < count; ++next) {
      if (AXElementRef c = child(next)) out.push_back(std::move(c));
    }
    return out;
  }
  for (gint i = 0; i < count; ++i) {
    if (AXElementRef c = child(i)) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// libatspi is not started here; ensureAtspi() does that when it is first needed.
AtspiAccessibility::AtspiAccessibility(std::string displayName) : x_(XConnection::create(std::move(displayName))) {}

AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::ensureAtspi() {
  // A negative result is not remembered, so the next call tries again.
  if (!atspiReady_) atspiReady_ = atspi_init() >= 0;
  return atspiReady_;
}

// An unknown state counts as off, and libatspi is started only once the desktop's switch reads as
// on.
bool AtspiAccessibility::isTrusted() { return status_.isEnabled().value_or(false) && ensureAtspi(); }

std::optional<Accessibility::WindowInfo> AtspiAccessibility::window(std::uint32_t windowNumber) {
  Display* d = x_->display();
  if (d == nullptr || windowNumber == 0) return std::nullopt;
  const Window w = windowNumber;
  std::optional<unsigned long> pidValue;
  WindowInfo info;
  XWindowAttributes attributes{};
  int x = 0;
  int y = 0;
  Window child = 0;
  Status got = 0;
  std::string gtkID, kdeFile, className;
  // All requests share one checked() call, whose single error code voids the lot: a window that
  // closes half-way gives no half-filled result.
  const int error = x_->checked([&](Display* display) {
    pidValue = readXValue(display, w, xAtom(display, "_NET_WM_PID"));
    info.name = windowTitle(display, w);
    got = XGetWindowAttributes(display, w, &attributes);
    // The x and y in the attributes are relative to the parent, which may be the window manager's
    // frame. Translating the window's own 0,0 to the root gives its place on the screen.
    if (got != 0) XTranslateCoordinates(display, w, attributes.root, 0, 0, &x, &y, &child);
    gtkID = readXText(display, w, xAtom(display, "_GTK_APPLICATION_ID"));
    kdeFile = readXText(display, w, xAtom(display, "_KDE_NET_WM_DESKTOP_FILE"));
    if (const auto wmClass = readXProperty(display, w, XA_WM_CLASS)) {
      if (const auto parsed = parseWmClass(wmClass->data)) className = parsed->className;
    }
  });
  // A window that does not name its process is not reported, since the records below are keyed by
  // pid.
  if (error != Success || !pidValue || got == 0) return std::nullopt;
  info.pid = static_cast<std::int32_t>(*pidValue);
  info.bounds = Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(attributes.width),
                     static_cast<double>(attributes.height)};
  const WindowApplication app = windowApplication(gtkID, kdeFile, className, processNameOf(info.pid));
  applicationOfPid_[info.pid] = Application{app.id, app.name};
  // One window per pid: when a program has several, the one read last replaces the others, and
  // that is the one activate() asks for.
  windowOfPid_[info.pid] = windowNumber;
  return info;
}

// Without a record from window(), the process name serves as both id and name. That answer is not
// stored, so a later window() call still supplies the fuller one.
std::optional<Accessibility::Application> AtspiAccessibility::application(std::int32_t pid) {
  const auto it = applicationOfPid_.find(pid);
  if (it != applicationOfPid_.end()) return it->second;
  const std::string comm = processNameOf(pid);
  if (comm.empty()) return std::nullopt;
  return Application{comm, comm};
}

// Finds the program among the desktop's children; the first one with this pid wins. Absent when
// libatspi is not ready or no program matches.
AXElementRef AtspiAccessibility::applicationElement(std::int32_t pid) {
  if (!ensureAtspi()) return nullptr;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) return nullptr;
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(desktop, &error);
  AXElementRef found;
  // The error test in the condition catches a failed child count. Errors inside the loop are
  // cleared there, so an unreadable program is skipped and the scan goes on.
  for (gint i = 0; !failed(error) && i < count && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    if (failed(error) || app == nullptr) continue;
    const guint owner = atspi_accessible_get_process_id(app, &error);
    if (!failed(error) && static_cast<std::int32_t>(owner) == pid) {
      // The new element now owns the reference, so only the other branch releases it.
      found = wrap(app, false);
    } else {
      g_object_unref(app);
    }
  }
  g_object_unref(desktop);
  return found;
}

// libatspi keeps one time-out for the whole process, so the element is ignored and the value holds
// for later calls to other programs too. 0.25 seconds becomes 250 ms; a negative value becomes 0.
void AtspiAccessibility::setMessagingTimeout(const AXElementRef&, double seconds) {
  const gint ms = static_cast<gint>(std::lround(std::max(seconds, 0.0) * 1000));
  atspi_set_timeout(ms, ms);
}

AXValue AtspiAccessibility::attribute(const AXElementRef& element, std::string_view name) {
  const std::optional<std::vector<AXValue>> one = attributes(element, {std::string(name)});
  // front() relies on attributes() returning one value per name. An element that is gone gives the
  // same empty value as an attribute that is not set.
  return one ? one->front() : AXValue{};
}

// Returns one value per name, in the order asked, left empty where the name is unknown or has
// nothing to report. The whole result is absent only when the handle is not usable or the
// element's role cannot be read.
std::optional<std::vector<AXValue>> AtspiAccessibility::attributes(const AXElementRef& element,
                                                                   const std::vector<std::string>& names) {
  const AtspiElement* e = get(element);
  if (e == nullptr) return std::nullopt;
  // A run has no object behind it, so it is answered from its stored text without asking the
  // program.
  if (e->isRun) {
    std::vector<AXValue> values;
    for (const std::string& name : names) {
      if (name == "AXRole") {
        values.emplace_back(std::string("AXStaticText"));
      } else if (name == "AXValue") {
        values.emplace_back(e->runText);
      } else if (name == "AXChildren") {
        values.emplace_back(std::vector<AXElementRef>{});
      } else {
        values.emplace_back();
      }
    }
    return values;
  }
  // A role that cannot be read means the element is gone: it is left out with its subtree.
  const std::optional<AtspiRole> role = roleOf(e->object);
  if (!role) return std::nullopt;
  // Read once, so that the role and the state attributes in one answer agree with each other.
  const States s = statesOf(e->object);
  std::vector<AXValue> values;
  GError* error = nullptr;
  // Filled at first use and then shared by the names that need it, so a request that needs no
  // object attributes does not pay for reading them.
  std::optional<std::map<std::string, std::string>> objectAttributesRead;
  auto attributesOnce = [&]() -> const std::map<std::string, std::string>& {
    if (!objectAttributesRead) objectAttributesRead = objectAttributes(e->object);
    return *objectAttributesRead;
  };
  // Only STATIC is told apart by its tag; for other roles the attributes are not fetched here.
  const std::string axRoleName =
      axRole(*role, s, e->insideEditable, *role == ATSPI_ROLE_STATIC ? lookup(attributesOnce(), "tag") : std::string());
  for (const std::string& name : names) {
    AXValue v;
    if (name == "AXRole") {
      v = axRoleName;
    } else if (name == "AXSubrole") {
      if (std::string sub = axSubrole(attributesOnce(), *role); !sub.empty()) v = std::move(sub);
    } else if (name == "AXValue") {
      // A heading's value is its level as a number; its text comes through its children. "2" gives
      // 2.0, while a missing or non-numeric level leaves `end` at the start and the value empty.
      if (*role == ATSPI_ROLE_HEADING) {
        const std::string level = lookup(attributesOnce(), "level");
        char* end = nullptr;
        const double n = std::strtod(level.c_str(), &end);
        if (end != level.c_str()) v = n;
      } else if (hasTextValue(axRoleName) || *role == ATSPI_ROLE_TERMINAL) {
        if (auto text = textOfObject(e->object)) v = std::move(*text);
      }
    } else if (name == "AXTitle") {
      if (auto title = taken(atspi_accessible_get_name(e->object, &error), error)) v = std::move(*title);
    } else if (name == "AXDescription") {
      // An empty description counts as none, whereas an empty title above is passed on as an empty
      // string.
      if (auto description = taken(atspi_accessible_get_description(e->object, &error), error); description && !description->empty()) {
        v = std::move(*description);
      }
    } else if (name == "AXChildren") {
      v = childrenOf(*e, axRoleName, s);
    } else if (name == "AXWindows") {
      // Keeps the children with a window role; one whose role can no longer be read is dropped.
      std::vector<AXElementRef> windows;
      for (AXElementRef& c : childrenOf(*e, axRoleName, s)) {
        const AtspiElement* ce = get(c);
        if (ce != nullptr && !ce->isRun) {
          if (const auto r = roleOf(ce->object); r && isWindowRole(*r)) windows.push_back(std::move(c));
        }
      }
      v = std::move(windows);
    } else if (name == "AXDOMClassList") {
      if (const std::string classes = lookup(attributesOnce(), "class"); !classes.empty()) {
        // Splits at any run of white space, so "msg  user" gives two names; a string of blanks
        // gives none and leaves the value empty.
        std::istringstream words(classes);
        std::vector<std::string> list{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        if (!list.empty()) v = std::move(list);
      }
    } else if (name == "AXEnabled") {
      v = s.enabled;
    } else if (name == "AXHidden") {
      // SHOWING is cleared in a tab in the background and all inside it, and also on content that is
      // scrolled out of view (Chromium).
      v = !s.showing;
    }
    values.push_back(std::move(v));
  }
  return values;
}

bool AtspiAccessibility::setAttribute(const AXElementRef& element, std::string_view name, bool value) {
  const AtspiElement* e = get(element);
  // Focus can be given but not taken away: false is refused, as is any other attribute. A run has
  // no component to focus.
  if (e == nullptr || e->isRun || name != "AXFocused" || !value) return false;
  AtspiComponent* component = atspi_accessible_get_component_iface(e->object);
  if (component == nullptr) return false;
  GError* error = nullptr;
  const bool ok = atspi_component_grab_focus(component, &error) && !failed(error);
  // When the grab itself returns false, && skips the check before this, and an error it set would
  // be left allocated.
  failed(error);
  g_object_unref(component);
  return ok;
}

bool AtspiAccessibility::performAction(const AXElementRef& element, std::string_view action) {
  // Raising happened with the activation: one _NET_ACTIVE_WINDOW request does both here.
  return get(element) != nullptr && action == "AXRaise";
}

std::optional<Accessibility::Rect> AtspiAccessibility::frame(const AXElementRef& element) {
  const AtspiElement* e = get(element);
  if (e == nullptr || e->isRun) return std::nullopt;
  AtspiComponent* component = atspi_accessible_get_component_iface(e->object);
  if (component == nullptr) return std::nullopt;
  GError* error = nullptr;
  AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
  std::optional<Rect> out;
  // A negative size is taken as no frame; a width or height of zero still passes.
  if (!failed(error) && r != nullptr && r->width >= 0 && r->height >= 0) {
    out = Rect{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
               static_cast<double>(r->height)};
  }
  g_free(r);
  g_object_unref(component);
  return out;
}

std::optional<std::int32_t> AtspiAccessibility::pid(const AXElementRef& element) {
  const AtspiElement* e = get(element);
  if (e == nullptr) return std::nullopt;
  // The process was noted when the run was cut from its parent.
  if (e->isRun) return e->runPid;
  GError* error = nullptr;
  const guint owner = atspi_accessible_get_process_id(e->object, &error);
  if (failed(error)) return std::nullopt;
  return static_cast<std::int32_t>(owner);
}

AXElementRef AtspiAccessibility::focusedElement() {
  Display* d = x_->display();
  if (d == nullptr) return nullptr;
  std::optional<unsigned long> active;
  std::optional<unsigned long> activePid;
  x_->checked([&](Display* display) {
    active = readXValue(display, DefaultRootWindow(display), xAtom(display, "_NET_ACTIVE_WINDOW"));
    // Window managers set this property to 0 when no window is active, and there is then no
    // process to look up.
    if (active && *active != 0) activePid = readXValue(display, static_cast<Window>(*active), xAtom(display, "_NET_WM_PID"));
  });
  if (!activePid) return nullptr;
  const AXElementRef app = applicationElement(static_cast<std::int32_t>(*activePid));
  if (!app) return nullptr;
  // Only in the program's active window when it marks one: programs leave FOCUSED on elements of
  // their other windows (Chromium on the hidden pages of its address-bar pop-ups).
  std::deque<AXElementRef> queue;
  // The role name and blank states are passed only to list the children without reading text.
  for (AXElementRef& w : childrenOf(*get(app), "AXApplication", States{})) {
    const AtspiElement* we = get(w);
    if (we != nullptr && !we->isRun && statesOf(we->object).active) queue.push_back(std::move(w));
  }
  // No window is marked active, so the whole program is searched.
  if (queue.empty()) queue.push_back(app);
  // Goes level by level, so a focused element near the top is found before deeper ones. Reaching
  // the limit gives the same null result as finding nothing.
  for (int examined = 0; !queue.empty() && examined < focusSearchLimit; ++examined) {
    AXElementRef element = std::move(queue.front());
    queue.pop_front();
    const AtspiElement* e = get(element);
    if (e == nullptr || e->isRun) continue;
    const States s = statesOf(e->object);
    // Tested before the children are listed: a focused container is returned even if something
    // inside it is focused as well.
    if (s.focused) return element;
    const std::optional<AtspiRole> role = roleOf(e->object);
    if (!role) continue;
    // Passing AXApplication whatever the real role saves a text read per element and keeps runs,
    // which cannot have focus, out of the queue.
    for (AXElementRef& c : childrenOf(*e, "AXApplication", s)) queue.push_back(std::move(c));
  }
  return nullptr;
}

// Absent when window() has not recorded this pid or there is no display. True means that the
// request raised no X error, not that the window manager has acted on it.
std::optional<bool> AtspiAccessibility::activate(std::int32_t pid) {
  const auto it = windowOfPid_.find(pid);
  Display* d = x_->display();
  if (it == windowOfPid_.end() || d == nullptr) return std::nullopt;
  // Source 2: a pager-like request, which window managers honour without focus-stealing rules.
  const int error = x_->checked([&](Display* display) {
    sendWmMessage(display, static_cast<Window>(it->second), xAtom(display, "_NET_ACTIVE_WINDOW"),
                  {2, CurrentTime, 0, 0, 0});
  });
  return error == Success;
}

}  // namespace qs

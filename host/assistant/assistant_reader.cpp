/*
 * Resolves a window number to an accessibility element and turns what that window shows into
 * transcript text. target() comes first and its result is handed to read(). There a terminal gives
 * the tail of its text area, while other windows are walked by collect() into a ChatNode tree for
 * ChatRenderer. Attributes are fetched in batches and picked out by position, so the name lists
 * and the indexes must change together. Limits on nodes, depth, children and time bound the walk,
 * and reaching one shortens the transcript instead of failing the read.
 */
#include "host/assistant/assistant_reader.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "kit/base/graphemes.h"
#include "kit/base/utf8.h"
#include "kit/chat/assistant_kind.h"
#include "kit/chat/chat_renderer.h"

namespace qs {
namespace {

using Role = ChatNode::Role;
using Roles = std::set<std::string, std::less<>>;

constexpr std::string_view roleAttribute = "AXRole";
constexpr std::string_view childrenAttribute = "AXChildren";
constexpr std::string_view titleAttribute = "AXTitle";
constexpr std::string_view valueAttribute = "AXValue";
constexpr std::string_view windowsAttribute = "AXWindows";
constexpr std::string_view hiddenAttribute = "AXHidden";

// Zero or negative seconds give 0, which makes the deadline the present moment, so a tree walk
// returns nothing; 1.5 gives 1,500,000.
std::uint64_t micros(double seconds) {
  return seconds <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(seconds * 1e6));
}

bool sameFrame(const Accessibility::Rect& a, const Accessibility::Rect& b, double tolerance) {
  return std::abs(a.x - b.x) < tolerance && std::abs(a.y - b.y) < tolerance &&
         std::abs(a.width - b.width) < tolerance && std::abs(a.height - b.height) < tolerance;
}

// A container's role from its AX role and subrole; absent for the leaves, which classify first.
Role containerRole(std::string_view role, std::string_view subrole, bool parentIsList) {
  if (role == "AXHeading") return Role::heading;
  if (role == "AXLink") return Role::link;
  if (role == "AXList" || role == "AXOutline") return Role::list;
  if (role == "AXTable") return Role::table;
  if (role == "AXRow") return Role::row;
  if (role == "AXCell") return Role::cell;
  if (subrole == "AXStrongStyleGroup") return Role::strong;
  if (subrole == "AXEmphasisStyleGroup") return Role::emphasis;
  if (subrole == "AXCodeStyleGroup") return Role::code;
  if (subrole == "AXDocumentArticle") return Role::article;
  // Only a child without a more telling role becomes an item: a plain group directly under a list
  // is an item, but a list directly under a list stays a list.
  return parentIsList ? Role::item : Role::group;
}

}  // namespace

bool AssistantReader::isListedAsAssistant(std::string_view applicationID, std::string_view applicationName,
                                          std::string_view title) {
  // Name and title are cut to the window list's own limits before the decision, so an assistant's
  // name that appears only past the cut does not count.
  MacWindow listed;
  listed.bundleID = std::string(applicationID);
  listed.app = cutToGraphemes(applicationName, WindowManager::maxAppCharacters);
  listed.title = cutToGraphemes(title, WindowManager::maxTitleCharacters);
  return isAssistant(listed);
}

// A value of another type, such as a number, gives absent rather than an empty string, so callers
// can tell a missing text from an empty one.
std::optional<std::string> textOf(const AXValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

// Anything but a list of elements reads as no elements, so callers loop over the result without a
// separate check.
std::vector<AXElementRef> elementsOf(const AXValue& value) {
  if (const auto* list = std::get_if<std::vector<AXElementRef>>(&value)) return *list;
  return {};
}

const Roles& AssistantReader::inputRoles() {
  static const Roles roles = {"AXTextArea", "AXTextField", "AXComboBox", "AXSearchField"};
  return roles;
}

// One exact, case-sensitive match among an element's classes marks its node hidden; the node
// itself stays in the tree.
const Roles& AssistantReader::hiddenClasses() {
  static const Roles classes = {"sr-only", "visually-hidden", "screen-reader-only", "screenreader-only",
                                "VisuallyHidden"};
  return classes;
}

// These elements are not dropped: each becomes a button leaf with its label, and only what lies
// inside it is left unvisited.
const Roles& AssistantReader::skippedRoles() {
  static const Roles roles = {"AXButton",   "AXPopUpButton", "AXMenuButton", "AXCheckBox",
                              "AXRadioButton", "AXToolbar",  "AXMenuBar",    "AXMenu",
                              "AXTabGroup", "AXSlider",      "AXSplitter",   "AXScrollBar",
                              "AXDisclosureTriangle", "AXIncrementor", "AXProgressIndicator",
                              "AXBusyIndicator", "AXRadioGroup"};
  return roles;
}

// collect() reads the answers by index, 0 for the role up to 7 for the hidden flag, so a new name
// belongs at the end.
const std::vector<std::string>& AssistantReader::batchAttributes() {
  // The last one is read only to leave out the pages of tabs in the background.
  static const std::vector<std::string> names = {"AXRole",        "AXSubrole",  "AXValue",        "AXTitle",
                                                 "AXDescription", "AXChildren", "AXDOMClassList", "AXHidden"};
  return names;
}

AssistantReader::AssistantReader(Accessibility& accessibility, const WindowManager* windows, AssistantClock& clock)
    : ax_(accessibility), windows_(windows), clock_(clock) {}

std::optional<AssistantBridge::Target> AssistantReader::target(std::uint32_t windowNumber) {
  if (!ax_.isTrusted()) return std::nullopt;
  const std::optional<Accessibility::WindowInfo> described = ax_.window(windowNumber);
  const std::optional<WindowManager::CachedWindow> cached =
      windows_ != nullptr ? windows_->cachedWindow(windowNumber) : std::nullopt;
  if (!described && !cached) return std::nullopt;

  const std::int32_t pid = described ? described->pid : cached->pid;
  // A plain value and a flag: g++ 12 misreads an optional copied out of another optional here.
  const bool hasBounds = described && described->bounds.has_value();
  // The zero rectangle only fills the variable when no bounds are known; the hasBounds test
  // further down returns before it could be compared.
  const Accessibility::Rect bounds = hasBounds ? *described->bounds : Accessibility::Rect{};
  std::string title;
  if (described && !described->name.empty()) {
    title = described->name;
  } else if (cached) {
    title = cached->name;
  }

  const std::optional<Accessibility::Application> owner = ax_.application(pid);
  const std::string bundleID = owner ? owner->id : std::string();
  // Only windows the device is offered as assistant windows are read, decided on what the window
  // list would show of them now, before anything is asked of their program: a browser tab or a
  // terminal is read only while its title names an assistant.
  if (!isListedAsAssistant(bundleID, owner ? owner->name : std::string(), title)) return std::nullopt;
  const bool browser = AssistantKind::isBrowser(bundleID);

  const AXElementRef app = ax_.applicationElement(pid);
  if (!app) return std::nullopt;
  // Set before the attribute calls on the application below, since those wait on another program.
  ax_.setMessagingTimeout(app, messagingTimeoutSeconds);
  // Programs that draw their content with a web engine may not build their accessibility tree
  // until a client sets this. The result is ignored, so a program that does not know the attribute
  // is still read.
  ax_.setAttribute(app, "AXManualAccessibility", true);
  if (browser) ax_.setAttribute(app, "AXEnhancedUserInterface", true);

  // The window read is the one the device named: the one whose frame and title both match it. A
  // program's windows may share a frame (maximized) or a title; when none matches, or more than one
  // does, nothing is read, never some other window of the program.
  if (!hasBounds || title.empty()) return std::nullopt;
  AXElementRef chosen;
  for (const AXElementRef& w : elementsOf(ax_.attribute(app, windowsAttribute))) {
    const std::optional<Accessibility::Rect> frame = ax_.frame(w);
    // An absent title compares unequal to every string, so a window that reports none is passed
    // over.
    if (!frame || !sameFrame(*frame, bounds, frameTolerance) || textOf(ax_.attribute(w, titleAttribute)) != title) {
      continue;
    }
    if (chosen) return std::nullopt;
    chosen = w;
  }
  if (!chosen) return std::nullopt;
  // The window's own title, read now, must still name an assistant.
  const std::optional<std::string> own = textOf(ax_.attribute(chosen, titleAttribute));
  if (!own || !isListedAsAssistant(bundleID, owner ? owner->name : std::string(), *own)) return std::nullopt;
  return AssistantBridge::Target{pid, app, chosen, *own, bundleID};
}

std::string AssistantReader::read(const AssistantBridge::Target& target, long maxCharacters, double timeoutSeconds) {
  // The deadline is one absolute time handed down the whole recursion, so every level draws on the
  // same budget instead of starting its own.
  const std::uint64_t deadline = clock_.nowMicros() + micros(timeoutSeconds);
  if (AssistantKind::isTerminal(target.bundleID)) {
    const AXElementRef area = firstElement({"AXTextArea"}, target.window, terminalSearchLimit);
    if (!area) return {};
    const std::optional<std::string> value = textOf(ax_.attribute(area, valueAttribute));
    if (!value) return {};
    // Terminals use their own two limits, first on the raw text and then on the rendered result;
    // maxCharacters applies only to the tree walk.
    return ChatRenderer::renderTerminal(suffix(terminalTextCharacters, *value), terminalMaxCharacters);
  }
  AXElementRef root = target.window;
  if (AssistantKind::isBrowser(target.bundleID)) {
    // If no web area turns up within the search limit, the root stays the window itself and the
    // walk starts there.
    if (AXElementRef web = firstElement({"AXWebArea"}, target.window, webAreaSearchLimit)) root = std::move(web);
  }
  int count = 0;
  const std::optional<ChatNode> node = collect(root, false, deadline, count);
  return node ? ChatRenderer::render(*node, maxCharacters) : std::string();
}

std::optional<ChatNode> AssistantReader::collect(const AXElementRef& element, bool parentIsList,
                                                 std::uint64_t deadlineMicros, int& count, int depth) {
  // Returning nothing drops only this element; nodes already gathered stay. As children are
  // visited last to first, running out of time or nodes loses the earlier part of a conversation
  // and keeps its end.
  if (count >= maxNodes || depth > maxDepth || clock_.nowMicros() >= deadlineMicros) return std::nullopt;
  // Counted before the fetch, so elements that fail to answer use up the node budget too.
  ++count;
  const std::optional<std::vector<AXValue>> batch = ax_.attributes(element, batchAttributes());
  // The indexes below are fixed, so an answer of any other length is refused as a whole.
  if (!batch || batch->size() != batchAttributes().size()) return std::nullopt;
  const std::string role = textOf((*batch)[0]).value_or("");
  const std::string subrole = textOf((*batch)[1]).value_or("");
  const std::string value = textOf((*batch)[2]).value_or("");
  const std::string title = textOf((*batch)[3]).value_or("");
  const std::string description = textOf((*batch)[4]).value_or("");
  std::vector<std::string> classes;
  if (const auto* list = std::get_if<std::vector<std::string>>(&(*batch)[6])) classes = *list;
  const bool hidden = std::any_of(classes.begin(), classes.end(),
                                  [](const std::string& c) { return hiddenClasses().count(c) != 0; });
  // A browser walked from its window (no page showing) passes over its background tabs' pages.
  if (const auto* away = std::get_if<bool>(&(*batch)[7]); role == "AXWebArea" && away != nullptr && *away) {
    return std::nullopt;
  }

  auto leaf = [](Role r, std::string text, bool isHidden) { return ChatNode{r, std::move(text), 0, isHidden, {}}; };
  // The leaf tests come before the container roles and return without visiting children. An input
  // carries no text, so a half-typed message does not enter the transcript.
  if (inputRoles().count(role) != 0) return leaf(Role::input, "", false);
  if (skippedRoles().count(role) != 0) return leaf(Role::button, title.empty() ? description : title, hidden);
  if (role == "AXImage") return leaf(Role::image, "", false);
  if (subrole == "AXApplicationStatus") return leaf(Role::status, "", false);
  if (role == "AXStaticText") return leaf(Role::text, value.empty() ? title : value, hidden);
  if (role == "AXListMarker") return leaf(Role::marker, value.empty() ? title : value, false);

  ChatNode node{containerRole(role, subrole, parentIsList), {}, 0, hidden, {}};
  const bool isHeading = node.role == Role::heading;
  // A hidden heading keeps its own text and level but its children are not walked; other hidden
  // containers are still descended into.
  if (!(isHeading && hidden)) {
    const std::vector<AXElementRef> children = elementsOf((*batch)[5]);
    // Keeps the last children when there are too many: with a limit of 3 and 5 children, from is 2
    // and indexes 4, 3 and 2 are visited. The loop counter stays one above the index, so it cannot
    // wrap below zero.
    const std::size_t from = children.size() > maxChildren ? children.size() - maxChildren : 0;
    for (std::size_t i = children.size(); i > from; --i) {
      if (std::optional<ChatNode> child =
              collect(children[i - 1], node.role == Role::list, deadlineMicros, count, depth + 1)) {
        node.children.push_back(std::move(*child));
      }
    }
    // The children were gathered last to first; this restores reading order.
    std::reverse(node.children.begin(), node.children.end());
  }
  // For a container other than a heading this text survives only if the walk brought back no
  // children. Headings keep both, and fall back on the description when title and value are empty.
  node.text = title.empty() ? value : title;
  if (isHeading) {
    if (node.text.empty()) node.text = description;
    const auto* number = std::get_if<double>(&(*batch)[2]);
    // A heading's value is its level when it is a number: 3.0 gives 3. A missing, non-finite or
    // huge value gives 2, since converting a double outside the range of int is undefined.
    node.level = number != nullptr && std::isfinite(*number) && std::abs(*number) < 1e6 ? static_cast<int>(*number) : 2;
  } else if (!node.children.empty()) {
    node.text.clear();
  }
  return node;
}

// Searches breadth first, starting with the root itself, so the match nearest the root wins. Each
// element asked counts towards the limit, even one that fails to answer; null means none was found
// within it.
AXElementRef AssistantReader::firstElement(const Roles& roles, const AXElementRef& root, int limit) {
  static const std::vector<std::string> names = {std::string(roleAttribute), std::string(childrenAttribute),
                                                 std::string(hiddenAttribute)};
  std::deque<AXElementRef> queue = {root};
  int examined = 0;
  while (!queue.empty() && examined < std::max(limit, 0)) {
    AXElementRef element = std::move(queue.front());
    queue.pop_front();
    const std::optional<std::vector<AXValue>> batch = ax_.attributes(element, names);
    ++examined;
    if (!batch || batch->size() != names.size()) continue;
    // A tab in the background (and all inside it) is not what the window shows.
    if (const auto* hidden = std::get_if<bool>(&(*batch)[2]); hidden != nullptr && *hidden) continue;
    const std::optional<std::string> role = textOf((*batch)[0]);
    if (role && roles.count(*role) != 0) return element;
    const std::vector<AXElementRef> children = elementsOf((*batch)[1]);
    // Unlike collect(), the search takes the first children of each element, not the last.
    const std::size_t take = std::min(children.size(), searchChildren);
    queue.insert(queue.end(), children.begin(), children.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return nullptr;
}

// Counts whole graphemes, not bytes, so no visible character is split: for 10 characters and a
// count of 4, the head is the first 6 and the remaining 4 are returned.
std::string AssistantReader::suffix(std::size_t count, std::string_view text) {
  const std::size_t total = graphemeCount(text);
  if (total <= count) return std::string(text);
  // The last `count` characters: what remains after cutting the first total - count.
  const std::string head = cutToGraphemes(text, total - count);
  // The head's byte length serves as an offset here, so the head must be an exact prefix of the
  // repaired text; cutting the raw text instead could miss the boundary when repair changes its
  // length.
  return toValidUtf8(text).substr(head.size());
}

}  // namespace qs

#pragma once
// An Accessibility backend over a tree the test builds: windows, applications and elements with AX
// roles, attributes, frames and focus. Every batch read can cost virtual time, elements can be made
// unreadable, and what the bridge changes (attributes set, actions, activations) is logged in order.
// Keeps of the AT-SPI backend: reads that cost time and fail element by element, and the changes
// it makes applied in the order they were asked for.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/platform/accessibility.h"
#include "tests/support/virtual_assistant_clock.h"

namespace qs {

class FakeAccessibility : public Accessibility {
 public:
  struct Node : AXElement {
    std::string role;
    std::string subrole;
    AXValue value;
    std::optional<std::string> title;
    std::string description;
    std::vector<std::string> classes;
    std::optional<bool> enabled;
    // "AXHidden": in a tab in the background. As a backend reports it, a test sets it on everything
    // inside such a tab too.
    bool hidden = false;
    std::optional<Rect> frame;
    std::vector<std::shared_ptr<Node>> children;
    std::vector<std::shared_ptr<Node>> windows;  // an application's "AXWindows"
    bool unreadable = false;                     // every read of it fails
    bool takesFocus = true;                      // setting "AXFocused" moves the focus here
    std::int32_t pid = 0;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Frees a chain thousands deep one node at a time: freed by recursion, it overflows the stack of
    // an unoptimized, instrumented build.
    ~Node() override {
      std::vector<std::shared_ptr<Node>> pending = std::move(children);
      pending.insert(pending.end(), windows.begin(), windows.end());
      windows.clear();
      while (!pending.empty()) {
        auto next = std::move(pending.back());
        pending.pop_back();
        if (next && next.use_count() == 1) {
          for (auto* below : {&next->children, &next->windows}) {
            pending.insert(pending.end(), std::make_move_iterator(below->begin()), std::make_move_iterator(below->end()));
            below->clear();
          }
        }
      }
    }
  };
  using NodeRef = std::shared_ptr<Node>;

  static NodeRef node(std::string role, std::vector<NodeRef> children = {}) {
    auto n = std::make_shared<Node>();
    n->role = std::move(role);
    n->children = std::move(children);
    return n;
  }
  static NodeRef text(std::string role, std::string value) {
    auto n = node(std::move(role));
    n->value = std::move(value);
    return n;
  }

  // --- set up by the test ---
  bool trusted = true;
  std::map<std::uint32_t, WindowInfo> windowInfos;
  std::map<std::int32_t, Application> applications;
  std::map<std::int32_t, NodeRef> appElements;
  NodeRef focused;
  VirtualAssistantClock* clock = nullptr;
  std::chrono::microseconds batchReadCost{0};

  // Gives an application its element and windows, and every element below them its pid.
  NodeRef addApplication(std::int32_t pid, Application app, std::vector<NodeRef> windows) {
    auto root = node("AXApplication");
    root->windows = std::move(windows);
    applications[pid] = std::move(app);
    appElements[pid] = root;
    adopt(root, pid);
    return root;
  }
  static void adopt(const NodeRef& n, std::int32_t pid) {
    n->pid = pid;
    for (const NodeRef& c : n->children) adopt(c, pid);
    for (const NodeRef& w : n->windows) adopt(w, pid);
  }

  // --- read by the test ---
  std::vector<std::string> log;
  int batchReads = 0;

  bool isTrusted() override { return trusted; }
  std::optional<WindowInfo> window(std::uint32_t windowNumber) override {
    const auto it = windowInfos.find(windowNumber);
    if (it == windowInfos.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Application> application(std::int32_t pid) override {
    const auto it = applications.find(pid);
    if (it == applications.end()) return std::nullopt;
    return it->second;
  }
  AXElementRef applicationElement(std::int32_t pid) override {
    const auto it = appElements.find(pid);
    return it == appElements.end() ? nullptr : it->second;
  }
  void setMessagingTimeout(const AXElementRef&, double seconds) override {
    log.push_back("timeout " + std::to_string(seconds).substr(0, 3));
  }

  AXValue attribute(const AXElementRef& element, std::string_view name) override {
    const Node* n = get(element);
    if (n == nullptr || n->unreadable) return {};
    if (name == "AXRole") return n->role.empty() ? AXValue{} : AXValue{n->role};
    if (name == "AXSubrole") return n->subrole.empty() ? AXValue{} : AXValue{n->subrole};
    if (name == "AXValue") return n->value;
    if (name == "AXTitle") return n->title ? AXValue{*n->title} : AXValue{};
    if (name == "AXDescription") return n->description.empty() ? AXValue{} : AXValue{n->description};
    if (name == "AXChildren") return refs(n->children);
    if (name == "AXWindows") return refs(n->windows);
    if (name == "AXDOMClassList") return n->classes.empty() ? AXValue{} : AXValue{n->classes};
    if (name == "AXEnabled") return n->enabled ? AXValue{*n->enabled} : AXValue{};
    if (name == "AXHidden") return AXValue{n->hidden};
    return {};
  }
  std::optional<std::vector<AXValue>> attributes(const AXElementRef& element,
                                                 const std::vector<std::string>& names) override {
    ++batchReads;
    if (clock != nullptr) clock->advance(batchReadCost);
    const Node* n = get(element);
    if (n == nullptr || n->unreadable) return std::nullopt;
    std::vector<AXValue> values;
    for (const std::string& name : names) values.push_back(attribute(element, name));
    return values;
  }
  bool setAttribute(const AXElementRef& element, std::string_view name, bool value) override {
    const Node* n = get(element);
    log.push_back("set " + std::string(name) + (value ? " true" : " false") + " on " + (n ? n->role : "?"));
    if (n != nullptr && name == "AXFocused" && value && n->takesFocus) focused = mutableNode(element);
    return n != nullptr;
  }
  bool performAction(const AXElementRef& element, std::string_view action) override {
    const Node* n = get(element);
    log.push_back("action " + std::string(action) + " on " + (n ? n->role : "?"));
    return n != nullptr;
  }
  std::optional<Rect> frame(const AXElementRef& element) override {
    const Node* n = get(element);
    return n == nullptr || n->unreadable ? std::nullopt : n->frame;
  }
  std::optional<std::int32_t> pid(const AXElementRef& element) override {
    const Node* n = get(element);
    if (n == nullptr) return std::nullopt;
    return n->pid;
  }
  AXElementRef focusedElement() override { return focused; }
  std::optional<bool> activate(std::int32_t pid) override {
    log.push_back("activate " + std::to_string(pid));
    if (applications.count(pid) == 0) return std::nullopt;
    return true;
  }

 private:
  static const Node* get(const AXElementRef& element) { return dynamic_cast<const Node*>(element.get()); }
  static NodeRef mutableNode(const AXElementRef& element) {
    return std::const_pointer_cast<Node>(std::dynamic_pointer_cast<const Node>(element));
  }
  static AXValue refs(const std::vector<NodeRef>& nodes) {
    return std::vector<AXElementRef>(nodes.begin(), nodes.end());
  }
};

}  // namespace qs

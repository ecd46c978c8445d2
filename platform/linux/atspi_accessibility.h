#pragma once
// The Accessibility interface over AT-SPI 2 and X11. libatspi is not thread-safe and its calls block
// (up to the messaging time-out), so one object is used from one thread only: the assistant queue's.
// It keeps its own X connection, whose error handler takes the BadWindow of a window that closed.
//
// Trust: the accessibility bus answers and org.a11y.Status.IsEnabled is true. Windows: _NET_WM_PID,
// _NET_WM_NAME (else WM_NAME) and root geometry; the application is the registry child with that pid,
// so a sandboxed program (another pid inside its sandbox) has none. Electron programs, and Chromium
// builds that do not switch page accessibility on by themselves once accessibility is on, expose
// their pages only when started with --force-renderer-accessibility (or ACCESSIBILITY_ENABLED=1).
// Activation and raising are one _NET_ACTIVE_WINDOW request; AT-SPI has no system-wide focus, so the
// focused element is the one holding FOCUSED in the application of the active window (within its
// ACTIVE window, when it marks one).

#include <map>
#include <memory>
#include <string>

#include "host/platform/accessibility.h"
#include "platform/linux/a11y_status_reader.h"

namespace qs {

class XConnection;

class AtspiAccessibility final : public Accessibility {
 public:
  // An empty name means $DISPLAY.
  explicit AtspiAccessibility(std::string displayName = {});
  ~AtspiAccessibility() override;

  bool isTrusted() override;
  std::optional<WindowInfo> window(std::uint32_t windowNumber) override;
  std::optional<Application> application(std::int32_t pid) override;
  AXElementRef applicationElement(std::int32_t pid) override;
  void setMessagingTimeout(const AXElementRef& app, double seconds) override;
  AXValue attribute(const AXElementRef& element, std::string_view name) override;
  std::optional<std::vector<AXValue>> attributes(const AXElementRef& element,
                                                 const std::vector<std::string>& names) override;
  bool setAttribute(const AXElementRef& element, std::string_view name, bool value) override;
  bool performAction(const AXElementRef& element, std::string_view action) override;
  std::optional<Rect> frame(const AXElementRef& element) override;
  std::optional<std::int32_t> pid(const AXElementRef& element) override;
  AXElementRef focusedElement() override;
  std::optional<bool> activate(std::int32_t pid) override;

 private:
  bool ensureAtspi();

  std::shared_ptr<XConnection> x_;
  A11yStatusReader status_;  // one session-bus connection for the text-focus probe's every poll
  bool atspiReady_ = false;
  // The last window resolved per process: what activation raises, and where its application id
  // came from.
  std::map<std::int32_t, std::uint32_t> windowOfPid_;
  std::map<std::int32_t, Application> applicationOfPid_;
};

}  // namespace qs

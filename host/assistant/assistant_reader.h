#pragma once
// Resolves a window number into an accessibility target and reads the conversation it shows as
// transcript text: a terminal's text, a browser's web page, or any other window whole, walked into a
// chat tree within a node limit and a deadline and rendered by ChatRenderer. The walk visits children
// from last to first, so a walk cut short keeps the end of the conversation.
//
// Only assistant windows resolve: windows that AssistantKind classifies as an assistant (of any
// surface) from their application id, application name and title as the window list shows them, so
// the host reads exactly what the device offers to read. Any other window (a browser tab or a
// terminal that names no assistant, a password manager) is treated as gone, whoever asks. The
// accessibility window read is the one the device named, matched by frame and title together, and
// its own title must name an assistant too; a window that matches none, or that several match, is
// gone as well. In a browser or terminal, the page or text area read is the one of the tab that
// shows: elements the backend marks hidden ("AXHidden", a tab in the background) are passed over.
//
// Runs on the assistant queue only (the accessibility backend may require its one thread).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/assistant/assistant_bridge.h"
#include "host/assistant/assistant_clock.h"
#include "host/platform/accessibility.h"
#include "host/platform/window_manager.h"
#include "kit/chat/chat_node.h"

namespace qs {

class AssistantReader {
 public:
  static constexpr int maxNodes = 15000;
  // Deeper elements are left out, so no page can exhaust the queue's stack.
  static constexpr int maxDepth = 256;
  static constexpr std::size_t maxChildren = 600;
  static constexpr int terminalSearchLimit = 400;
  static constexpr int webAreaSearchLimit = 1500;
  static constexpr std::size_t searchChildren = 40;
  static constexpr std::size_t terminalTextCharacters = 20000;
  static constexpr long terminalMaxCharacters = 6000;
  static constexpr double messagingTimeoutSeconds = 1.0;
  // A window-server frame and an accessibility frame closer than this in each measure are one window.
  static constexpr double frameTolerance = 3.0;

  static const std::set<std::string, std::less<>>& inputRoles();
  static const std::set<std::string, std::less<>>& hiddenClasses();
  static const std::set<std::string, std::less<>>& skippedRoles();
  static const std::vector<std::string>& batchAttributes();

  // windows may be null (no cache to consult).
  AssistantReader(Accessibility& accessibility, const WindowManager* windows, AssistantClock& clock);

  std::optional<AssistantBridge::Target> target(std::uint32_t windowNumber);
  std::string read(const AssistantBridge::Target& target, long maxCharacters, double timeoutSeconds);

  // The steps, exposed for their tests.
  std::optional<ChatNode> collect(const AXElementRef& element, bool parentIsList, std::uint64_t deadlineMicros,
                                  int& count, int depth = 0);
  AXElementRef firstElement(const std::set<std::string, std::less<>>& roles, const AXElementRef& root, int limit);
  static std::string suffix(std::size_t count, std::string_view text);
  // Whether the window list would mark this window as an assistant's (names and titles cut as the
  // list cuts them).
  static bool isListedAsAssistant(std::string_view applicationID, std::string_view applicationName,
                                  std::string_view title);

 private:
  Accessibility& ax_;
  const WindowManager* windows_;
  AssistantClock& clock_;
};

// Typed views of attribute values: absent (or empty) when the value has another type.
std::optional<std::string> textOf(const AXValue& value);
std::vector<AXElementRef> elementsOf(const AXValue& value);

}  // namespace qs

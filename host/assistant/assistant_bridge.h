#pragma once
// Reading the conversation shown in an assistant, browser or terminal window, and typing a reply into
// it: what a session asks of the assistant bridge. Every call but queue() runs on the queue it gives,
// one request at a time, and may block it for a second or two.

#include <cstdint>
#include <optional>
#include <string>

#include "host/platform/accessibility.h"
#include "kit/base/executor.h"

namespace qs {

class AssistantBridge {
 public:
  // The session's budget for one read.
  static constexpr long sessionMaxCharacters = 12000;
  static constexpr double sessionTimeoutSeconds = 1.5;

  // A resolved window.
  struct Target {
    std::int32_t pid = 0;
    AXElementRef app;
    AXElementRef window;
    std::string title;
    std::string bundleID;  // the owner's application id, empty when it has none
  };

  virtual ~AssistantBridge() = default;

  // The serial queue "quillspan.assistant": assistant work and the session's text-focus poll run on
  // it, in the order queued. Any thread.
  virtual Executor& queue() = 0;
  // Absent for a window that is gone, that is not an assistant window (as the window list marks
  // them), or without accessibility trust.
  virtual std::optional<Target> target(std::uint32_t windowNumber) = 0;
  // The conversation as transcript text; empty when nothing could be read.
  virtual std::string read(const Target& target, long maxCharacters, double timeoutSeconds) = 0;
  // Types the text into the window's message field and presses Return: absent on success, else the
  // error text for the device.
  virtual std::optional<std::string> send(const std::string& text, std::uint32_t windowNumber) = 0;
};

}  // namespace qs

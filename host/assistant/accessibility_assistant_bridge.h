#pragma once
// The assistant bridge over an accessibility backend: the reader and writer on one serial queue.
// By default the queue is a thread of its own, because accessibility calls block on other programs
// and a backend may need all its calls on one thread; tests give a manual executor and clock.

#include <memory>

#include "host/assistant/assistant_bridge.h"
#include "host/assistant/assistant_clock.h"
#include "host/assistant/assistant_reader.h"
#include "host/assistant/assistant_writer.h"
#include "kit/base/asio_executor.h"

namespace qs {

class AccessibilityAssistantBridge final : public AssistantBridge {
 public:
  // The accessibility backend and the window manager must outlive the bridge; windows may be null.
  AccessibilityAssistantBridge(Accessibility& accessibility, const WindowManager* windows,
                               AssistantWriter::InjectorFactory makeInjector);
  AccessibilityAssistantBridge(Accessibility& accessibility, const WindowManager* windows,
                               AssistantWriter::InjectorFactory makeInjector, Executor& queue, AssistantClock& clock);
  ~AccessibilityAssistantBridge() override;

  Executor& queue() override { return *queue_; }
  std::optional<Target> target(std::uint32_t windowNumber) override { return reader_.target(windowNumber); }
  std::string read(const Target& target, long maxCharacters, double timeoutSeconds) override {
    return reader_.read(target, maxCharacters, timeoutSeconds);
  }
  std::optional<std::string> send(const std::string& text, std::uint32_t windowNumber) override {
    return writer_.send(text, windowNumber);
  }
  // The session's text-focus probe; on the queue.
  bool textFieldFocused() { return writer_.textFieldFocused(); }

 private:
  std::unique_ptr<ExecutorPool> thread_;
  std::shared_ptr<AsioExecutor> ownQueue_;
  Executor* queue_;
  AssistantReader reader_;
  AssistantWriter writer_;
};

}  // namespace qs

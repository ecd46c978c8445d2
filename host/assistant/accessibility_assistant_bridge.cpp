/*
 * Wires one reader and one writer to one serial queue. The members initialise in declaration
 * order, so the thread exists before its executor, and the reader before the writer that is handed
 * it.
 */
#include "host/assistant/accessibility_assistant_bridge.h"

namespace qs {

AccessibilityAssistantBridge::AccessibilityAssistantBridge(Accessibility& accessibility, const WindowManager* windows,
                                                           AssistantWriter::InjectorFactory makeInjector)
    : thread_(std::make_unique<ExecutorPool>(1)),
      ownQueue_(thread_->makeExecutor()),
      queue_(ownQueue_.get()),
      reader_(accessibility, windows, AssistantClock::system()),
      writer_(accessibility, reader_, AssistantClock::system(), std::move(makeInjector)) {}

// ownQueue_ stays null here, so the destructor closes nothing; the caller's executor and clock
// must outlive the bridge and hold no requests for it by then.
AccessibilityAssistantBridge::AccessibilityAssistantBridge(Accessibility& accessibility, const WindowManager* windows,
                                                           AssistantWriter::InjectorFactory makeInjector,
                                                           Executor& queue, AssistantClock& clock)
    : queue_(&queue),
      reader_(accessibility, windows, clock),
      writer_(accessibility, reader_, clock, std::move(makeInjector)) {}

AccessibilityAssistantBridge::~AccessibilityAssistantBridge() {
  // Waits for a request in progress; later ones are dropped.
  if (ownQueue_) ownQueue_->close();
}

}  // namespace qs

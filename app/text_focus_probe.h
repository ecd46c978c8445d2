#pragma once
// The text-focus answer the sessions poll from the main thread, given without waiting: the
// accessibility backend may only be called on the assistant queue, and its calls block on other
// programs (up to the messaging time-out). Each question returns the answer of the last finished
// probe (false before the first) and queues the next probe unless one is still queued or running,
// so a slow program never stalls the main thread and never piles probes up on the queue.
//
// Copies share one state. Any thread.

#include <atomic>
#include <functional>
#include <memory>

#include "kit/base/executor.h"

namespace qs {

class TextFocusProbe {
 public:
  // `probe` runs on `queue` only.
  TextFocusProbe(std::shared_ptr<Executor> queue, std::function<bool()> probe);

  bool operator()() const;

 private:
  struct State {
    std::function<bool()> probe;
    std::atomic<bool> focused{false};
    std::atomic<bool> queued{false};
  };

  std::shared_ptr<Executor> queue_;
  std::shared_ptr<State> state_;
};

}  // namespace qs

/*
 * Serves a cached answer and refreshes it through one queued task at a time.
 */
#include "app/text_focus_probe.h"

#include <utility>

namespace qs {

TextFocusProbe::TextFocusProbe(std::shared_ptr<Executor> queue, std::function<bool()> probe)
    : queue_(std::move(queue)), state_(std::make_shared<State>()) {
  state_->probe = std::move(probe);
}

bool TextFocusProbe::operator()() const {
  if (!state_->queued.exchange(true)) {
    // The task holds the shared state, not `this`, so it may outlive the probe that queued it.
    queue_->post([state = state_] {
      state->focused.store(state->probe && state->probe());
      state->queued.store(false);
    });
  }
  return state_->focused.load();
}

}  // namespace qs

#include "kit/base/executor.h"

namespace qs {

bool TimerHandle::State::cancel() {
  int expected = pendingPhase;
  if (!phase_.compare_exchange_strong(expected, cancelledPhase, std::memory_order_acq_rel)) return false;
  auto onCancel = std::move(onCancel_);
  if (onCancel) onCancel();
  return true;
}

bool TimerHandle::State::tryStart() {
  int expected = pendingPhase;
  if (!phase_.compare_exchange_strong(expected, startedPhase, std::memory_order_acq_rel)) return false;
  // Releases what the cancel hook holds as soon as it can no longer be needed.
  onCancel_ = nullptr;
  return true;
}

}  // namespace qs

#pragma once
// The serial queue that every component with state or timers runs on. Tasks of one executor never
// run at the same time and run in the order they were posted; timers are cancellable and now() is
// the executor's monotonic clock, so a component's timing is tested on a manual executor with virtual
// time exactly as it runs on the real one (AsioExecutor).
//
// post and postAfter may be called from any thread, also from inside a task of the same executor;
// a task never runs inside the call that posts it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qs {

class TimerHandle {
 public:
  // The one thing a handle and its executor share. Executors move it out of pending exactly once:
  // to started when the task is about to run, or to cancelled.
  class State {
   public:
    // onCancel runs once, on the cancelling thread, when a pending timer is cancelled (executors use
    // it to release the timer early).
    explicit State(std::function<void()> onCancel = {}) : onCancel_(std::move(onCancel)) {}
    // False when the timer was no longer pending.
    bool cancel();
    // False when the timer was cancelled first: its task must then not run.
    bool tryStart();
    bool pending() const { return phase_.load(std::memory_order_acquire) == pendingPhase; }

   private:
    static constexpr int pendingPhase = 0;
    static constexpr int startedPhase = 1;
    static constexpr int cancelledPhase = 2;
    std::atomic<int> phase_{pendingPhase};
    std::function<void()> onCancel_;  // touched only by the one caller that leaves pending
  };

  // An empty handle: cancel() does nothing, pending() is false.
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // When the task has not started, it never will, and cancel returns true. When it is running or has
  // run, nothing changes and cancel returns false (it does not wait for a running task). Any thread,
  // any number of times, also after the executor is gone. Dropping a handle does not cancel its timer.
  bool cancel() const { return state_ && state_->cancel(); }
  // True until the task starts or the timer is cancelled (or its executor closes).
  bool pending() const { return state_ && state_->pending(); }

 private:
  std::shared_ptr<State> state_;
};

class Executor {
 public:
  using Task = std::function<void()>;

  virtual ~Executor() = default;

  // Runs the task after every task posted before it.
  virtual void post(Task task) = 0;
  // Runs the task once `delay` has passed on now()'s clock, unless cancelled first; a delay of zero
  // or less is due at once. Tasks due at the same time run in the order they were posted.
  virtual TimerHandle postAfter(std::chrono::microseconds delay, Task task) = 0;
  // Microseconds on the monotonic clock this executor's timers run on.
  virtual std::uint64_t now() const = 0;
  // True on the thread that is running one of this executor's tasks, inside that task.
  virtual bool isCurrent() const = 0;
};

}  // namespace qs

/*
 * Holds tasks in a map sorted by due time and then by a rising sequence number, and moves a
 * virtual clock as it takes them off the front. advanceTo and runAll pass enterRun and then call
 * runDueBy, which repeats runOneDueBy until nothing is due by the limit; the other run functions
 * end in advanceTo. Timer hooks and Asio adapters reach the queue through weak pointers, so they
 * do nothing once it is gone. The mutex is not held while a task runs.
 */
#include "tests/support/manual_executor.h"

#include <gtest/gtest.h>

#include <asio/execution.hpp>

#include <algorithm>
#include <limits>
#include <vector>

namespace qs {

ManualExecutor::ManualExecutor(std::uint64_t startMicros) : queue_(std::make_shared<Queue>()) {
  queue_->now = startMicros;
}

ManualExecutor::~ManualExecutor() {
  std::map<Key, Entry> left;
  {
    std::lock_guard lock(queue_->mutex);
    // With the shared map emptied first, a cancel hook finds no entry for its key and returns, so
    // nothing changes `left` during the loop.
    left.swap(queue_->entries);
  }
  // Outside the lock: a timer's cancel hook and a task's captured objects may call back in.
  for (auto& [key, entry] : left) {
    if (entry.timer) entry.timer->cancel();
  }
}

ManualExecutor::Key ManualExecutor::enqueue(std::uint64_t due, Task task, std::shared_ptr<TimerHandle::State> timer) {
  std::lock_guard lock(queue_->mutex);
  const Key key{due, queue_->nextSequence++};
  queue_->entries.emplace(key, Entry{std::move(task), std::move(timer)});
  return key;
}

void ManualExecutor::post(Task task) { postTo(*queue_, std::move(task)); }

void ManualExecutor::postTo(Queue& queue, Task task) {
  std::lock_guard lock(queue.mutex);
  // Clock and sequence are read under one lock: at clock 100 with sequence 7, the key (100, 7)
  // runs after (100, 3) and before (105, 2).
  const Key key{queue.now, queue.nextSequence++};
  queue.entries.emplace(key, Entry{std::move(task), nullptr});
}

struct ManualExecutor::IoAdapter {
  // Weak, so that an executor copy kept by a socket does not keep the queue alive.
  std::weak_ptr<Queue> queue;
  asio::io_context* reactor = nullptr;

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *reactor; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  IoAdapter require(asio::execution::blocking_t::never_t) const { return *this; }

  template <typename F>
  void execute(F f) const {
    auto target = queue.lock();
    if (!target) return;
    // Asio's function objects move only; a task must be copyable.
    auto shared = std::make_shared<F>(std::move(f));
    ManualExecutor::postTo(*target, [shared] { (*shared)(); });
  }

  friend bool operator==(const IoAdapter& a, const IoAdapter& b) noexcept {
    // Compares ownership, which still tells queues apart after they have expired, when lock()
    // gives null for both.
    return !a.queue.owner_before(b.queue) && !b.queue.owner_before(a.queue) && a.reactor == b.reactor;
  }
  friend bool operator!=(const IoAdapter& a, const IoAdapter& b) noexcept { return !(a == b); }
};

asio::any_io_executor ManualExecutor::ioExecutor(asio::io_context& reactor) {
  return asio::any_io_executor(IoAdapter{queue_, &reactor});
}

bool ManualExecutor::pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds wallLimit) {
  const auto deadline = std::chrono::steady_clock::now() + wallLimit;
  for (;;) {
    runReady();
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TimerHandle ManualExecutor::postAfter(std::chrono::microseconds delay, Task task) {
  std::unique_lock lock(queue_->mutex);
  // Clamped so that a negative delay is due now: -5 at clock 100 gives 100, not 95, and so keeps
  // its place in posting order.
  const std::uint64_t due = queue_->now + static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
  const Key key{due, queue_->nextSequence++};
  // A strong pointer would close a cycle from queue to entry to timer state to hook and back to
  // the queue.
  const std::weak_ptr<Queue> weak = queue_;
  auto state = std::make_shared<TimerHandle::State>([weak, key] {
    auto queue = weak.lock();
    if (!queue) return;
    Entry dropped;
    {
      std::lock_guard innerLock(queue->mutex);
      auto it = queue->entries.find(key);
      // Already taken by runOneDueBy or the destructor.
      if (it == queue->entries.end()) return;
      dropped = std::move(it->second);
      queue->entries.erase(it);
    }
    // `dropped` releases the task here, outside the lock.
  });
  queue_->entries.emplace(key, Entry{std::move(task), state});
  return TimerHandle(state);
}

std::uint64_t ManualExecutor::now() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->now;
}

bool ManualExecutor::isCurrent() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->running && queue_->runner == std::this_thread::get_id();
}

// Only checks; runOneDueBy sets `running` around each task.
bool ManualExecutor::enterRun() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->running) {
    ADD_FAILURE() << "ManualExecutor run function called from inside one of its tasks";
    return false;
  }
  return true;
}

ManualExecutor::Step ManualExecutor::runOneDueBy(std::uint64_t limit) {
  Entry entry;
  {
    std::lock_guard lock(queue_->mutex);
    auto it = queue_->entries.begin();
    if (it == queue_->entries.end() || it->first.first > limit) return Step::none;
    // An entry can be overdue when another thread posts just before advanceTo's last clock update;
    // max keeps time from going back.
    queue_->now = std::max(queue_->now, it->first.first);
    entry = std::move(it->second);
    queue_->entries.erase(it);
  }
  // The entry has left the map, so a cancel can no longer remove it there; tryStart decides
  // whether it still runs.
  if (entry.timer && !entry.timer->tryStart()) return Step::skipped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->running = true;
    queue_->runner = std::this_thread::get_id();
  }
  entry.task();
  {
    std::lock_guard lock(queue_->mutex);
    queue_->running = false;
  }
  return Step::ran;
}

std::size_t ManualExecutor::runDueBy(std::uint64_t limit) {
  std::size_t ran = 0;
  std::size_t steps = 0;
  for (Step step = runOneDueBy(limit); step != Step::none; step = runOneDueBy(limit)) {
    if (step == Step::ran) ++ran;
    // Skipped entries count as steps too, though not in the result.
    if (++steps >= runawayLimit) {
      ADD_FAILURE() << "ManualExecutor: " << runawayLimit << " tasks without the queue running dry";
      break;
    }
  }
  return ran;
}

std::size_t ManualExecutor::runReady() { return advanceTo(now()); }

std::size_t ManualExecutor::advance(std::chrono::microseconds by) {
  return advanceTo(now() + static_cast<std::uint64_t>(std::max<std::int64_t>(by.count(), 0)));
}

std::size_t ManualExecutor::advanceTo(std::uint64_t micros) {
  if (!enterRun()) return 0;
  const std::uint64_t target = std::max(micros, now());
  const std::size_t ran = runDueBy(target);
  std::lock_guard lock(queue_->mutex);
  // Set only after the run, so that tasks due on the way see their own due time rather than the
  // target.
  queue_->now = std::max(queue_->now, target);
  return ran;
}

bool ManualExecutor::runNext() {
  const auto due = nextDue();
  if (!due) return false;
  advanceTo(*due);
  return true;
}

std::size_t ManualExecutor::runAll() {
  if (!enterRun()) return 0;
  // Calls runDueBy directly because advanceTo would leave the clock at the maximum; this way it
  // stops at the last entry's due time.
  return runDueBy(std::numeric_limits<std::uint64_t>::max());
}

std::size_t ManualExecutor::pendingCount() const {
  std::lock_guard lock(queue_->mutex);
  return static_cast<std::size_t>(std::count_if(queue_->entries.begin(), queue_->entries.end(), [](const auto& kv) {
    return !kv.second.timer || kv.second.timer->pending();
  }));
}

std::optional<std::uint64_t> ManualExecutor::nextDue() const {
  std::lock_guard lock(queue_->mutex);
  for (const auto& [key, entry] : queue_->entries) {
    if (!entry.timer || entry.timer->pending()) return key.first;
  }
  return std::nullopt;
}

}  // namespace qs

#pragma once
// An executor with virtual time for tests: nothing runs until the test says so, and then tasks run on
// the test's thread in a fixed order (due time, then posting order), so a 90 s timeout is tested in
// microseconds and the same way every time. The clock starts at a large value, never at 0, so code
// that mistakes 0 for "never" shows up.
//
// post and postAfter may be called from any thread and from inside tasks; the run functions only
// from the test's thread and never from inside a task. Inside a task, now() is that task's due time.
// Destroying the executor destroys pending tasks without running them; handles of its timers stay
// safe to use. A cancelled timer's task is released at once.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "kit/base/executor.h"

namespace qs {

class ManualExecutor final : public Executor {
 public:
  static constexpr std::uint64_t defaultStartMicros = 1'000'000'000'000;  // about 11.6 days of uptime
  // A run function stops after this many tasks and fails the test: something keeps re-posting itself.
  static constexpr std::size_t runawayLimit = 1'000'000;

  explicit ManualExecutor(std::uint64_t startMicros = defaultStartMicros);
  ~ManualExecutor() override;
  ManualExecutor(const ManualExecutor&) = delete;
  ManualExecutor& operator=(const ManualExecutor&) = delete;

  void post(Task task) override;
  TimerHandle postAfter(std::chrono::microseconds delay, Task task) override;
  std::uint64_t now() const override;
  bool isCurrent() const override;

  // Runs every task due now, also those that they post for now. Returns how many ran.
  std::size_t runReady();
  // Moves the clock forward, running each task due on the way at its due time; the clock ends at the
  // target. A target in the past moves nothing but still runs what is due.
  std::size_t advance(std::chrono::microseconds by);
  std::size_t advanceTo(std::uint64_t micros);
  // Jumps to the earliest due task and runs everything due then; false when nothing is pending.
  bool runNext();
  // Runs until nothing is pending, moving the clock as far as needed.
  std::size_t runAll();

  // An Asio executor for sockets, resolvers and TLS streams opened on `reactor` (which a thread of the
  // test runs): their completions, intermediate TLS steps included, are posted here as tasks, so code
  // under test meets real sockets on its own queue and in virtual time. Completions posted after the
  // executor is gone are dropped.
  asio::any_io_executor ioExecutor(asio::io_context& reactor);
  // Runs ready tasks (the clock does not move) until predicate() holds, waiting for real I/O in
  // between; false when wallLimit of real time passes first. The predicate runs on the test's thread.
  bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds wallLimit = std::chrono::seconds(10));

  // Tasks neither run nor cancelled.
  std::size_t pendingCount() const;
  std::optional<std::uint64_t> nextDue() const;

 private:
  struct Entry {
    Task task;
    std::shared_ptr<TimerHandle::State> timer;  // null for post()
  };
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // due time, posting order
  struct Queue {
    mutable std::mutex mutex;
    std::uint64_t now = 0;
    std::uint64_t nextSequence = 0;
    std::map<Key, Entry> entries;
    bool running = false;
    std::thread::id runner;
  };

  struct IoAdapter;
  static void postTo(Queue& queue, Task task);

  Key enqueue(std::uint64_t due, Task task, std::shared_ptr<TimerHandle::State> timer);
  enum class Step { none, skipped, ran };
  // Takes the earliest entry due at or before `limit` and runs it unless it was cancelled.
  Step runOneDueBy(std::uint64_t limit);
  std::size_t runDueBy(std::uint64_t limit);
  bool enterRun();

  std::shared_ptr<Queue> queue_;
};

}  // namespace qs

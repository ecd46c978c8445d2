#pragma once
// The real executors: one asio::io_context run by a small pool of threads (ExecutorPool), and on it
// any number of serial executors (AsioExecutor), each an Asio strand, so the tasks of one executor
// never run at the same time while different executors run in parallel. Timers are steady_timers on
// the strand; now() reads CLOCK_BOOTTIME (BootClock), which counts time asleep, while the timers wait
// on the monotonic clock: a timer is a wake-up, and deadlines are checked against now() when it fires.
//
// Lifetime. Closing an executor (close() or its destructor) drops its pending tasks and cancels its
// timers; when it returns, no task of this executor runs any more and none will, except one that is
// running on the calling thread itself (a task that closes its own executor finishes normally).
// Destroying the pool stops its threads, then closes every executor it made; executors may outlive
// the pool and then drop whatever is posted to them. Socket and timer handlers that other code binds
// to strand() directly are not covered by this: they end when their objects are closed.

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/base/executor.h"

namespace qs {

class AsioExecutor final : public Executor {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;
  struct Core;

  explicit AsioExecutor(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~AsioExecutor() override;
  AsioExecutor(const AsioExecutor&) = delete;
  AsioExecutor& operator=(const AsioExecutor&) = delete;

  void post(Task task) override;
  TimerHandle postAfter(std::chrono::microseconds delay, Task task) override;
  std::uint64_t now() const override;
  bool isCurrent() const override;

  // Drops pending tasks and timers and waits for a task running on another thread; later posts are
  // dropped. Idempotent.
  void close();
  // For sockets and Asio timers whose handlers must run on this executor's queue.
  Strand strand() const;

 private:
  std::shared_ptr<Core> core_;
};

class ExecutorPool {
 public:
  // threads < 1 counts as 1.
  explicit ExecutorPool(int threads = 4);
  ~ExecutorPool();
  ExecutorPool(const ExecutorPool&) = delete;
  ExecutorPool& operator=(const ExecutorPool&) = delete;

  // A new serial executor on this pool's threads. Any thread.
  std::shared_ptr<AsioExecutor> makeExecutor();
  // The shared io_context, for sockets; run by the pool's threads.
  asio::io_context& context() { return *context_; }

 private:
  std::shared_ptr<asio::io_context> context_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<AsioExecutor::Core>> cores_;
};

}  // namespace qs

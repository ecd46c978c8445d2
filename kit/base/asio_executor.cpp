#include "kit/base/asio_executor.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <string>
#include <unordered_map>

#include "kit/base/clock.h"
#include "kit/base/diagnostic_log.h"

namespace qs {

struct AsioExecutor::Core {
  explicit Core(std::shared_ptr<asio::io_context> c) : context(std::move(c)), strand(asio::make_strand(*context)) {}

  // First member, so the io_context outlives the strand and the timers below.
  std::shared_ptr<asio::io_context> context;
  Strand strand;
  std::mutex mutex;
  std::condition_variable idle;
  bool closed = false;
  bool running = false;
  std::thread::id runner;
  // A pending timer's state is held weakly: the timer's own handler may end it on a pool thread
  // while close() works through the list.
  struct PendingTimer {
    std::weak_ptr<TimerHandle::State> state;
    std::shared_ptr<asio::steady_timer> timer;
  };
  std::unordered_map<TimerHandle::State*, PendingTimer> timers;
};

namespace {

using Core = AsioExecutor::Core;

void runTask(Core& core, const Executor::Task& task) {
  {
    std::lock_guard lock(core.mutex);
    if (core.closed) return;
    core.running = true;
    core.runner = std::this_thread::get_id();
  }
  try {
    task();
  } catch (const std::exception& e) {
    diagnosticLog(std::string("executor task threw: ") + e.what());
  } catch (...) {
    diagnosticLog("executor task threw");
  }
  {
    std::lock_guard lock(core.mutex);
    core.running = false;
    core.runner = {};
  }
  core.idle.notify_all();
}

void forgetTimer(Core& core, TimerHandle::State* state) {
  std::lock_guard lock(core.mutex);
  core.timers.erase(state);
}

// Marks the core closed and takes its timers; afterwards nothing new is queued on it.
// The caller holds core.mutex.
std::unordered_map<TimerHandle::State*, Core::PendingTimer> closeCore(Core& core) {
  core.closed = true;
  return std::move(core.timers);
}

}  // namespace

AsioExecutor::~AsioExecutor() { close(); }

void AsioExecutor::post(Task task) {
  std::lock_guard lock(core_->mutex);
  if (core_->closed) return;
  // Under the lock, so that a concurrent close never misses a queued handler.
  asio::post(core_->strand, [core = core_, task = std::move(task)] { runTask(*core, task); });
}

TimerHandle AsioExecutor::postAfter(std::chrono::microseconds delay, Task task) {
  auto timer = std::make_shared<asio::steady_timer>(core_->strand);
  const std::weak_ptr<Core> weakCore = core_;
  const std::weak_ptr<asio::steady_timer> weakTimer = timer;
  auto state = std::make_shared<TimerHandle::State>([weakCore, weakTimer] {
    // Ends the wait early so the task and the timer are released now rather than at the due time.
    auto core = weakCore.lock();
    if (!core) return;
    std::lock_guard lock(core->mutex);
    if (core->closed) return;
    asio::post(core->strand, [weakTimer] {
      if (auto t = weakTimer.lock()) t->cancel();
    });
  });
  std::unique_lock lock(core_->mutex);
  if (core_->closed) {
    lock.unlock();
    state->cancel();  // its hook takes the lock
    return TimerHandle(state);
  }
  core_->timers.emplace(state.get(), Core::PendingTimer{state, timer});
  asio::post(core_->strand, [core = core_, timer, state, delay, task = std::move(task)]() mutable {
    if (!state->pending()) {
      forgetTimer(*core, state.get());
      return;
    }
    timer->expires_after(std::max(delay, std::chrono::microseconds::zero()));
    timer->async_wait(asio::bind_executor(
        core->strand, [core, state, task = std::move(task)](const std::error_code&) {
          forgetTimer(*core, state.get());
          if (!state->tryStart()) return;
          runTask(*core, task);
        }));
  });
  return TimerHandle(state);
}

// Boot time, not CLOCK_MONOTONIC: a limit measured on now() must not outlast a suspend. The
// steady_timer below still waits on the monotonic clock, so a wait is only a wake-up and every
// deadline is checked against now() when it fires.
std::uint64_t AsioExecutor::now() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(BootClock::now().time_since_epoch()).count());
}

bool AsioExecutor::isCurrent() const {
  std::lock_guard lock(core_->mutex);
  return core_->running && core_->runner == std::this_thread::get_id();
}

void AsioExecutor::close() {
  std::unique_lock lock(core_->mutex);
  if (core_->closed) return;
  auto timers = closeCore(*core_);
  const bool onThisThread = core_->running && core_->runner == std::this_thread::get_id();
  if (!onThisThread) core_->idle.wait(lock, [&] { return !core_->running; });
  lock.unlock();
  for (auto& [key, pending] : timers) {
    if (auto state = pending.state.lock()) state->cancel();
    // Timers are only touched on the strand; this ends the wait and releases the task now.
    asio::post(core_->strand, [timer = pending.timer] { timer->cancel(); });
  }
}

AsioExecutor::Strand AsioExecutor::strand() const { return core_->strand; }

ExecutorPool::ExecutorPool(int threads)
    : context_(std::make_shared<asio::io_context>()),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          asio::make_work_guard(*context_))) {
  const int n = threads < 1 ? 1 : threads;
  threads_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([context = context_] {
      // Task exceptions are caught where tasks run; this only guards against the unexpected.
      for (;;) {
        try {
          context->run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

ExecutorPool::~ExecutorPool() {
  work_.reset();
  context_->stop();
  for (auto& t : threads_) t.join();
  std::vector<std::shared_ptr<AsioExecutor::Core>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& weak : cores_) {
      if (auto core = weak.lock()) live.push_back(std::move(core));
    }
  }
  for (auto& core : live) {
    std::unique_lock lock(core->mutex);
    auto timers = closeCore(*core);
    lock.unlock();
    // No thread runs handlers now, so the timers may be touched here directly.
    for (auto& [key, pending] : timers) {
      if (auto state = pending.state.lock()) state->cancel();
      pending.timer->cancel();
    }
  }
  // Every handler still queued belongs to a closed executor and does nothing but let go of what it
  // holds; running them here frees the executors and timers they keep alive.
  context_->restart();
  context_->poll();
}

std::shared_ptr<AsioExecutor> ExecutorPool::makeExecutor() {
  auto core = std::make_shared<AsioExecutor::Core>(context_);
  {
    std::lock_guard lock(mutex_);
    std::erase_if(cores_, [](const std::weak_ptr<AsioExecutor::Core>& w) { return w.expired(); });
    cores_.push_back(core);
  }
  return std::make_shared<AsioExecutor>(std::move(core));
}

}  // namespace qs

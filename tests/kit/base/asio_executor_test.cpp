/*
 * Exercises the executor with real threads and real time: order and exclusion of tasks, timers and
 * their handles, closing, and lifetimes that end in an unusual order. Tasks record what they did
 * in local variables of the test, and the test thread waits through `drain`, a future or
 * `eventually` before it reads them. Plain variables are enough where only tasks of one executor
 * write them and the read comes after such a wait; counters that several threads touch at once are
 * atomic.
 */
#include "kit/base/asio_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/clock.h"
#include "tests/support/recording_diagnostic_sink.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// Waits for a condition that other threads make true; a generous bound only turns a hang into a failure.
template <typename F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The deadline is looked at only between calls, so a condition that blocks is not cut short by
  // it.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs a task on the executor and waits for it, so everything posted before it has run.
void drain(Executor& ex) {
  std::promise<void> done;
  // Must not be called from a task of the same executor, which would block the queue its own task
  // needs, nor after `close`, which drops the task and leaves the wait without an end. Timers that
  // are not yet due are not covered by the wait.
  ex.post([&] { done.set_value(); });
  done.get_future().wait();
}

TEST(AsioExecutor, TasksOfOneExecutorNeverOverlapAndKeepEachPostersOrder) {
  ExecutorPool pool(4);
  auto ex = pool.makeExecutor();
  constexpr int posters = 4;
  constexpr int perPoster = 2000;
  int unguarded = 0;  // touched only by tasks: a data race here would mean two tasks ran at once
  std::vector<std::vector<int>> seen(posters);
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perPoster; ++i) ex->post([&, p, i] {
        ++unguarded;
        seen[static_cast<std::size_t>(p)].push_back(i);
      });
    });
  }
  // All 8000 posts (4 threads of 2000) must be made before `drain` posts its own task, otherwise
  // that task could run ahead of some of them.
  for (auto& t : threads) t.join();
  drain(*ex);
  EXPECT_EQ(unguarded, posters * perPoster);
  // Checks each poster's numbers by themselves; how the four sequences interleave is left open.
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(perPoster));
    for (int i = 0; i < perPoster; ++i) ASSERT_EQ(s[static_cast<std::size_t>(i)], i);
  }
}

TEST(AsioExecutor, WorkPostedFromATaskRunsAfterItNeverInside) {
  ExecutorPool pool(4);
  auto ex = pool.makeExecutor();
  std::vector<std::string> order;
  std::promise<void> done;
  ex->post([&] {
    ex->post([&] { order.push_back("posted"); });
    ex->postAfter(0us, [&] {
      order.push_back("timer");
      done.set_value();
    });
    order.push_back("outer ends");
  });
  done.get_future().wait();
  // The timer task ends the first wait, but the posted one may still be queued at that moment.
  drain(*ex);
  ASSERT_EQ(order.size(), 3u);
  // Only the first place is fixed. The posted task and the timer with no delay may come in either
  // order after it.
  EXPECT_EQ(order[0], "outer ends");
}

TEST(AsioExecutor, DifferentExecutorsRunAtTheSameTime) {
  ExecutorPool pool(2);
  auto a = pool.makeExecutor();
  auto b = pool.makeExecutor();
  std::promise<void> aStarted, bStarted;
  auto aSeen = aStarted.get_future().share();
  auto bSeen = bStarted.get_future().share();
  std::atomic<bool> aMetB{false}, bMetA{false};
  // Each task holds its thread until it sees that the other has started, so both can succeed only
  // if they overlap. On a shared queue, or with a single thread, the first would wait out its 10
  // seconds and leave its flag false.
  a->post([&] {
    aStarted.set_value();
    aMetB = bSeen.wait_for(10s) == std::future_status::ready;
  });
  b->post([&] {
    bStarted.set_value();
    bMetA = aSeen.wait_for(10s) == std::future_status::ready;
  });
  drain(*a);
  drain(*b);
  EXPECT_TRUE(aMetB);
  EXPECT_TRUE(bMetA);
}

TEST(AsioExecutor, ATimerWaitsAtLeastItsDelayOnTheMonotonicClock) {
  ExecutorPool pool(2);
  auto ex = pool.makeExecutor();
  // Taken before the timer is armed, so the measured span covers the whole delay; 20 ms are 20'000
  // of the microseconds `now()` counts in.
  const std::uint64_t before = ex->now();
  std::promise<std::uint64_t> firedAt;
  bool onQueue = false;
  ex->postAfter(20ms, [&] {
    onQueue = ex->isCurrent();
    firedAt.set_value(ex->now());
  });
  const std::uint64_t fired = firedAt.get_future().get();
  EXPECT_GE(fired - before, 20'000u);
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(ex->isCurrent());
  // now() is the boot-time clock, which counts time asleep (deadlines must not outlast a suspend).
  const auto boot = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(BootClock::now().time_since_epoch()).count());
  // Read after `boot`, so it must be equal or slightly larger. The values are unsigned: if it were
  // smaller, the difference would wrap to a huge number and fail the one-second bound as well.
  const std::uint64_t read = ex->now();
  EXPECT_LE(read - boot, 1'000'000u);
  EXPECT_GE(read, boot);
}

TEST(AsioExecutor, TimersDueTogetherRunInPostingOrderAfterEarlierOnes) {
  ExecutorPool pool(4);
  auto ex = pool.makeExecutor();
  std::vector<int> order;
  // Armed from one task, so the three waits start within microseconds of each other and a slow or
  // loaded test thread cannot reorder them; the spacing leaves room for a preempted strand.
  ex->post([&] {
    // Armed in the order 3, 1, 2 so that running them in posting order would give a wrong result.
    ex->postAfter(150ms, [&] { order.push_back(3); });
    ex->postAfter(50ms, [&] { order.push_back(1); });
    ex->postAfter(100ms, [&] { order.push_back(2); });
  });
  ASSERT_TRUE(eventually([&] {
    std::promise<std::size_t> n;
    // The size is read by a task because timers may still be adding to the vector. Once it is 3
    // nothing writes any more, and the test thread can read `order` directly.
    ex->post([&] { n.set_value(order.size()); });
    return n.get_future().get() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(AsioExecutor, CancelledTimerNeverRunsAndIsReleasedEarly) {
  ExecutorPool pool(2);
  auto ex = pool.makeExecutor();
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  std::atomic<bool> ran{false};
  TimerHandle h = ex->postAfter(1h, [&ran, captured] { ran = true; });
  // Leaves the copy inside the timer's task as the only owner, so `watch` expires exactly when
  // that task is destroyed. With a delay of one hour, only the cancel can bring that about during
  // the test.
  captured.reset();
  EXPECT_TRUE(h.pending());
  EXPECT_TRUE(h.cancel());
  EXPECT_FALSE(h.pending());
  EXPECT_FALSE(h.cancel());
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_FALSE(ran);
}

TEST(AsioExecutor, CancelRacingTheTimerEitherStopsItOrReportsItStarted) {
  ExecutorPool pool(4);
  auto ex = pool.makeExecutor();
  constexpr int timers = 2000;
  std::atomic<int> ran{0};
  int stopped = 0;
  std::vector<TimerHandle> handles;
  handles.reserve(timers);
  for (int i = 0; i < timers; ++i) handles.push_back(ex->postAfter(0us, [&] { ++ran; }));
  // A `true` from `cancel` promises that the task will not run, a `false` here that it has started
  // or will count itself. Each timer therefore adds one to exactly one of the two counters.
  for (auto& h : handles) stopped += h.cancel() ? 1 : 0;
  drain(*ex);
  ASSERT_TRUE(eventually([&] { return ran.load() + stopped == timers; }));
  // Gives a timer that was reported as stopped but runs anyway time to show up; it would push the
  // sum above 2000.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran.load() + stopped, timers);
}

TEST(AsioExecutor, CloseDropsPendingWorkAndWaitsForTheRunningTask) {
  ExecutorPool pool(2);
  auto ex = pool.makeExecutor();
  std::promise<void> started;
  std::atomic<bool> finished{false};
  std::atomic<int> laterRuns{0};
  ex->post([&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  ex->post([&] { ++laterRuns; });
  TimerHandle timer = ex->postAfter(1ms, [&] { ++laterRuns; });
  // Makes sure the first task is running when `close` is called. It keeps the queue busy for 50
  // ms, so the second task and the 1 ms timer are still waiting behind it and must be dropped.
  started.get_future().wait();
  ex->close();
  EXPECT_TRUE(finished);  // close returned only after the running task
  EXPECT_FALSE(timer.pending());
  ex->post([&] { ++laterRuns; });
  TimerHandle afterClose = ex->postAfter(0us, [&] { ++laterRuns; });
  EXPECT_FALSE(afterClose.pending());
  // Long enough for a task that was wrongly kept to run and be counted.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(laterRuns.load(), 0);
  // Closing a second time has to be harmless.
  ex->close();
}

// Timers whose handles were dropped end on the pool's threads while another thread closes their
// executor: the close must not touch what a finished timer has already released.
TEST(AsioExecutor, CloseRacingTimersThatEndOnThePool) {
  ExecutorPool pool(4);
  std::atomic<int> ran{0};
  for (int round = 0; round < 300; ++round) {
    auto ex = pool.makeExecutor();
    for (int i = 0; i < 20; ++i) ex->postAfter(0us, [&] { ++ran; });
    // Every other round gives the pool a chance to start on the timers, so that `close` meets them
    // at different stages.
    if (round % 2 == 1) std::this_thread::yield();
    ex->close();
  }
  // How many of the 6000 timers get to run before the close is open, so only the upper limit can
  // be checked.
  EXPECT_LE(ran.load(), 300 * 20);
}

TEST(AsioExecutor, ATaskMayDestroyItsOwnExecutor) {
  ExecutorPool pool(2);
  auto ex = pool.makeExecutor();
  std::promise<void> done;
  std::atomic<int> laterRuns{0};
  ex->postAfter(1h, [&] { ++laterRuns; });
  // Takes the address of the test's own pointer rather than a copy; a copy would be a second
  // owner, and the reset would not destroy the executor. A destructor that waited for the running
  // task would wait for itself here, and `done` would never be set.
  ex->post([&, owner = &ex] {
    owner->reset();  // the last reference: the destructor runs inside this task
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_EQ(ex, nullptr);
  EXPECT_EQ(laterRuns.load(), 0);
}

TEST(AsioExecutor, ExecutorsAndHandlesMayOutliveThePool) {
  std::shared_ptr<AsioExecutor> ex;
  TimerHandle timer;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  {
    ExecutorPool pool(2);
    ex = pool.makeExecutor();
    timer = ex->postAfter(1h, [captured] {});
    // May run or be dropped when the pool ends. Either way its copy of `captured` must be gone
    // afterwards, as must the one in the timer, which is not due for an hour.
    ex->post([captured] {});
    captured.reset();
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(timer.pending());
  EXPECT_FALSE(timer.cancel());
  std::atomic<bool> ran{false};
  // With the pool gone there is no thread left to run this, so the call must return without
  // effect, and `postAfter` must hand back a handle that is not pending.
  ex->post([&] { ran = true; });
  EXPECT_FALSE(ex->postAfter(0us, [&] { ran = true; }).pending());
  ex.reset();
  EXPECT_FALSE(ran);
}

TEST(AsioExecutor, ATaskThatThrowsIsReportedAndTheQueueGoesOn) {
  // Declared before the pool, so it is destroyed after it and stays in place while pool threads
  // can still run tasks.
  ScopedDiagnosticRecorder recorder;
  ExecutorPool pool(2);
  auto ex = pool.makeExecutor();
  ex->post([] { throw std::runtime_error("boom"); });
  bool after = false;
  // Queued behind the throwing task, so it runs only if the exception neither ended the worker nor
  // blocked the queue.
  ex->post([&] { after = true; });
  drain(*ex);
  EXPECT_TRUE(after);
  EXPECT_TRUE(recorder.contains("boom"));
}

TEST(AsioExecutor, StrandIsTheExecutorsQueue) {
  ExecutorPool pool(2);
  auto ex = pool.makeExecutor();
  std::promise<bool> current;
  // Posts through asio directly, past the executor's own `post`, as code that is handed the strand
  // would do.
  asio::post(ex->strand(), [&] { current.set_value(ex->strand().running_in_this_thread()); });
  EXPECT_TRUE(current.get_future().get());
}

}  // namespace
}  // namespace qs

/*
 * Checks the executor from the outside: tasks run only on request, in order of due time and then
 * posting, and read their own due time from the clock. Tests share no state: each builds its own
 * executors, and posted lambdas record into locals that are compared after the run, with clock
 * values given as offsets from `start`. Tasks run on the test's thread, so those locals need no
 * locks, even where other threads post.
 */
#include "tests/support/manual_executor.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

constexpr std::uint64_t start = ManualExecutor::defaultStartMicros;

TEST(ManualExecutor, ClockStartsFarFromZeroAndOnlyMovesWhenTold) {
  ManualExecutor ex;
  EXPECT_GT(ex.now(), 1'000'000'000u);
  EXPECT_EQ(ex.now(), start);
  EXPECT_EQ(ManualExecutor(42).now(), 42u);
  ex.advance(seconds(90));
  EXPECT_EQ(ex.now(), start + 90'000'000);
  ex.advanceTo(start);  // never backwards
  EXPECT_EQ(ex.now(), start + 90'000'000);
}

TEST(ManualExecutor, NothingRunsUntilTheTestRunsIt) {
  ManualExecutor ex;
  int runs = 0;
  ex.post([&] { ++runs; });
  ex.postAfter(microseconds(0), [&] { ++runs; });
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(ex.pendingCount(), 2u);
  EXPECT_EQ(ex.runReady(), 2u);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(ex.pendingCount(), 0u);
}

TEST(ManualExecutor, RunsByDueTimeThenPostingOrderAndShowsEachTaskItsDueTime) {
  ManualExecutor ex;
  std::vector<std::pair<std::string, std::uint64_t>> log;
  const auto note = [&](std::string name) { return [&ex, &log, name] { log.emplace_back(name, ex.now()); }; };
  ex.postAfter(microseconds(20), note("late"));
  ex.postAfter(microseconds(10), note("first at 10"));
  // Counts as a delay of 0, so it ties with the later post() at `start` and runs first by posting
  // order.
  ex.postAfter(microseconds(-5), note("negative delay"));
  ex.postAfter(microseconds(10), note("second at 10"));
  ex.post(note("posted"));
  ex.postAfter(microseconds(30), note("beyond"));
  // Five of the six are due by `start` + 25; the one at 30 stays queued.
  EXPECT_EQ(ex.advance(microseconds(25)), 5u);
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"negative delay", start}, {"posted", start}, {"first at 10", start + 10}, {"second at 10", start + 10},
      {"late", start + 20}};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(ex.now(), start + 25);
  EXPECT_EQ(ex.nextDue(), start + 30);
}

TEST(ManualExecutor, TasksPostedFromTasksRunInTheSameAdvanceWhenDue) {
  ManualExecutor ex;
  std::vector<std::uint64_t> times;
  ex.postAfter(microseconds(10), [&] {
    times.push_back(ex.now());
    ex.post([&] { times.push_back(ex.now()); });
    ex.postAfter(microseconds(5), [&] { times.push_back(ex.now()); });
    // Due at `start` + 510, beyond the advance to `start` + 100, so three tasks run and one stays.
    ex.postAfter(microseconds(500), [&] { times.push_back(ex.now()); });
  });
  EXPECT_EQ(ex.advance(microseconds(100)), 3u);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{start + 10, start + 10, start + 15}));
  EXPECT_EQ(ex.pendingCount(), 1u);
  EXPECT_TRUE(ex.runNext());
  EXPECT_EQ(times.back(), start + 510);
  EXPECT_FALSE(ex.runNext());
}

TEST(ManualExecutor, CancelStopsAPendingTimerAndReleasesItsTaskAtOnce) {
  ManualExecutor ex;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  bool ran = false;
  TimerHandle h = ex.postAfter(seconds(90), [&ran, captured] { ran = true; });
  // Leaves the queued task as the only owner, so `watch` expires exactly when that task is
  // destroyed.
  captured.reset();
  EXPECT_TRUE(h.pending());
  EXPECT_TRUE(h.cancel());
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(h.pending());
  EXPECT_FALSE(h.cancel());
  EXPECT_EQ(ex.pendingCount(), 0u);
  EXPECT_EQ(ex.nextDue(), std::nullopt);
  ex.advance(seconds(100));
  EXPECT_FALSE(ran);
}

TEST(ManualExecutor, CancelAfterTheTaskRanChangesNothing) {
  ManualExecutor ex;
  int runs = 0;
  TimerHandle h = ex.postAfter(seconds(1), [&] { ++runs; });
  ex.advance(seconds(1));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(h.pending());
  EXPECT_FALSE(h.cancel());
  TimerHandle empty;
  EXPECT_FALSE(empty.cancel());
  EXPECT_FALSE(empty.pending());
}

TEST(ManualExecutor, ATaskCanCancelATimerDueAtTheSameInstant) {
  ManualExecutor ex;
  bool secondRan = false;
  TimerHandle second;
  // Takes `second` by reference because it is assigned only afterwards; with equal due times the
  // lower sequence runs first, so the cancel comes in time and one task runs.
  ex.postAfter(seconds(1), [&] { EXPECT_TRUE(second.cancel()); });
  second = ex.postAfter(seconds(1), [&] { secondRan = true; });
  EXPECT_EQ(ex.advance(seconds(2)), 1u);
  EXPECT_FALSE(secondRan);
}

TEST(ManualExecutor, DestroyingItDropsPendingTasksAndLeavesHandlesSafe) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  bool ran = false;
  TimerHandle h;
  {
    ManualExecutor ex;
    h = ex.postAfter(seconds(5), [&ran, captured] { ran = true; });
    ex.post([&ran, captured] { ran = true; });
    // From here only the two queued tasks own the value, so an expired `watch` shows that both
    // were destroyed.
    captured.reset();
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(h.pending());
  EXPECT_FALSE(h.cancel());
}

TEST(ManualExecutor, IsCurrentOnlyInsideItsOwnTasks) {
  ManualExecutor ex;
  ManualExecutor other;
  EXPECT_FALSE(ex.isCurrent());
  bool inside = false;
  // Starts true so that the check below fails unless the task really wrote false.
  bool otherInside = true;
  ex.post([&] {
    inside = ex.isCurrent();
    otherInside = other.isCurrent();
  });
  ex.runReady();
  EXPECT_TRUE(inside);
  EXPECT_FALSE(otherInside);
}

TEST(ManualExecutor, RunAllMovesTheClockToTheLastTask) {
  ManualExecutor ex;
  int runs = 0;
  ex.postAfter(seconds(90), [&] { ++runs; });
  // Runs at 3 s and posts for 3 + 600 = 603 s, so three tasks run, two of them add to `runs`, and
  // the clock ends 603 s past `start`.
  ex.postAfter(seconds(3), [&] { ex.postAfter(seconds(600), [&] { ++runs; }); });
  EXPECT_EQ(ex.runAll(), 3u);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(ex.now(), start + 603'000'000);
}

TEST(ManualExecutor, ReportsMisuseInsteadOfHanging) {
  ManualExecutor ex;
  // Captured by reference so the function can post itself; each run adds another task for the same
  // instant, so only runawayLimit ends runReady.
  std::function<void()> again = [&] { ex.post(again); };
  ex.post(again);
  EXPECT_NONFATAL_FAILURE(ex.runReady(), "without the queue running dry");

  ManualExecutor nested;
  nested.post([&] { nested.runReady(); });
  EXPECT_NONFATAL_FAILURE(nested.runReady(), "inside one of its tasks");
}

TEST(ManualExecutor, AcceptsPostsFromOtherThreads) {
  ManualExecutor ex;
  std::vector<std::thread> threads;
  int runs = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // These threads only post; the 4 * 250 increments run on the test's thread after the joins,
      // so `runs` can be a plain int.
      for (int i = 0; i < 250; ++i) ex.post([&] { ++runs; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ex.runReady(), 1000u);
  EXPECT_EQ(runs, 1000);
}

}  // namespace
}  // namespace qs

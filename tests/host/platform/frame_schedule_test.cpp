/*
 * Checks FrameSchedule, which decides when the next frame is grabbed and how many due times were
 * lost, by simulating a capture thread on virtual time and comparing exact start times.
 */
#include "host/platform/frame_schedule.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/manual_executor.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

struct Grabs {
  std::vector<std::uint64_t> starts;  // microseconds after the first grab
  std::uint64_t missed = 0;
};

// A capture thread on virtual time: grab i keeps the thread busy for busy[i] microseconds (grab and
// encode), then the thread sleeps until the schedule's next due time.
Grabs capture(int frameRate, const std::vector<std::uint64_t>& busy) {
  ManualExecutor clock;
  FrameSchedule schedule(frameRate);
  Grabs run;
  const std::uint64_t origin = clock.now();
  std::size_t i = 0;
  // The lambdas hold the locals by reference, so runAll has to empty the queue before capture
  // returns.
  std::function<void()> grab = [&] {
    EXPECT_TRUE(schedule.due(clock.now()));
    schedule.take(clock.now());
    run.starts.push_back(clock.now() - origin);
    const std::uint64_t cost = busy[i++];
    clock.postAfter(std::chrono::microseconds(cost), [&] {
      // Lost due times are counted when a grab ends, before the next take moves the schedule on.
      // The last grab posts no successor, which lets runAll finish.
      run.missed += schedule.missed(clock.now());
      if (i < busy.size()) clock.postAfter(std::chrono::microseconds(schedule.wait(clock.now())), grab);
    });
  };
  clock.post(grab);
  clock.runAll();
  return run;
}

TEST(FrameSchedule, GrabsStayOnTheGridTheFirstSetsCatchingUpLateOnesAndSkippingVeryLateOnes) {
  // Traced: a 14 ms grab from 10000 ends at 24000, 4 ms after its due time, so the next starts at
  // once and 30000 stays due. A 25 ms grab ends at 35000, 15 ms late, so the grid restarts there.
  // A 57 ms grab ends at 67000, past 20000 to 60000; one grab serves the last, so four are lost.
  struct Case {
    const char* name;
    std::vector<std::uint64_t> busy;
    std::vector<std::uint64_t> starts;
    std::uint64_t missed;
  };
  // 100 frames/s: due every 10 ms.
  const Case cases[] = {
      {"quick grabs wait for their due time", {3000, 3000, 3000, 3000}, {0, 10000, 20000, 30000}, 0},
      {"a grab exactly one interval long leaves no gap", {10000, 10000, 10000}, {0, 10000, 20000}, 0},
      {"a slow grab delays the next but not the grid", {3000, 14000, 3000, 3000}, {0, 10000, 24000, 30000}, 0},
      {"grabs a little slower than the interval all start at once", {12000, 12000, 3000, 3000},
       {0, 12000, 24000, 30000}, 0},
      {"a grab late by an interval or more starts a new grid", {3000, 25000, 3000, 3000},
       {0, 10000, 35000, 45000}, 1},
      {"a long overrun loses every due time but the last", {3000, 57000, 3000, 3000},
       {0, 10000, 67000, 77000}, 4},
  };
  for (const Case& c : cases) {
    const Grabs run = capture(100, c.busy);
    EXPECT_EQ(run.starts, c.starts) << c.name;
    EXPECT_EQ(run.missed, c.missed) << c.name;
  }
}

TEST(FrameSchedule, CatchingUpKeepsTheFrameRateWhereRestartingFromEachGrabLosesFrames) {
  // 120 frames/s with grabs that run a little late each time: one second of them.
  std::vector<std::uint64_t> busy;
  for (int i = 0; i < 120; ++i) busy.push_back(i % 2 == 0 ? 2000 : 9000);
  const Grabs run = capture(120, busy);
  ASSERT_EQ(run.starts.size(), 120u);
  // The interval is about 8.33 ms, so the grid puts the last start near 992 ms. Counting from each
  // grab would stretch every pair to about 17.33 ms and end near 1,031 ms.
  EXPECT_LT(run.starts.back(), 1'000'000u);
  EXPECT_EQ(run.missed, 0u);
}

TEST(FrameSchedule, FrameRateBelowOneCountsAsOneAndTheFirstGrabIsDueAtOnce) {
  const FrameSchedule schedule(0);
  EXPECT_EQ(schedule.intervalMicros(), 1'000'000u);
  EXPECT_TRUE(schedule.due(0));
  EXPECT_EQ(schedule.nextDue(), std::nullopt);
  // Before the first take there is no grid, so no due time can be lost.
  EXPECT_EQ(schedule.missed(5'000'000), 0u);
}

}  // namespace
}  // namespace qs

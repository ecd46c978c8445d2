/*
 * Exercises the idle inhibitor over test D-Bus buses, with a fake logind on the system bus and, in
 * one test, a fake screen saver on the session bus. Requests are answered asynchronously, so a
 * test waits for answered() to reach the number of inhibit() calls made so far before it trusts
 * what logind recorded. Releasing a hold turns its record's open flag false while the record stays
 * in the list, which is why the tests can go on indexing it.
 */
#include "platform/linux/logind_idle_inhibitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/dbus_buses.h"
#include "tests/support/logind_standin/logind_standin.h"
#include "tests/support/logind_standin/screen_saver_standin.h"
#include "tests/support/scoped_environment.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms. The condition is tested before the clock, so it runs at least once and a
// success during the last sleep still counts.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class LogindIdleInhibitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(buses_.running()) << buses_.error();
    ASSERT_EQ(logind_.error(), "");
  }

  // Order matters: the scope and logind_ need the running buses, and inhibitor_, declared last, is
  // destroyed first, while the buses and logind are still there.
  DbusBuses buses_;
  DbusBuses::Scope scope_ = buses_.use();
  LogindStandin logind_{buses_.systemAddress()};
  LogindIdleInhibitor inhibitor_;
};

TEST_F(LogindIdleInhibitorTest, HoldKeepsLogindsDescriptorOpenForExactlyItsLife) {
  std::unique_ptr<DisplaySleepInhibitor::Hold> hold = inhibitor_.inhibit("streaming");
  ASSERT_NE(hold, nullptr);
  ASSERT_TRUE(eventually([&] { return inhibitor_.answered() == 1; }));
  std::vector<LogindStandin::Inhibitor> taken = logind_.inhibitors();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].what, "idle");
  EXPECT_EQ(taken[0].who, "Quillspan Host");
  EXPECT_EQ(taken[0].why, "streaming");
  EXPECT_EQ(taken[0].mode, "block");
  // Still open once every transient copy (the reply's) is gone.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(logind_.inhibitors().size(), 1u);
  EXPECT_TRUE(logind_.inhibitors()[0].open);

  hold.reset();
  EXPECT_TRUE(eventually([&] { return !logind_.inhibitors()[0].open; }));
}

TEST_F(LogindIdleInhibitorTest, HoldsAreIndependent) {
  auto first = inhibitor_.inhibit("streaming");
  auto second = inhibitor_.inhibit("streaming");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(eventually([&] { return inhibitor_.answered() == 2; }));
  ASSERT_EQ(logind_.inhibitors().size(), 2u);
  first.reset();
  EXPECT_TRUE(eventually([&] { return !logind_.inhibitors()[0].open; }));
  EXPECT_TRUE(logind_.inhibitors()[1].open);
}

TEST_F(LogindIdleInhibitorTest, ARefusalHoldsNothing) {
  logind_.setInhibitRefused(true);
  auto hold = inhibitor_.inhibit("streaming");
  ASSERT_TRUE(eventually([&] { return inhibitor_.answered() == 1; }));
  // The request count tells a refusal from a request that was never sent.
  EXPECT_EQ(logind_.inhibitRequests(), 1);
  EXPECT_TRUE(logind_.inhibitors().empty());
  hold.reset();  // releasing a hold that holds nothing is harmless
}

// logind answering slowly: inhibit() returns before the answer, later calls wait behind it on the
// inhibitor's own thread, and the descriptor an answer brings is held by a hold still alive, or let
// go at once for one released meanwhile.
TEST_F(LogindIdleInhibitorTest, ASlowAnswerKeepsNoCallerWaiting) {
  logind_.setInhibitHeld(true);
  auto kept = inhibitor_.inhibit("streaming");
  ASSERT_NE(kept, nullptr);
  // The first request must have reached logind before the second is made, so that the second
  // queues behind a call in progress.
  ASSERT_TRUE(eventually([&] { return logind_.inhibitRequests() == 1; }));
  auto dropped = inhibitor_.inhibit("streaming");
  ASSERT_NE(dropped, nullptr);
  inhibitor_.declareActivity();
  EXPECT_EQ(inhibitor_.answered(), 0u) << "every call returned with logind's answer still held";
  dropped.reset();
  // Holding ends before the held answer goes out. The second request reaches logind only after
  // that answer, and would otherwise be held as well and leave answered() at 1.
  logind_.setInhibitHeld(false);
  logind_.answerHeldInhibits();
  ASSERT_TRUE(eventually([&] { return inhibitor_.answered() == 2; }));
  ASSERT_EQ(logind_.inhibitors().size(), 2u);
  EXPECT_TRUE(eventually([&] { return !logind_.inhibitors()[1].open; })) << "the released hold lets go on arrival";
  EXPECT_TRUE(logind_.inhibitors()[0].open);
  kept.reset();
  EXPECT_TRUE(eventually([&] { return !logind_.inhibitors()[0].open; }));
}

TEST(LogindIdleInhibitorNoServiceTest, NoLogindOrNoBusHoldsNothing) {
  DbusBuses buses;
  ASSERT_TRUE(buses.running()) << buses.error();
  LogindIdleInhibitor inhibitor;
  {
    DbusBuses::Scope scope = buses.use();
    auto hold = inhibitor.inhibit("streaming");
    // Waited for inside the scope, so the first request is settled while the test buses are still
    // in use. Failures count as answers too: 1 here, 2 after the unreachable address below.
    EXPECT_TRUE(eventually([&] { return inhibitor.answered() == 1; }));
  }
  ScopedEnvironment nowhere;
  nowhere.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qs-system-bus");
  auto hold = inhibitor.inhibit("streaming");
  EXPECT_TRUE(eventually([&] { return inhibitor.answered() == 2; }));
}

TEST_F(LogindIdleInhibitorTest, ActivityReachesTheScreenSaverAndIsHarmlessWithoutOne) {
  inhibitor_.declareActivity();  // nobody owns the name yet
  // The calls run in order: once this one is answered, the declaration before it has gone out.
  auto hold = inhibitor_.inhibit("streaming");
  ASSERT_TRUE(eventually([&] { return inhibitor_.answered() == 1; }));
  ScreenSaverStandin saver(buses_.sessionAddress());
  ASSERT_EQ(saver.error(), "");
  inhibitor_.declareActivity();
  inhibitor_.declareActivity();
  EXPECT_TRUE(eventually([&] { return saver.activityDeclarations() == 2; }));
  // Leaves time for a surplus call to show up, such as the early declaration arriving late and
  // making 3.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(saver.activityDeclarations(), 2);
}

}  // namespace
}  // namespace qs

/*
 * Checks how DesktopTakeover remembers window positions, hands the desktop back and restores the
 * layout, with a fake window manager and a manual executor whose time moves when a test advances
 * it. takeOver names an owner and saves the frames; handBack by that owner destroys the virtual
 * display and, if asked to restore, gives up ownership and schedules two attempts to move the
 * windows back.
 */
#include "host/desktop_takeover.h"

#include <gtest/gtest.h>

#include "tests/support/fake_window_manager.h"
#include "tests/support/manual_executor.h"
#include "tests/support/recording_diagnostic_sink.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// No display is ever created here; the tests need only the number of destroy calls.
class CountingVirtualDisplay : public VirtualDisplay {
 public:
  bool create(std::uint32_t, std::uint32_t, int, int, bool, bool, double) override { return false; }
  void destroy() override { ++destroys; }
  std::uint32_t displayID() const override { return 0; }
  int destroys = 0;
};

class DesktopTakeoverTest : public ::testing::Test {
 protected:
  DesktopTakeoverTest() {
    windows->layout = {{1, {0, 0, 800, 600}}, {2, {100, 100, 400, 300}}};
    // Member initialisers run before this body, so `log` already exists although it is declared
    // after `takeover`. The replaced sink is kept because the destructor has to put it back for
    // later tests.
    previousSink = installDiagnosticSink(log);
  }
  ~DesktopTakeoverTest() override { installDiagnosticSink(previousSink); }

  // The windows move while the desktop is taken over (a display switch moves them).
  void scatter() {
    windows->layout[1] = {500, 500, 800, 600};
    windows->layout[2] = {900, 0, 400, 300};
  }

  std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
  std::shared_ptr<FakeWindowManager> windows = std::make_shared<FakeWindowManager>();
  std::shared_ptr<CountingVirtualDisplay> display = std::make_shared<CountingVirtualDisplay>();
  std::shared_ptr<DesktopTakeover> takeover = DesktopTakeover::create(main, windows, display);
  std::shared_ptr<RecordingDiagnosticSink> log = std::make_shared<RecordingDiagnosticSink>();
  std::shared_ptr<DiagnosticSink> previousSink;
};

TEST_F(DesktopTakeoverTest, HandBackWithRestorePutsTheLayoutBackInTwoAttempts) {
  takeover->takeOver("A");
  EXPECT_TRUE(log->contains("remembered 2 window positions"));
  scatter();
  takeover->handBack("A", true);
  EXPECT_FALSE(takeover->owner());
  EXPECT_EQ(display->destroys, 1);

  // The first attempt is due 900 ms after the hand-back and the second 1,300 ms after the first,
  // so 2,200 ms in all.
  main->advance(899ms);
  EXPECT_TRUE(windows->restoreCalls.empty());
  main->advance(1ms);
  ASSERT_EQ(windows->restoreCalls.size(), 1u);
  EXPECT_TRUE(log->contains("restored window layout: 2 of 2 windows moved back"));
  EXPECT_EQ(windows->layout[1], (WindowManager::Rect{0, 0, 800, 600}));

  main->advance(1300ms);
  ASSERT_EQ(windows->restoreCalls.size(), 2u);
  // The first attempt already put both windows in place, so the second moves none; after it the
  // layout is forgotten.
  EXPECT_TRUE(log->contains("restored window layout: 0 of 2 windows moved back"));
  EXPECT_FALSE(takeover->remembersLayout());

  // The next takeover remembers the layout afresh.
  takeover->takeOver("B");
  EXPECT_EQ(windows->savedFramesCalls, 2);
}

TEST_F(DesktopTakeoverTest, OnlyTheOwnerHandsBack) {
  takeover->takeOver("A");
  takeover->handBack("B", true);
  EXPECT_EQ(takeover->owner(), "A");
  EXPECT_EQ(display->destroys, 0);
  main->advance(5s);
  EXPECT_TRUE(windows->restoreCalls.empty());

  // An instance that was never taken over has no owner, so even a matching name does nothing.
  DesktopTakeover::create(main, windows, display)->handBack("A", true);
  EXPECT_EQ(display->destroys, 0);
}

TEST_F(DesktopTakeoverTest, HandBackWithoutRestoreKeepsOwnerAndTheFirstLayout) {
  takeover->takeOver("A");
  scatter();
  takeover->handBack("A", false);
  EXPECT_EQ(display->destroys, 1);
  EXPECT_EQ(takeover->owner(), "A");
  takeover->takeOver("A");  // a new stream of the same session
  // Saving again would store the scattered frames, and the restore below would put window 1 at
  // 500,500 instead of 0,0.
  EXPECT_EQ(windows->savedFramesCalls, 1);
  takeover->handBack("A", true);
  main->advance(1s);
  ASSERT_EQ(windows->restoreCalls.size(), 1u);
  EXPECT_EQ(windows->restoreCalls[0][0].frame, (WindowManager::Rect{0, 0, 800, 600}));
}

TEST_F(DesktopTakeoverTest, TakeoverDuringPendingRestoresCancelsTheRestAndKeepsTheLayout) {
  takeover->takeOver("A");
  takeover->handBack("A", true);
  // After 1 s the attempt at 900 ms has run and the one at 2,200 ms is still pending.
  main->advance(1s);
  EXPECT_EQ(windows->restoreCalls.size(), 1u);
  takeover->takeOver("B");
  main->advance(5s);
  EXPECT_EQ(windows->restoreCalls.size(), 1u);
  EXPECT_TRUE(takeover->remembersLayout());
  // The frames saved for "A" stay in use, so "B" does not save again.
  EXPECT_EQ(windows->savedFramesCalls, 1);
  EXPECT_EQ(takeover->owner(), "B");
}

}  // namespace
}  // namespace qs

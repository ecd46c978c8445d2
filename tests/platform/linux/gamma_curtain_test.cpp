// GoogleTest first: Xlib defines macros (None, Bool…) that its templates would otherwise meet.
#include <gtest/gtest.h>

#include "platform/linux/gamma_curtain.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/platform/linux/x11_test_screen.h"
#include "tests/support/manual_executor.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

std::vector<SavedRamp> ramps(Display* d) {
  std::vector<SavedRamp> out;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  for (int i = 0; i < res->ncrtc; ++i) {
    XRRCrtcGamma* g = XRRGetCrtcGamma(d, res->crtcs[i]);
    SavedRamp r;
    r.crtc = static_cast<std::uint32_t>(res->crtcs[i]);
    r.red.assign(g->red, g->red + g->size);
    r.green.assign(g->green, g->green + g->size);
    r.blue.assign(g->blue, g->blue + g->size);
    XRRFreeGamma(g);
    out.push_back(r);
  }
  XRRFreeScreenResources(res);
  return out;
}

bool allZero(const std::vector<SavedRamp>& rs) {
  for (const auto& r : rs)
    for (auto v : r.red)
      if (v != 0) return false;
  return !rs.empty();
}

// A recognisable curve, so a restore of the wrong ramps shows.
void setCurve(Display* d) {
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  for (int i = 0; i < res->ncrtc; ++i) {
    const int size = XRRGetCrtcGammaSize(d, res->crtcs[i]);
    XRRCrtcGamma* g = XRRAllocGamma(size);
    for (int k = 0; k < size; ++k) {
      g->red[k] = static_cast<unsigned short>(k * 200);
      g->green[k] = static_cast<unsigned short>(k * 150);
      g->blue[k] = static_cast<unsigned short>(k * 100);
    }
    XRRSetCrtcGamma(d, res->crtcs[i], g);
    XRRFreeGamma(g);
  }
  XRRFreeScreenResources(res);
  XSync(d, False);
}

class GammaCurtainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(screen.problem(), "");
    setCurve(screen.client());
    before = ramps(screen.client());
    previous = installDiagnosticSink(log);
  }
  void TearDown() override { installDiagnosticSink(previous); }

  std::shared_ptr<GammaCurtain> makeCurtain() {
    return GammaCurtain::create(XConnection::create(screen.name()), main, pool.makeExecutor()->strand(), stateFile);
  }
  // Xvfb's CRTC always has a ramp: while `rampless` is set, the curtain also finds a second screen
  // whose driver has none; while `misreported` is set, it is told a ramp size the server refuses, so
  // its darkening fails as a driver's would.
  std::shared_ptr<GammaCurtain> makeCurtainBesideRamplessScreen() {
    GammaCurtain::Options options;
    options.crtcs = [flag = rampless, wrong = misreported](Display* d) {
      auto all = serverCrtcGammas(d);
      if (*wrong) {
        for (auto& c : all) c.gammaSize /= 2;
      }
      if (*flag) all.push_back(CrtcGamma{0x7ff0, true, 0});
      return all;
    };
    return GammaCurtain::create(XConnection::create(screen.name()), main, pool.makeExecutor()->strand(), stateFile,
                                std::move(options));
  }
  // Runs main-executor work that X events post, until the condition holds or 3 s pass.
  template <typename F>
  bool pumpUntil(F condition) {
    for (int i = 0; i < 300; ++i) {
      main->runReady();
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void pressCombination(Display* d, bool numLock) {
    auto key = [&](KeySym s, bool down) {
      XTestFakeKeyEvent(d, XKeysymToKeycode(d, s), down, CurrentTime);
    };
    if (numLock) {
      key(XK_Num_Lock, true);
      key(XK_Num_Lock, false);
    }
    for (KeySym s : {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_Escape}) key(s, true);
    for (KeySym s : {XK_Escape, XK_Shift_L, XK_Alt_L, XK_Control_L}) key(s, false);
    if (numLock) {
      key(XK_Num_Lock, true);
      key(XK_Num_Lock, false);
    }
    XSync(d, False);
  }

  X11TestScreen screen;
  TempFolder folder;
  std::string stateFile = folder.path() + "/gamma-ramps";
  std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
  ExecutorPool pool{2};
  std::shared_ptr<RecordingDiagnosticSink> log = std::make_shared<RecordingDiagnosticSink>();
  std::shared_ptr<DiagnosticSink> previous;
  std::vector<SavedRamp> before;
  std::shared_ptr<bool> rampless = std::make_shared<bool>(false);
  std::shared_ptr<bool> misreported = std::make_shared<bool>(false);
};

TEST_F(GammaCurtainTest, RaiseDarkensEveryCrtcKeepsTheCaptureAndHideRestores) {
  auto curtain = makeCurtain();
  EXPECT_TRUE(curtain->canCover());
  screen.fill(10, 10, 20, 20, 0xABCDEF);
  XImage* pixelBefore = XGetImage(screen.client(), DefaultRootWindow(screen.client()), 15, 15, 1, 1, AllPlanes, ZPixmap);
  ASSERT_TRUE(curtain->show("A", [] {}, [] {}, nullptr));
  EXPECT_EQ(ramps(screen.client()), before) << "show alone changes nothing";
  curtain->raise("B");
  EXPECT_EQ(ramps(screen.client()), before) << "a non-owner raised";
  curtain->raise("A");
  EXPECT_TRUE(allZero(ramps(screen.client())));
  struct stat st{};
  ASSERT_EQ(::stat(stateFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  XImage* pixelAfter = XGetImage(screen.client(), DefaultRootWindow(screen.client()), 15, 15, 1, 1, AllPlanes, ZPixmap);
  EXPECT_EQ(XGetPixel(pixelAfter, 0, 0), XGetPixel(pixelBefore, 0, 0));
  XDestroyImage(pixelBefore);
  XDestroyImage(pixelAfter);

  curtain->hide("B");
  EXPECT_TRUE(allZero(ramps(screen.client())));
  curtain->hide("A");
  EXPECT_EQ(ramps(screen.client()), before);
  EXPECT_NE(::access(stateFile.c_str(), F_OK), 0);
  EXPECT_FALSE(curtain->isOn());
}

TEST(GammaCoverage, EveryScreenNeedsARamp) {
  const struct {
    const char* name;
    std::vector<CrtcGamma> crtcs;
    GammaCoverage coverage;
  } cases[] = {
      {"no CRTC", {}, GammaCoverage::noScreen},
      {"one screen with a ramp", {{1, true, 256}}, GammaCoverage::everyScreen},
      {"a panel and a monitor without a ramp", {{1, true, 256}, {2, true, 0}}, GammaCoverage::notEveryScreen},
      {"the monitor without a ramp first", {{2, true, 0}, {1, true, 256}}, GammaCoverage::notEveryScreen},
      {"an unused CRTC without a ramp", {{1, true, 256}, {2, false, 0}}, GammaCoverage::everyScreen},
      {"only unused CRTCs", {{1, false, 256}, {2, false, 0}}, GammaCoverage::noScreen},
      {"one screen without a ramp", {{1, true, 0}}, GammaCoverage::notEveryScreen},
  };
  for (const auto& c : cases) EXPECT_EQ(gammaCoverage(c.crtcs), c.coverage) << c.name;
}

TEST_F(GammaCurtainTest, AScreenWithoutARampIsNotOfferedAndNothingIsDarkened) {
  auto curtain = makeCurtainBesideRamplessScreen();
  EXPECT_TRUE(curtain->canCover());
  *rampless = true;
  EXPECT_FALSE(curtain->canCover());
  EXPECT_FALSE(curtain->show("A", [] {}, [] {}, nullptr));
  EXPECT_FALSE(curtain->isOn());
  curtain->raise("A");
  EXPECT_EQ(ramps(screen.client()), before);
  EXPECT_NE(::access(stateFile.c_str(), F_OK), 0);
}

// The driver-less screen appears while dark (a real RandR change makes the curtain look again):
// reported once, the other screens stay dark until the owner hides the curtain.
TEST_F(GammaCurtainTest, AScreenWithoutARampConnectedWhileDarkIsReportedOnce) {
  auto curtain = makeCurtainBesideRamplessScreen();
  std::vector<PrivacyCurtain::Failure> failures;
  int windowChanges = 0;
  ASSERT_TRUE(curtain->show("A", [] {}, [&] { ++windowChanges; },
                            [&](PrivacyCurtain::Failure f) { failures.push_back(f); }));
  curtain->raise("A");
  ASSERT_TRUE(allZero(ramps(screen.client())));
  main->advance(GammaCurtain::recheckInterval);
  EXPECT_TRUE(failures.empty());

  *rampless = true;
  screen.switchMode(1920, 1200);
  ASSERT_TRUE(pumpUntil([&] { return !failures.empty(); }));
  EXPECT_EQ(failures, std::vector{PrivacyCurtain::Failure::uncoverableScreen});
  EXPECT_TRUE(log->contains("privacy screen: a screen that cannot be darkened was connected"));
  EXPECT_GE(windowChanges, 1);
  for (int i = 0; i < 3; ++i) main->advance(GammaCurtain::recheckInterval);
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_TRUE(allZero(ramps(screen.client())));
  EXPECT_TRUE(curtain->isOn());

  curtain->hide("A");
  EXPECT_EQ(ramps(screen.client()), before);
  EXPECT_NE(::access(stateFile.c_str(), F_OK), 0);
}

TEST_F(GammaCurtainTest, ADarkeningThatFailsLeavesTheScreensAsTheyWere) {
  auto curtain = makeCurtainBesideRamplessScreen();
  ASSERT_TRUE(curtain->show("A", [] {}, [] {}, nullptr));
  *misreported = true;
  EXPECT_FALSE(curtain->raise("A"));
  EXPECT_TRUE(log->contains("privacy screen: the displays could not be darkened"));
  EXPECT_EQ(ramps(screen.client()), before);
  EXPECT_NE(::access(stateFile.c_str(), F_OK), 0);
  EXPECT_TRUE(curtain->isOn()) << "shown until its owner hides it";

  *misreported = false;
  EXPECT_TRUE(curtain->raise("A")) << "a later raise may succeed";
  EXPECT_TRUE(allZero(ramps(screen.client())));
  curtain->hide("A");
  EXPECT_EQ(ramps(screen.client()), before);
}

// A ramp lit again by another program that the curtain cannot darken again is reported once.
TEST_F(GammaCurtainTest, ARampThatCannotBeKeptDarkIsReportedOnce) {
  auto curtain = makeCurtainBesideRamplessScreen();
  std::vector<PrivacyCurtain::Failure> failures;
  ASSERT_TRUE(curtain->show("A", [] {}, [] {}, [&](PrivacyCurtain::Failure f) { failures.push_back(f); }));
  ASSERT_TRUE(curtain->raise("A"));
  setCurve(screen.client());
  *misreported = true;
  for (int i = 0; i < 3; ++i) {
    main->advance(GammaCurtain::recheckInterval);
    main->runReady();
  }
  EXPECT_EQ(failures, std::vector{PrivacyCurtain::Failure::notDarkened});
  EXPECT_TRUE(log->contains("privacy screen: a display could not be kept dark"));
  *misreported = false;
  curtain->hide("A");
  EXPECT_EQ(ramps(screen.client()), before);
}

TEST_F(GammaCurtainTest, HeldCombinationRefusesAndTouchesNothing) {
  Display* other = screen.client();
  const KeyCode esc = XKeysymToKeycode(other, XK_Escape);
  XGrabKey(other, esc, ControlMask | ShiftMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto curtain = makeCurtain();
  EXPECT_FALSE(curtain->show("A", [] {}, [] {}, nullptr));
  EXPECT_FALSE(curtain->isOn());
  EXPECT_TRUE(log->contains("privacy screen: Ctrl+Alt+Shift+Esc could not be armed (another program holds the "
                            "combination): not switched on"));
  EXPECT_EQ(ramps(screen.client()), before);
  EXPECT_NE(::access(stateFile.c_str(), F_OK), 0);
}

TEST_F(GammaCurtainTest, KeyWithNumLockOnEndsItOnceAndNotAfterHide) {
  auto curtain = makeCurtain();
  int ends = 0;
  ASSERT_TRUE(curtain->show("A", [&] { ++ends; }, [] {}, nullptr));
  curtain->raise("A");
  pressCombination(screen.client(), true);
  EXPECT_TRUE(pumpUntil([&] { return ends > 0; }));
  std::this_thread::sleep_for(100ms);
  main->runReady();
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(log->contains("privacy screen: Ctrl+Alt+Shift+Esc pressed at this computer"));
  curtain->hide("A");
  pressCombination(screen.client(), false);
  std::this_thread::sleep_for(200ms);
  main->runReady();
  EXPECT_EQ(ends, 1);
}

TEST_F(GammaCurtainTest, ForeignResetIsDarkenedAgain) {
  auto curtain = makeCurtain();
  ASSERT_TRUE(curtain->show("A", [] {}, [] {}, nullptr));
  curtain->raise("A");
  setCurve(screen.client());  // a night-light program
  EXPECT_FALSE(allZero(ramps(screen.client())));
  main->advance(GammaCurtain::recheckInterval);
  EXPECT_TRUE(allZero(ramps(screen.client())));
  curtain->hide("A");
  EXPECT_EQ(ramps(screen.client()), before);
}

TEST_F(GammaCurtainTest, KilledHostsDarknessIsUndoneAtTheNextStart) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto m = std::make_shared<ManualExecutor>();
    ExecutorPool p{1};
    auto c = GammaCurtain::create(XConnection::create(screen.name()), m, p.makeExecutor()->strand(), stateFile);
    if (!c->show("A", [] {}, [] {}, nullptr)) ::_exit(2);
    c->raise("A");
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(allZero(ramps(screen.client())));
  auto curtain = makeCurtain();
  EXPECT_EQ(ramps(screen.client()), before);
  EXPECT_NE(::access(stateFile.c_str(), F_OK), 0);
}

TEST(SavedRamps, RoundTripAndRefusals) {
  SavedRamp r{7, {0, 1, 65535}, {2, 3, 4}, {5, 6, 7}};
  const std::string text = writeSavedRamps({r});
  EXPECT_EQ(readSavedRamps(text), (std::vector<SavedRamp>{r}));
  EXPECT_EQ(readSavedRamps("quillspan-gamma 1\n"), std::vector<SavedRamp>{});
  const char* bad[] = {
      "",
      "quillspan-gamma 2\n",
      "quillspan-gamma 1\ncrtc 7 3 00\n",                  // short
      "quillspan-gamma 1\ncrtc 7 0 \n",                    // empty ramp
      "quillspan-gamma 1\ncrtc x 1 000000000000\n",        // not a number
      "quillspan-gamma 1\ncrtc 7 1 00000000000g\n",        // not hex
      "quillspan-gamma 1\ncrtc 7 1 000000000000",          // no line end
      "quillspan-gamma 1\ncrtc 7 99999999 000000000000\n",  // too large
  };
  for (const char* b : bad) EXPECT_FALSE(readSavedRamps(b)) << b;
}

}  // namespace
}  // namespace qs

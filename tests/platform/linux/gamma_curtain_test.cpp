// GoogleTest first: Xlib defines macros (None, Bool…) that its templates would otherwise meet.
#include <gtest/gtest.h>

#include "platform/linux/gamma_curtain.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/platform/linux/x11_test_screen.h"
#include "tests/support/manual_executor.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// The CRTCs of one X screen.
std::vector<RRCrtc> crtcsOf(Display* d, int screen) {
  std::vector<RRCrtc> out;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, RootWindow(d, screen));
  out.assign(res->crtcs, res->crtcs + res->ncrtc);
  XRRFreeScreenResources(res);
  return out;
}

// The ramps of every CRTC of every screen, as a test client reads them.
std::vector<SavedRamp> ramps(Display* d) {
  std::vector<SavedRamp> out;
  for (int screen = 0; screen < ScreenCount(d); ++screen) {
    for (RRCrtc crtc : crtcsOf(d, screen)) {
      XRRCrtcGamma* g = XRRGetCrtcGamma(d, crtc);
      SavedRamp r;
      r.crtc = static_cast<std::uint32_t>(crtc);
      r.red.assign(g->red, g->red + g->size);
      r.green.assign(g->green, g->green + g->size);
      r.blue.assign(g->blue, g->blue + g->size);
      XRRFreeGamma(g);
      out.push_back(r);
    }
  }
  return out;
}

// The guardians this process started and has not reaped, by their parent and program.
std::vector<pid_t> guardiansOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(quillspan-gamma") == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) out.push_back(pid);
  }
  if (proc != nullptr) ::closedir(proc);
  return out;
}

bool allZero(const std::vector<SavedRamp>& rs) {
  for (const auto& r : rs)
    if (!isDark(r)) return false;
  return !rs.empty();
}

// A recognisable curve of its own on every CRTC of every screen, so a restore of the wrong ramps, or
// of none, shows.
void setCurve(Display* d) {
  int n = 0;
  for (int screen = 0; screen < ScreenCount(d); ++screen) {
    for (RRCrtc crtc : crtcsOf(d, screen)) {
      const int size = XRRGetCrtcGammaSize(d, crtc);
      XRRCrtcGamma* g = XRRAllocGamma(size);
      for (int k = 0; k < size; ++k) {
        g->red[k] = static_cast<unsigned short>(k * (200 - 10 * n));
        g->green[k] = static_cast<unsigned short>(k * 150);
        g->blue[k] = static_cast<unsigned short>(k * (100 + 10 * n));
      }
      XRRSetCrtcGamma(d, crtc, g);
      XRRFreeGamma(g);
      ++n;
    }
  }
  XSync(d, False);
}

// A kernel that reads as the test says.
class FakeKernelGamma final : public KernelGamma {
 public:
  explicit FakeKernelGamma(KernelConnectors reading) : reading_(std::move(reading)) {}
  KernelConnectors read() override {
    ++reads;
    return reading_;
  }
  int reads = 0;

 private:
  KernelConnectors reading_;
};

// What every curtain test has: the state file's folder, the main executor, the events' pool and
// the diagnostic log, on a display the test fixture names.
class CurtainFixture : public ::testing::Test {
 protected:
  void SetUp() override { previous = installDiagnosticSink(log); }
  void TearDown() override { installDiagnosticSink(previous); }

  std::shared_ptr<GammaCurtain> curtainOn(const std::string& display, GammaCurtain::Options options = {}) {
    return GammaCurtain::create(XConnection::create(display), main, pool.makeExecutor()->strand(), stateFile,
                                std::move(options));
  }

  TempFolder folder;
  std::string stateFile = folder.path() + "/gamma-ramps";
  std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
  ExecutorPool pool{2};
  std::shared_ptr<RecordingDiagnosticSink> log = std::make_shared<RecordingDiagnosticSink>();
  std::shared_ptr<DiagnosticSink> previous;
  std::vector<SavedRamp> before;
};

class GammaCurtainTest : public CurtainFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(screen.problem(), "");
    setCurve(screen.client());
    before = ramps(screen.client());
    CurtainFixture::SetUp();
  }

  std::shared_ptr<GammaCurtain> makeCurtain(GammaCurtain::Options options = {}) {
    return curtainOn(screen.name(), std::move(options));
  }
  // Xvfb's one output as a driver with CONNECTOR_ID shows it, the kernel reading as given.
  std::shared_ptr<GammaCurtain> makeCurtainAskingKernel(std::shared_ptr<KernelGamma> kernel) {
    GammaCurtain::Options options;
    options.crtcs = [](Display* d) {
      auto all = serverCrtcGammas(d);
      for (auto& c : all) {
        for (auto& output : c.outputs) output = OutputName{"HDMI-1", 41};
      }
      return all;
    };
    options.kernel = std::move(kernel);
    return makeCurtain(std::move(options));
  }
  std::shared_ptr<GammaCurtain> makeGuardedCurtain(std::shared_ptr<ManualExecutor> on, ExecutorPool& events) {
    GammaCurtain::Options options;
    options.guardian = QS_GAMMA_GUARDIAN;
    return GammaCurtain::create(XConnection::create(screen.name()), std::move(on), events.makeExecutor()->strand(),
                                stateFile, std::move(options));
  }
  // A host of its own, a child process, with a guarded curtain raised; returns once the screens are
  // dark. `running`: its main thread runs on (rechecks), else it only waits to be killed.
  pid_t forkGuardedHost(bool running) {
    int dark[2];
    if (::pipe(dark) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
      auto m = std::make_shared<ManualExecutor>();
      ExecutorPool p{1};
      auto c = makeGuardedCurtain(m, p);
      if (!c->show("A", [] {}, [] {}, nullptr) || !c->raise("A")) ::_exit(2);
      const char done = 'd';
      if (::write(dark[1], &done, 1) != 1) ::_exit(3);
      for (;;) {
        if (!running) {
          ::pause();
          continue;
        }
        m->advance(GammaCurtain::recheckInterval);
        std::this_thread::sleep_for(10ms);
      }
    }
    ::close(dark[1]);
    char done = 0;
    const bool ready = child > 0 && ::read(dark[0], &done, 1) == 1;
    ::close(dark[0]);
    return ready ? child : -1;
  }
  // Until the condition holds or the deadline passes.
  template <typename F>
  static bool waitUntil(F condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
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
      if (*flag) all.push_back(CrtcGamma{0x7ff0, true, 0, {}});
      return all;
    };
    return makeCurtain(std::move(options));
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
      {"one screen with a ramp", {{1, true, 256, {}}}, GammaCoverage::everyScreen},
      {"a panel and a monitor without a ramp", {{1, true, 256, {}}, {2, true, 0, {}}}, GammaCoverage::notEveryScreen},
      {"the monitor without a ramp first", {{2, true, 0, {}}, {1, true, 256, {}}}, GammaCoverage::notEveryScreen},
      {"an unused CRTC without a ramp", {{1, true, 256, {}}, {2, false, 0, {}}}, GammaCoverage::everyScreen},
      {"only unused CRTCs", {{1, false, 256, {}}, {2, false, 0, {}}}, GammaCoverage::noScreen},
      {"one screen without a ramp", {{1, true, 0, {}}}, GammaCoverage::notEveryScreen},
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

// The host is killed while dark, without starting again: its guardian puts the ramps back within a
// second.
TEST_F(GammaCurtainTest, AKilledHostsGuardianPutsTheRampsBackWithinASecond) {
  const pid_t child = forkGuardedHost(false);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(allZero(ramps(screen.client())));
  EXPECT_EQ(guardiansOf(child).size(), 1u);

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(waitUntil([&] { return ramps(screen.client()) == before; }, 1000ms)) << "the ramps are still dark";
}

// Hidden, the curtain puts the ramps back itself and its guardian ends without touching them.
TEST_F(GammaCurtainTest, TheGuardianStandsDownWhenTheCurtainComesDown) {
  ExecutorPool events{1};
  auto curtain = makeGuardedCurtain(main, events);
  ASSERT_TRUE(curtain->show("A", [] {}, [] {}, nullptr));
  ASSERT_TRUE(curtain->raise("A"));
  const auto guardians = guardiansOf(::getpid());
  ASSERT_EQ(guardians.size(), 1u);
  curtain->hide("A");
  EXPECT_EQ(ramps(screen.client()), before);
  EXPECT_TRUE(guardiansOf(::getpid()).empty()) << "the guardian was not ended and reaped";

  // A guardian that is gone is started again at the next raise.
  ASSERT_TRUE(curtain->show("A", [] {}, [] {}, nullptr));
  ASSERT_TRUE(curtain->raise("A"));
  EXPECT_EQ(guardiansOf(::getpid()).size(), 1u);
  curtain = nullptr;
  EXPECT_EQ(ramps(screen.client()), before);
  EXPECT_TRUE(guardiansOf(::getpid()).empty());
}

// The guardian ended by a signal while the screens are dark restores nothing: the host notices,
// says so and starts another, which puts the ramps back when the host is killed next.
TEST_F(GammaCurtainTest, AGuardianEndedBySigtermIsReplacedSoAKilledHostStillGetsItsRampsBack) {
  const pid_t child = forkGuardedHost(true);
  ASSERT_GT(child, 0);
  const auto first = guardiansOf(child);
  ASSERT_EQ(first.size(), 1u);

  ::kill(first[0], SIGTERM);
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto now = guardiansOf(child);
        return now.size() == 1 && now[0] != first[0];
      },
      5000ms))
      << "no other guardian was started";
  EXPECT_TRUE(allZero(ramps(screen.client())));

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(waitUntil([&] { return ramps(screen.client()) == before; }, 1000ms)) << "the ramps are still dark";
}

// Replaced guardians are counted: one that ends at once each time (it cannot open the display, say)
// is started no more than three times in a row, then given up with a line.
TEST_F(GammaCurtainTest, AGuardianThatKeepsEndingIsGivenUpAfterThreeStarts) {
  GammaCurtain::Options options;
  options.guardian = "/bin/true";
  auto curtain = makeCurtain(std::move(options));
  ASSERT_TRUE(curtain->show("A", [] {}, [] {}, nullptr));
  ASSERT_TRUE(curtain->raise("A"));
  const std::string givenUp =
      "privacy screen: the guardian keeps ending: if the host dies now, the displays stay dark until it starts again";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!log->contains(givenUp) && std::chrono::steady_clock::now() < deadline) {
    main->advance(GammaCurtain::recheckInterval);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(log->contains(givenUp));
  auto guardianLines = [&] {
    std::size_t n = 0;
    for (const auto& line : log->lines()) n += line.find("privacy screen: the guardian") != std::string::npos;
    return n;
  };
  // A line for each start that failed or ended early, and the giving up.
  const std::size_t lines = guardianLines();
  EXPECT_LE(lines, static_cast<std::size_t>(GammaCurtain::maxGuardianFailures) + 1);
  for (int i = 0; i < 20; ++i) {
    main->advance(GammaCurtain::recheckInterval);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(guardianLines(), lines) << "a guardian was started after it was given up";
  EXPECT_TRUE(allZero(ramps(screen.client()))) << "the screens stay dark without a guardian";
  curtain->hide("A");
  EXPECT_EQ(ramps(screen.client()), before);
}

// A killed host left the ramps saved at another size than the CRTC has now: the next start and the
// guardian each put the saved curve back at the size the CRTC has then.
TEST_F(GammaCurtainTest, ARampSavedAtAnotherSizeComesBackAtTheCrtcsSize) {
  const struct {
    const char* name;
    std::size_t savedSize;
    bool byGuardian;
  } cases[] = {
      {"a smaller ramp, at the next start", 128, false},
      {"a larger ramp, by the guardian", 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SavedRamp> saved;
    std::vector<SavedRamp> expected;
    for (const auto& r : before) {
      saved.push_back(resampledRamp(r, c.savedSize));
      expected.push_back(resampledRamp(saved.back(), r.red.size()));
      ASSERT_NE(saved.back().red.size(), r.red.size());
    }
    std::vector<SavedRamp> zero = before;
    for (auto& r : zero) {
      for (auto* channel : {&r.red, &r.green, &r.blue}) std::fill(channel->begin(), channel->end(), 0);
    }
    for (const auto& r : zero) ASSERT_TRUE(restoreCrtcRamp(screen.client(), r));
    XSync(screen.client(), False);
    ASSERT_TRUE(allZero(ramps(screen.client())));

    if (c.byGuardian) {
      // A host that hands its guardian the ramps and dies without standing it down.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto guardian = GammaGuardian::start(QS_GAMMA_GUARDIAN, screen.name(), saved);
        ::_exit(guardian ? 0 : 2);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_TRUE(waitUntil([&] { return ramps(screen.client()) == expected; }, 2000ms));
    } else {
      { std::ofstream(stateFile) << writeSavedRamps(saved); }
      auto curtain = makeCurtain();
      EXPECT_EQ(ramps(screen.client()), expected);
    }
    EXPECT_FALSE(allZero(ramps(screen.client())));
    setCurve(screen.client());
  }
}

// The X server reports a 256-entry ramp that it stores and reads back, but the kernel says the
// monitor's CRTC has no table: nothing is offered and nothing goes dark.
TEST_F(GammaCurtainTest, AMonitorWhoseKernelCrtcHasNoTableIsNotOffered) {
  auto curtain = makeCurtainAskingKernel(
      std::make_shared<FakeKernelGamma>(KernelConnectors{{KernelConnector{"card0", 41, "HDMI-A-1", true, false}}, {}}));
  EXPECT_FALSE(curtain->canCover());
  EXPECT_FALSE(curtain->show("A", [] {}, [] {}, nullptr));
  curtain->raise("A");
  EXPECT_EQ(ramps(screen.client()), before);

  auto able = makeCurtainAskingKernel(
      std::make_shared<FakeKernelGamma>(KernelConnectors{{KernelConnector{"card0", 41, "HDMI-A-1", true, true}}, {}}));
  EXPECT_TRUE(able->canCover());
  EXPECT_FALSE(log->contains("could not be asked"));
}

// Where the card cannot be read, the X ramp decides as before and the log says so once.
TEST_F(GammaCurtainTest, AnUnreadableCardLeavesTheXRampToDecideAndIsSaidOnce) {
  auto kernel = std::make_shared<FakeKernelGamma>(KernelConnectors{{}, {"card0: Permission denied"}});
  auto curtain = makeCurtainAskingKernel(kernel);
  EXPECT_TRUE(curtain->canCover());
  ASSERT_TRUE(curtain->show("A", [] {}, [] {}, nullptr));
  ASSERT_TRUE(curtain->raise("A"));
  main->advance(GammaCurtain::recheckInterval);
  EXPECT_GE(kernel->reads, 2);
  int said = 0;
  for (const auto& line : log->lines()) {
    said += line ==
            "privacy screen: the kernel could not be asked whether every monitor can be darkened (card0: Permission "
            "denied): such a monitor is judged by its X server's gamma ramp alone";
  }
  EXPECT_EQ(said, 1);
  curtain->hide("A");
  EXPECT_EQ(ramps(screen.client()), before);
}

// ---- Every X screen of the display

// A display of two X screens (`-screen 0 … -screen 1 …`), each with a CRTC and a ramp of its own.
class TwoScreenCurtainTest : public CurtainFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    client = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(ScreenCount(client), 2);
    setCurve(client);
    before = ramps(client);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_NE(before[0], before[1]);
    CurtainFixture::SetUp();
  }
  void TearDown() override {
    CurtainFixture::TearDown();
    if (client != nullptr) XCloseDisplay(client);
  }

  std::shared_ptr<GammaCurtain> makeCurtain(GammaCurtain::Options options = {}) {
    return curtainOn(xvfb.name(), std::move(options));
  }

  XvfbDisplay xvfb{std::vector<std::string>{"1024x768x24", "800x600x24"}};
  Display* client = nullptr;
};

TEST_F(TwoScreenCurtainTest, EveryCrtcOfBothScreensGoesDarkAndComesBackToItsOwnCurve) {
  auto curtain = makeCurtain();
  ASSERT_TRUE(curtain->canCover());
  ASSERT_TRUE(curtain->show("A", [] {}, [] {}, nullptr));
  ASSERT_TRUE(curtain->raise("A"));
  for (const auto& r : ramps(client)) EXPECT_TRUE(isDark(r)) << "CRTC " << r.crtc << " is lit while covered";
  main->advance(GammaCurtain::recheckInterval);
  for (const auto& r : ramps(client)) EXPECT_TRUE(isDark(r)) << "CRTC " << r.crtc << " is lit after a recheck";

  curtain->hide("A");
  EXPECT_EQ(ramps(client), before);
}

// A CRTC appears while the screens are dark (a dock or a GPU provider plugged in; here the second
// screen's CRTC, hidden from the curtain until then): its ramp is saved before it goes dark, and it
// comes back to its own curve.
TEST_F(TwoScreenCurtainTest, ACrtcThatAppearsWhileDarkComesBackToItsOwnCurve) {
  const auto second = crtcsOf(client, 1);
  auto appeared = std::make_shared<bool>(false);
  GammaCurtain::Options options;
  options.crtcs = [second, appeared](Display* d) {
    auto all = serverCrtcGammas(d);
    if (!*appeared) {
      std::erase_if(all, [&](const CrtcGamma& c) {
        return std::find(second.begin(), second.end(), RRCrtc{c.crtc}) != second.end();
      });
    }
    return all;
  };
  auto curtain = makeCurtain(std::move(options));
  ASSERT_TRUE(curtain->show("A", [] {}, [] {}, nullptr));
  ASSERT_TRUE(curtain->raise("A"));
  ASSERT_TRUE(isDark(ramps(client)[0]));
  ASSERT_EQ(ramps(client)[1], before[1]);

  *appeared = true;
  main->advance(GammaCurtain::recheckInterval);
  EXPECT_TRUE(allZero(ramps(client)));
  std::ifstream in(stateFile);
  std::stringstream text;
  text << in.rdbuf();
  const auto saved = readSavedRamps(text.str());
  ASSERT_TRUE(saved);
  EXPECT_NE(std::find(saved->begin(), saved->end(), before[1]), saved->end())
      << "the new CRTC went dark before its ramp was saved";

  curtain->hide("A");
  EXPECT_EQ(ramps(client), before);
}

TEST(GuardianInbox, KeepsTheLastWholeRampsAndStopsAtAFault) {
  const SavedRamp first{7, {1, 2}, {3, 4}, {5, 6}};
  const SavedRamp second{9, {9}, {8}, {7}};
  auto message = [](const std::vector<SavedRamp>& rs) {
    const std::string text = writeSavedRamps(rs);
    std::string m(1, 'R');
    for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<char>((text.size() >> shift) & 0xff));
    return m + text;
  };
  using O = GuardianInbox::Outcome;
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    O outcome;
    std::vector<SavedRamp> ramps;
  } cases[] = {
      {"one message", {message({first})}, O::more, {first}},
      {"a later message replaces the ramps", {message({first}) + message({second})}, O::more, {second}},
      {"stand down", {message({first}) + "S"}, O::standDown, {first}},
      {"an unknown kind", {message({first}) + "X"}, O::broken, {first}},
      {"a length over the limit", {message({first}) + std::string("R\x7f\xff\xff\xff", 5)}, O::broken, {first}},
      {"unreadable ramps", {message({first}) + std::string("R\0\0\0\3abc", 8)}, O::broken, {first}},
      {"nothing after a fault", {"X", message({first})}, O::broken, {}},
      {"half a message", {message({first}).substr(0, 9)}, O::more, {}},
  };
  for (const auto& c : cases) {
    GuardianInbox inbox;
    O outcome = O::more;
    for (const auto& piece : c.pieces) outcome = inbox.feed(piece);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(inbox.ramps(), c.ramps) << c.name;
  }
  // Byte by byte, as a slow socket may hand it over.
  GuardianInbox inbox;
  const std::string whole = message({first, second});
  for (char b : whole) EXPECT_EQ(inbox.feed(std::string_view(&b, 1)), O::more);
  EXPECT_EQ(inbox.ramps(), (std::vector<SavedRamp>{first, second}));
}

// A ramp put back at another size keeps its curve: exact for a straight one, the ends and the
// order kept for any.
TEST(SavedRamps, ResampledToAnotherSizeKeepsTheCurve) {
  SavedRamp straight{7, {}, {}, {}};
  for (int k = 0; k < 256; ++k) {
    straight.red.push_back(static_cast<std::uint16_t>(k * 257));
    straight.green.push_back(static_cast<std::uint16_t>(k * 257));
    straight.blue.push_back(static_cast<std::uint16_t>(k * 257));
  }
  for (std::size_t size : {std::size_t{256}, std::size_t{1024}, std::size_t{4096}, std::size_t{129}, std::size_t{16},
                           std::size_t{2}}) {
    const SavedRamp r = resampledRamp(straight, size);
    ASSERT_EQ(r.red.size(), size);
    EXPECT_EQ(r.crtc, 7u);
    for (std::size_t i = 0; i < size; ++i) {
      const auto exact = static_cast<std::uint16_t>((65535ull * i * 2 + (size - 1)) / (2 * (size - 1)));
      ASSERT_EQ(r.red[i], exact) << "size " << size << " entry " << i;
    }
    EXPECT_EQ(r.green, r.red);
    EXPECT_EQ(r.blue, r.red);
  }
  EXPECT_EQ(resampledRamp(straight, 256), straight);
  EXPECT_EQ(resampledRamp(straight, 1).red, std::vector<std::uint16_t>{0});

  // A curve of its own in each channel, rising and falling.
  SavedRamp curve{3, {}, {}, {}};
  for (int k = 0; k < 256; ++k) {
    curve.red.push_back(static_cast<std::uint16_t>(k * k));
    curve.green.push_back(static_cast<std::uint16_t>(65535 - k * 200));
    curve.blue.push_back(static_cast<std::uint16_t>(k < 128 ? k * 300 : 38400));
  }
  for (std::size_t size : {std::size_t{1024}, std::size_t{64}}) {
    const SavedRamp r = resampledRamp(curve, size);
    const std::pair<const std::vector<std::uint16_t>*, const std::vector<std::uint16_t>*> channels[] = {
        {&curve.red, &r.red}, {&curve.green, &r.green}, {&curve.blue, &r.blue}};
    for (const auto& [from, to] : channels) {
      EXPECT_EQ(to->front(), from->front());
      EXPECT_EQ(to->back(), from->back());
      const bool rising = from->back() >= from->front();
      for (std::size_t i = 1; i < size; ++i) {
        EXPECT_TRUE(rising ? (*to)[i] >= (*to)[i - 1] : (*to)[i] <= (*to)[i - 1]) << "size " << size << " entry " << i;
      }
    }
  }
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

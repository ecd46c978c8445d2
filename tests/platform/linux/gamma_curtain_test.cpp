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

#include <fstream>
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
  std::shared_ptr<GammaCurtain> makeGuardedCurtain(std::shared_ptr<ManualExecutor> on, ExecutorPool& events) {
    GammaCurtain::Options options;
    options.guardian = QS_GAMMA_GUARDIAN;
    return GammaCurtain::create(XConnection::create(screen.name()), std::move(on), events.makeExecutor()->strand(),
                                stateFile, std::move(options));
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

// The host is killed while dark, without starting again: its guardian puts the ramps back within a
// second.
TEST_F(GammaCurtainTest, AKilledHostsGuardianPutsTheRampsBackWithinASecond) {
  int dark[2];
  ASSERT_EQ(::pipe(dark), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto m = std::make_shared<ManualExecutor>();
    ExecutorPool p{1};
    auto c = makeGuardedCurtain(m, p);
    if (!c->show("A", [] {}, [] {}, nullptr) || !c->raise("A")) ::_exit(2);
    const char done = 'd';
    if (::write(dark[1], &done, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(dark[1]);
  char done = 0;
  ASSERT_EQ(::read(dark[0], &done, 1), 1);
  ::close(dark[0]);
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

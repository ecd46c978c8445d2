// Every connection that reaches intake gets its own capturer, injector and cursor monitor before it
// has authenticated. Those must hold no X connection, thread, shared-memory segment or sound-server
// context until first use, or a flood of unauthenticated connections uses up the X server's client
// limit (and the process's threads).
#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/asio_executor.h"
#include "platform/linux/pulse_sound.h"
#include "platform/linux/x11_capturer.h"
#include "platform/linux/xfixes_cursor_monitor.h"
#include "platform/linux/xtest_injector.h"
#include "tests/platform/linux/x11_test_screen.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

constexpr int intakeCount = 20;
constexpr std::uint16_t macKeyA = 0;

struct Counts {
  int xClients = -1;
  int threads = -1;
  int shmSegments = -1;  // created by this process
  friend bool operator==(const Counts&, const Counts&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << "{X clients " << c.xClients << ", threads " << c.threads << ", SHM segments " << c.shmSegments << "}";
  }
};

int xClients(Display* d) {
  int count = 0;
  XResClient* clients = nullptr;
  if (XResQueryClients(d, &count, &clients) == 0) return -1;
  XFree(clients);
  return count;
}

int threads() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// Other test processes make segments of their own, so only ours (creator pid) count. A segment
// marked for removal stays listed while it is attached.
int ownShmSegments() {
  std::ifstream table("/proc/sysvipc/shm");
  if (!table) return -1;
  std::string line;
  std::getline(table, line);  // column names
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long long key = 0, shmid = 0, perms = 0, size = 0, cpid = 0;
    if (fields >> key >> shmid >> perms >> size >> cpid && cpid == ::getpid()) ++count;
  }
  return count;
}

class IntakeLazinessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(screen.problem(), ""); }

  Counts counts() { return {xClients(screen.client()), threads(), ownShmSegments()}; }

  // Closing happens on other threads and in the X server after the objects are gone.
  Counts settleTo(const Counts& expected) {
    Counts now = counts();
    for (auto until = std::chrono::steady_clock::now() + 5s; now != expected && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      now = counts();
    }
    return now;
  }

  X11TestScreen screen;
  // Made before the baseline: the session's executors exist before any connection arrives.
  ExecutorPool pool{2};
};

TEST_F(IntakeLazinessTest, BackendsOpenNothingUntilFirstUseAndGiveEverythingBack) {
  const Counts before = counts();
  ASSERT_GE(before.xClients, 1);
  ASSERT_GE(before.threads, 1);
  ASSERT_GE(before.shmSegments, 0);

  std::vector<std::unique_ptr<X11Capturer>> capturers;
  std::vector<std::unique_ptr<XTestInjector>> injectors;
  std::vector<std::shared_ptr<AsioExecutor>> cursorExecutors;
  std::vector<std::unique_ptr<XFixesCursorMonitor>> monitors;
  std::vector<std::unique_ptr<PulseSound>> sounds;
  for (int i = 0; i < intakeCount; ++i) {
    capturers.push_back(std::make_unique<X11Capturer>(screen.name()));
    injectors.push_back(std::make_unique<XTestInjector>(pool.makeExecutor(), XTestInjector::Options{screen.name(), nullptr}));
    cursorExecutors.push_back(pool.makeExecutor());
    monitors.push_back(std::make_unique<XFixesCursorMonitor>(cursorExecutors.back()->strand(), screen.name()));
    sounds.push_back(std::make_unique<PulseSound>());
  }
  // Give anything started in the background the time to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(counts(), before) << "constructing " << intakeCount << " of each backend opened something";

  // First use of one of each: the counts must be able to tell.
  std::promise<std::optional<CaptureError>> started;
  CaptureConfiguration configuration;
  configuration.width = X11TestScreen::half;
  configuration.height = X11TestScreen::height;
  capturers.front()->start(screen.right, configuration, false,
                           [&started](std::optional<CaptureError> error) { started.set_value(error); });
  auto startedFuture = started.get_future();
  ASSERT_EQ(startedFuture.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(startedFuture.get(), std::nullopt);

  std::promise<void> injected;
  injectors.front()->key(macKeyA, true, {});
  injectors.front()->key(macKeyA, false, {});
  injectors.front()->text("", true, [&injected](bool) { injected.set_value(); });
  ASSERT_EQ(injected.get_future().wait_for(5s), std::future_status::ready);

  monitors.front()->start();

  const Counts inUse = counts();
  EXPECT_EQ(inUse.xClients, before.xClients + 3) << "capture, injection and cursor watching each need a connection";
  EXPECT_GT(inUse.threads, before.threads) << "the capture runs on its own thread";
  EXPECT_GT(inUse.shmSegments, before.shmSegments) << "the capture reads into shared memory";

  monitors.front()->stop();
  capturers.front()->stop();
  capturers.clear();
  injectors.clear();
  monitors.clear();
  cursorExecutors.clear();
  sounds.clear();
  EXPECT_EQ(settleTo(before), before) << "destroying the backends left something open";
}

}  // namespace
}  // namespace qs

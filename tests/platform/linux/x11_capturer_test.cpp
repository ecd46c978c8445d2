#include "platform/linux/x11_capturer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "platform/linux/x_connection.h"
#include "tests/platform/linux/x11_test_screen.h"
#include "tests/support/fake_video_encoder.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"

// After gtest: Xlib's macros (None, Bool, Status) clash with its names.
#include <X11/extensions/record.h>

namespace qs {
namespace {

using namespace std::chrono_literals;

struct Seen {
  int width = 0, height = 0;
  std::uint8_t bgr[3] = {0, 0, 0};  // at the probe point
  std::uint64_t captured = 0;        // when it was grabbed, on the capturer's clock (µs)
};

// Collects what a capturer delivers, probing one pixel of each picture.
class Collector {
 public:
  Collector(int probeX, int probeY) : x_(probeX), y_(probeY) {}
  void attach(X11Capturer& capturer) {
    capturer.setOnVideo([this](std::shared_ptr<const PixelBuffer> p, std::int64_t, std::uint64_t captured) {
      Seen s{p->width, p->height, {}, captured};
      const std::uint8_t* px = p->data + static_cast<std::size_t>(y_) * p->bytesPerRow + static_cast<std::size_t>(x_) * 4;
      std::copy(px, px + 3, s.bgr);
      std::lock_guard lock(mutex_);
      pictures_.push_back(s);
      changed_.notify_all();
    });
    capturer.setOnStopped([this](std::optional<CaptureError> error) {
      std::lock_guard lock(mutex_);
      stopped_ = error.value_or(CaptureError{0, "none"});
      changed_.notify_all();
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return pictures_.size();
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pictures_.size() >= n; });
  }
  Seen last() {
    std::lock_guard lock(mutex_);
    return pictures_.back();
  }
  Seen at(std::size_t index) {
    std::lock_guard lock(mutex_);
    return pictures_.at(index);
  }
  // Waits until the latest picture is one `wanted` accepts.
  bool waitForLast(const std::function<bool(const Seen&)>& wanted, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !pictures_.empty() && wanted(pictures_.back()); });
  }
  std::optional<CaptureError> waitStopped(std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return stopped_.has_value(); });
    return stopped_;
  }

 private:
  int x_, y_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> pictures_;
  std::optional<CaptureError> stopped_;
};

std::optional<CaptureError> startAndWait(X11Capturer& capturer, std::uint32_t id, int fps = 60,
                                         bool audio = false) {
  std::promise<std::optional<CaptureError>> outcome;
  CaptureConfiguration configuration;
  configuration.capturesAudio = audio;
  configuration.width = 1920;
  configuration.height = 1200;
  configuration.frameRate = fps;
  capturer.start(id, configuration, false, [&](std::optional<CaptureError> e) { outcome.set_value(e); });
  return outcome.get_future().get();
}

class X11CapturerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(screen.problem(), ""); }
  X11TestScreen screen;
};

TEST_F(X11CapturerTest, FirstPictureComesAtOnceWithTheExactPixelsOfTheMonitor) {
  screen.fill(X11TestScreen::half + 100, 50, 40, 30, 0xFF2040);
  X11Capturer capturer(screen.name());
  Collector seen(110, 60);
  seen.attach(capturer);
  ASSERT_EQ(startAndWait(capturer, screen.right), std::nullopt);
  ASSERT_TRUE(seen.waitFor(1, 1000ms));
  const Seen first = seen.last();
  EXPECT_EQ(first.width, 1920);
  EXPECT_EQ(first.height, 1200);
  EXPECT_EQ(first.bgr[0], 0x40);
  EXPECT_EQ(first.bgr[1], 0x20);
  EXPECT_EQ(first.bgr[2], 0xFF);
}

TEST_F(X11CapturerTest, PicturesOnlyForChangesInsideTheMonitor) {
  X11Capturer capturer(screen.name());
  Collector seen(10, 10);
  seen.attach(capturer);
  ASSERT_EQ(startAndWait(capturer, screen.right), std::nullopt);
  ASSERT_TRUE(seen.waitFor(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen.count(), 1u) << "a still screen gave pictures";

  screen.fill(5, 5, 100, 100, 0x00FF00);  // the left monitor
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen.count(), 1u) << "a change outside the monitor gave a picture";

  screen.fill(X11TestScreen::half + 5, 5, 100, 100, 0x0000FF);
  ASSERT_TRUE(seen.waitFor(2));
  EXPECT_EQ(seen.last().bgr[0], 0xFF);
  EXPECT_EQ(seen.last().bgr[1], 0x00);

  // A picture made during a burst of changes still shows the last of them.
  for (std::uint32_t c = 1; c <= 20; ++c) screen.fill(X11TestScreen::half + 5, 5, 100, 100, c);
  EXPECT_TRUE(seen.waitForLast([](const Seen& s) { return s.bgr[0] == 20; })) << int{seen.last().bgr[0]};
}

TEST_F(X11CapturerTest, PicturesComeNoFasterThanTheFrameRate) {
  X11Capturer capturer(screen.name());
  Collector seen(10, 10);
  seen.attach(capturer);
  ASSERT_EQ(startAndWait(capturer, screen.left, 10), std::nullopt);
  // A screen that changes all the time: grabs are due every 100 ms from the first, so six pictures
  // span 500 ms of the capturer's clock, less what a slow grab of the first costs on a loaded
  // machine; a capture that ignored the rate would take them within tens of milliseconds.
  const auto begin = std::chrono::steady_clock::now();
  while (seen.count() < 6 && std::chrono::steady_clock::now() - begin < 20s) {
    screen.fill(0, 0, 50, 50, static_cast<std::uint32_t>(seen.count() * 7 + 1));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(seen.count(), 6u) << "a changing screen stopped giving pictures";
  EXPECT_GT(seen.at(5).captured - seen.at(0).captured, 250'000u);
}

// Counts the requests of the DAMAGE extension that the server receives from any client, through the
// RECORD extension (the capturer is the only client here that uses DAMAGE).
class DamageRequestCounter {
 public:
  explicit DamageRequestCounter(const std::string& display)
      : control_(XOpenDisplay(display.c_str())), data_(XOpenDisplay(display.c_str())) {
    int major = 0, event = 0, error = 0;
    if (control_ == nullptr || data_ == nullptr || !XQueryExtension(control_, "DAMAGE", &major, &event, &error)) return;
    XRecordRange* range = XRecordAllocRange();
    range->ext_requests.ext_major.first = range->ext_requests.ext_major.last = static_cast<unsigned char>(major);
    range->ext_requests.ext_minor.first = 0;
    range->ext_requests.ext_minor.last = 0xFFFF;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(control_, False);
    if (context_ == 0) return;
    recording_ = std::thread([this] { XRecordEnableContext(data_, context_, &DamageRequestCounter::seen, reinterpret_cast<XPointer>(this)); });
    while (!started_) std::this_thread::sleep_for(1ms);
  }
  ~DamageRequestCounter() {
    if (context_ != 0) {
      XRecordDisableContext(control_, context_);
      XSync(control_, False);
      if (recording_.joinable()) recording_.join();
      XRecordFreeContext(control_, context_);
    }
    if (data_ != nullptr) XCloseDisplay(data_);
    if (control_ != nullptr) XCloseDisplay(control_);
  }
  bool ready() const { return context_ != 0; }
  int requests() const { return requests_; }

 private:
  static void seen(XPointer self, XRecordInterceptData* data) {
    auto* counter = reinterpret_cast<DamageRequestCounter*>(self);
    if (data->category == XRecordStartOfData) counter->started_ = true;
    if (data->category == XRecordFromClient) ++counter->requests_;
    XRecordFreeData(data);
  }
  Display* control_;
  Display* data_;
  XRecordContext context_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<int> requests_{0};
  std::thread recording_;
};

// A client drawing every 200 µs on the captured monitor: damage that comes while a grab is already
// due waits for that grab, which collects it at once, so the capture costs a round trip or two per
// picture, not two per drawing.
TEST_F(X11CapturerTest, DamageOnABusyScreenCostsNoRoundTripsBetweenGrabs) {
  DamageRequestCounter counter(screen.name());
  ASSERT_TRUE(counter.ready()) << "the X server has no RECORD extension";
  X11Capturer capturer(screen.name());
  Collector seen(10, 10);
  seen.attach(capturer);
  ASSERT_EQ(startAndWait(capturer, screen.left, 30), std::nullopt);
  ASSERT_TRUE(seen.waitFor(1));
  const int requestsBefore = counter.requests();
  const std::size_t picturesBefore = seen.count();
  int drawings = 0;
  for (const auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end; ++drawings) {
    screen.fill(0, 0, 20, 20, static_cast<std::uint32_t>(drawings & 0xFFFFFF));
    std::this_thread::sleep_for(200us);
  }
  capturer.stop();
  const int requests = counter.requests() - requestsBefore;
  const auto pictures = static_cast<int>(seen.count() - picturesBefore);
  ASSERT_GT(pictures, 5) << "a changing screen gave too few pictures";
  EXPECT_LE(requests, 3 * pictures + 10) << drawings << " drawings, " << pictures << " pictures";
}

// The frames an encoder made, by their capture times.
class EncodedTimes {
 public:
  void add(std::uint64_t captureMicros) {
    std::lock_guard lock(mutex_);
    times_.push_back(captureMicros);
    changed_.notify_all();
  }
  std::optional<std::uint64_t> waitFor(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return times_.size() >= n; })) return std::nullopt;
    return times_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> times_;
};

// The capture runs on a clock of the test's while the encoder, on the capture thread, takes as long as
// the test says: due times an encode overran are skipped and counted as dropped when the screen
// changed meanwhile, a late grab within an interval keeps the grid, and no grab comes before its time.
TEST_F(X11CapturerTest, AnEncodeOverrunningTheIntervalSkipsAheadCountsDropsAndKeepsTheGrid) {
  constexpr std::uint64_t interval = 10'000;  // 100 frames/s
  constexpr std::uint64_t t0 = 5'000'000'000;
  std::atomic<std::uint64_t> now{t0};
  X11Capturer capturer(screen.name(), [&] { return now.load(); });
  EncodedTimes frames;
  FakeVideoEncoder encoder([&](EncodedFrame frame) { frames.add(frame.captureMicros); });
  EncoderSettings settings;
  settings.width = 1920;
  settings.height = 1200;
  ASSERT_EQ(encoder.start(settings), std::nullopt);
  capturer.setOnVideo([&](std::shared_ptr<const PixelBuffer> picture, std::int64_t pts, std::uint64_t captured) {
    encoder.encode(std::move(picture), pts, captured);
  });
  auto change = [&, colour = std::uint32_t{1}]() mutable { screen.fill(10, 10, 40, 40, colour++ * 0x030507); };

  encoder.hold();
  ASSERT_EQ(startAndWait(capturer, screen.left, 100), std::nullopt);
  ASSERT_TRUE(encoder.waitUntilHeld());
  // The first encode takes 3.5 intervals while the screen changes: the due times t0 + 1 and + 2
  // intervals are lost, the one at + 3 is taken late, at once, and starts a new grid.
  change();
  now = t0 + 35'000;
  encoder.release();
  EXPECT_EQ(frames.waitFor(1), t0);
  EXPECT_EQ(frames.waitFor(2), t0 + 35'000);
  EXPECT_EQ(capturer.droppedPictures(), 2u);

  // A change seen late by less than an interval is grabbed at once and the grid holds.
  change();
  now = t0 + 35'000 + interval + 2'000;
  EXPECT_EQ(frames.waitFor(3), t0 + 45'000 + 2'000);
  change();
  now = t0 + 45'000 + interval;
  EXPECT_EQ(frames.waitFor(4), t0 + 55'000) << "the grab after a late one is due on the grid";
  EXPECT_EQ(capturer.droppedPictures(), 2u) << "a still-on-time capture drops nothing";
  capturer.stop();
}

TEST_F(X11CapturerTest, StopDuringABlockedEncodeReturnsAtOnceAndNoPictureFollows) {
  EncodedTimes frames;
  FakeVideoEncoder encoder([&](EncodedFrame frame) { frames.add(frame.captureMicros); });
  EncoderSettings settings;
  settings.width = 1920;
  settings.height = 1200;
  ASSERT_EQ(encoder.start(settings), std::nullopt);
  std::atomic<int> delivered{0};
  {
    X11Capturer capturer(screen.name());
    capturer.setOnVideo([&](std::shared_ptr<const PixelBuffer> picture, std::int64_t pts, std::uint64_t captured) {
      ++delivered;
      encoder.encode(std::move(picture), pts, captured);
    });
    encoder.hold();
    ASSERT_EQ(startAndWait(capturer, screen.left, 120), std::nullopt);
    ASSERT_TRUE(encoder.waitUntilHeld());
    screen.fill(10, 10, 40, 40, 0x406080);  // a change the capture would otherwise grab next

    // A watchdog frees the encode should stop wait for it, so that the test fails instead of hanging.
    std::promise<void> stopReturned;
    bool waited = false;
    std::thread watchdog([&, returned = stopReturned.get_future()] {
      waited = returned.wait_for(20s) != std::future_status::ready;
      encoder.release();
    });
    capturer.stop();
    stopReturned.set_value();
    watchdog.join();
    EXPECT_FALSE(waited) << "stop waited for the encode";
  }  // the capture thread has ended
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_TRUE(frames.waitFor(1, 0ms)) << "the encode under way finished";
}

TEST_F(X11CapturerTest, AbsentMonitorFailsTheStartWithCodeOne) {
  X11Capturer capturer(screen.name());
  const auto error = startAndWait(capturer, 999999);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, CaptureError::displayNotAvailable);
  EXPECT_EQ(error->description, "Display 999999 not available for capture");
}

TEST_F(X11CapturerTest, NewModeThatLeavesTheMonitorOutsideReportsStopped) {
  X11Capturer capturer(screen.name());
  Collector seen(10, 10);
  seen.attach(capturer);
  ASSERT_EQ(startAndWait(capturer, screen.right), std::nullopt);
  ASSERT_TRUE(seen.waitFor(1));
  screen.switchMode(1920, 1200);
  const auto stopped = seen.waitStopped();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, CaptureError::displayNotAvailable);
}

TEST_F(X11CapturerTest, StopIsNeverReportedAndEndsDelivery) {
  X11Capturer capturer(screen.name());
  Collector seen(10, 10);
  seen.attach(capturer);
  ASSERT_EQ(startAndWait(capturer, screen.left), std::nullopt);
  ASSERT_TRUE(seen.waitFor(1));
  capturer.stop();
  const auto after = seen.count();
  screen.fill(0, 0, 100, 100, 0x123456);
  screen.switchMode(1920, 1200);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen.count(), after);
  EXPECT_FALSE(seen.waitStopped(100ms));
}

TEST_F(X11CapturerTest, ExclusionHoldsWhileTheMonitorExists) {
  auto log = std::make_shared<RecordingDiagnosticSink>();
  auto previous = installDiagnosticSink(log);
  X11Capturer capturer(screen.name());
  auto ask = [&](bool on) {
    std::promise<bool> answer;
    capturer.setExcluding(on, [&](bool ok) { answer.set_value(ok); });
    return answer.get_future().get();
  };
  EXPECT_TRUE(ask(true));  // before the start: only stored
  ASSERT_EQ(startAndWait(capturer, screen.right), std::nullopt);
  EXPECT_TRUE(ask(true));
  screen.deleteMonitor(screen.right);
  EXPECT_FALSE(ask(true));
  EXPECT_TRUE(log->contains("capture filter not changed: Display " + std::to_string(screen.right) +
                            " not available for capture"));
  installDiagnosticSink(previous);
}

TEST_F(X11CapturerTest, WithoutASoundServerThePictureGoesOnAlone) {
  auto log = std::make_shared<RecordingDiagnosticSink>();
  auto previous = installDiagnosticSink(log);
  TempFolder folder;
  ScopedEnvironment environment;
  environment.set("PULSE_SERVER", ("unix:" + folder.path() + "/none").c_str());
  X11Capturer capturer(screen.name());
  Collector seen(10, 10);
  seen.attach(capturer);
  ASSERT_EQ(startAndWait(capturer, screen.left, 60, true), std::nullopt);
  EXPECT_TRUE(seen.waitFor(1));
  capturer.stop();
  EXPECT_TRUE(log->contains("capture: no system sound: "));
  installDiagnosticSink(previous);
}

std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// Shared-memory segments this process created that still exist (other processes' do not count).
std::size_t segmentCount() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // column titles
  std::size_t ours = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, id, perms, size;
    long creator = 0;
    fields >> key >> id >> perms >> size >> creator;
    ours += creator == ::getpid();
  }
  return ours;
}

TEST_F(X11CapturerTest, StopDuringStartLeavesNoThreadOrSegment) {
  const std::size_t threads = threadCount();
  const std::size_t segments = segmentCount();
  for (int round = 0; round < 5; ++round) {
    X11Capturer capturer(screen.name());
    std::promise<std::optional<CaptureError>> outcome;
    capturer.start(screen.left, CaptureConfiguration{}, false, [&](auto e) { outcome.set_value(e); });
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    capturer.stop();
    outcome.get_future().get();
  }
  // The server detaches asynchronously; give it a moment.
  for (int i = 0; i < 50 && segmentCount() != segments; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(threadCount(), threads);
  EXPECT_EQ(segmentCount(), segments);
}

// The server is killed while the capture runs: with the screen still (the capture waits for events)
// and while another connection keeps the monitor changing (the loss meets grabs in flight). The
// capture reports the lost connection, its thread ends without hanging, and the process lives on.
TEST(X11CapturerServerLoss, ServerDyingMidCaptureReportsTheLostConnection) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "changing screen" : "still screen");
    X11TestScreen screen;
    ASSERT_EQ(screen.problem(), "");
    const std::size_t threads = threadCount();
    const std::size_t segments = segmentCount();
    X11Capturer capturer(screen.name());
    Collector seen(10, 10);
    seen.attach(capturer);
    ASSERT_EQ(startAndWait(capturer, screen.left), std::nullopt);
    ASSERT_TRUE(seen.waitFor(1));

    std::thread painter;
    if (busy) {
      painter = std::thread([name = screen.name()] {
        auto connection = XConnection::create(name);
        for (std::uint32_t colour = 1; Display* d = connection->display(); ++colour) {
          GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
          XSetForeground(d, gc, colour * 0x010203);
          XFillRectangle(d, DefaultRootWindow(d), gc, 0, 0, 200, 200);
          XFreeGC(d, gc);
          XSync(d, False);
        }
      });
      ASSERT_TRUE(seen.waitFor(5));
    }
    screen.killServer();
    const auto stopped = seen.waitStopped(5000ms);
    if (painter.joinable()) painter.join();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->code, CaptureError::captureFailed);
    EXPECT_EQ(stopped->description, "the connection to the X server was lost");
    for (int i = 0; i < 250 && threadCount() > threads; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(threadCount(), threads) << "the capture thread did not end";
    EXPECT_EQ(segmentCount(), segments);
  }
  // Nothing process-wide was harmed: a new server is captured as before.
  X11TestScreen fresh;
  ASSERT_EQ(fresh.problem(), "");
  X11Capturer capturer(fresh.name());
  Collector seen(10, 10);
  seen.attach(capturer);
  ASSERT_EQ(startAndWait(capturer, fresh.left), std::nullopt);
  EXPECT_TRUE(seen.waitFor(1));
}

}  // namespace
}  // namespace qs

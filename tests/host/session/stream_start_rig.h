#pragma once
// A streaming session with the fake capturer, encoder, displays, window manager, cursor monitor and
// sleep inhibitor, for scripts on virtual time.

#include <gtest/gtest.h>

#include "host/desktop_takeover.h"
#include "tests/host/session/stream_harness.h"
#include "tests/support/fake_capturer.h"
#include "tests/support/fake_cursor_monitor.h"
#include "tests/support/fake_display_sleep_inhibitor.h"
#include "tests/support/fake_host_displays.h"
#include "tests/support/fake_video_encoder.h"
#include "tests/support/fake_window_manager.h"

namespace qs::test {

using namespace std::chrono_literals;

// The session owns its capturer; the test keeps every one it made.
class CapturerHandle final : public Capturer {
 public:
  explicit CapturerHandle(std::shared_ptr<FakeCapturer> to) : to_(std::move(to)) {}
  void setOnVideo(OnVideo f) override { to_->setOnVideo(std::move(f)); }
  void setOnAudio(OnAudio f) override { to_->setOnAudio(std::move(f)); }
  void setOnStopped(OnStopped f) override { to_->setOnStopped(std::move(f)); }
  void start(std::uint32_t id, const CaptureConfiguration& c, bool excluding, StartDone done) override {
    to_->start(id, c, excluding, std::move(done));
  }
  void setExcluding(bool excluding, std::function<void(bool)> done) override { to_->setExcluding(excluding, std::move(done)); }
  void stop() override { to_->stop(); }
  std::uint64_t droppedPictures() const override { return to_->droppedPictures(); }

 private:
  std::shared_ptr<FakeCapturer> to_;
};

inline const CaptureError refused{CaptureError::captureFailed, "capture refused"};

struct StartRig {
  // `customise` makes last changes to the services (a real encoder, a send queue of its own).
  explicit StartRig(std::function<void(HostSession::Services&)> customise = {})
      : customise_(std::move(customise)), s(options()) {}

  StreamSession::Options options() {
    StreamSession::Options o;
    o.adjustServices = [this](HostSession::Services& services) {
      main = services.main;
      hostQueue = services.queue;
      services.displays = displays;
      services.sleepInhibitor = inhibitor;
      services.takeover = DesktopTakeover::create(main, windows, std::make_shared<NoVirtualDisplay>());
      services.makeCapturer = [this]() -> std::unique_ptr<Capturer> {
        auto capturer = std::make_shared<FakeCapturer>(captureQueue ? captureQueue : main);
        capturer->startError = captureError;
        if (failingStarts > 0) {
          --failingStarts;
          capturer->startError = refused;
        }
        capturers.push_back(capturer);
        return std::make_unique<CapturerHandle>(capturer);
      };
      services.windowManager = windows;
      services.makeCursorMonitor = [this]() -> std::unique_ptr<CursorMonitor> {
        auto monitor = std::make_unique<FakeCursorMonitor>();
        cursor = monitor.get();
        return monitor;
      };
      services.makeStreamEncoder = [this](VideoCodec, VideoEncoder::OnFrame onFrame) -> std::shared_ptr<VideoEncoder> {
        auto encoder = std::make_shared<FakeVideoEncoder>(std::move(onFrame));
        encoder->startError = encoderError;
        encoder->hostQueue = hostQueue;
        encoders.push_back(encoder);
        return encoder;
      };
      if (customise_) customise_(services);
    };
    return o;
  }

  static StreamRequest request() {
    StreamRequest r;
    r.viewportPixelWidth = 1920;
    r.viewportPixelHeight = 1080;
    r.fps = 60;
    r.bitrateMbps = 20;
    r.codec = VideoCodec::h264;
    return r;
  }
  void setDisplay(std::int64_t width, std::int64_t height) {
    displays->setMain(width, height);
  }
  // Starts a stream and waits until it started, the device heard an error, or an attempt failed and
  // the start waits for its next one (on virtual time).
  void start(StreamRequest r = request()) {
    const int startedBefore = started();
    const std::size_t errorsBefore = errors().size();
    const std::size_t capturersBefore = capturers.size();
    HostSessionStreamTesting::startStream(s.session(), r);
    s.harness().pumpUntil([&] {
      if (started() > startedBefore || errors().size() > errorsBefore) return true;
      return capturers.size() > capturersBefore && capturers.back()->startError && !capturers.back()->starts.empty();
    }, 10s);
    settle();
  }
  // Runs both queues, no time passing, and lets the device read what was sent.
  void settle() { s.harness().pumpUntil([] { return false; }, 150ms); }
  void advance(std::chrono::microseconds by) {
    s.harness().advance(by);
    settle();
  }

  int started() { return static_cast<int>(s.messagesOf<ControlMessage::Started>().size()); }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& e : s.messagesOf<ControlMessage::Error>()) out.push_back(e.value);
    return out;
  }
  // The capturers made for streams (the session made one more at its creation); the encoders.
  std::vector<std::shared_ptr<FakeCapturer>> streamCapturers() const {
    return capturers.empty() ? capturers : std::vector(capturers.begin() + 1, capturers.end());
  }
  // Every stream capturer but the running one (the last made) stopped, every encoder but the one of
  // that stream (`running`) invalidated.
  void expectOnlyRunning(std::optional<std::size_t> running) {
    const auto made = streamCapturers();
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(made[i]->stopped(), !running || i + 1 != made.size()) << "capturer " << i;
    }
    if (running) {
      ASSERT_FALSE(made.empty());
      EXPECT_TRUE(made.back()->running());
    }
    for (std::size_t i = 0; i < encoders.size(); ++i) {
      EXPECT_EQ(encoders[i]->invalidated, running != i) << "encoder " << i;
    }
  }

  ScopedDiagnosticRecorder log;
  std::optional<CaptureError> captureError;  // every capturer's start fails with it
  int failingStarts = 0;                      // the next this many capturers' starts fail
  // Where the capturers deliver (and so the encoders encode); absent: the main thread.
  std::shared_ptr<Executor> captureQueue;
  std::optional<std::string> encoderError;
  std::vector<std::shared_ptr<FakeCapturer>> capturers;
  std::vector<std::shared_ptr<FakeVideoEncoder>> encoders;
  std::shared_ptr<FakeHostDisplays> displays = std::make_shared<FakeHostDisplays>();
  std::shared_ptr<FakeDisplaySleepInhibitor> inhibitor = std::make_shared<FakeDisplaySleepInhibitor>();
  std::shared_ptr<FakeWindowManager> windows = std::make_shared<FakeWindowManager>();
  FakeCursorMonitor* cursor = nullptr;  // the session's
  Executor* mainExecutor = nullptr;
  std::shared_ptr<Executor> main;  // the harness's main thread
  std::shared_ptr<Executor> hostQueue;
  std::function<void(HostSession::Services&)> customise_;
  StreamSession s;
};

}  // namespace qs::test

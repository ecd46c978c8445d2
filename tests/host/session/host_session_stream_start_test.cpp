// Stream starts scripted on virtual time with the fake capturer and encoder: the started stream and
// what it sets up, the attempts and their waits up to the give-up, a newer start during the
// attempts, the end during the display plan, capture stops and their restarts, an outdated start
// without a display size; after each, one adoption at most and every capturer stopped and encoder
// invalidated that is not the running stream's.
#include <gtest/gtest.h>

#include "tests/host/session/stream_start_rig.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::StartRig;
using test::refused;

TEST(StreamStart, StartedStreamAndWhatItHolds) {
  StartRig rig;
  rig.setDisplay(4269, 2400);
  rig.start();
  ASSERT_EQ(rig.started(), 1);
  const StreamInfo info = rig.s.messagesOf<ControlMessage::Started>()[0].value;
  EXPECT_EQ(info.pixelWidth, 3838);
  EXPECT_EQ(info.pixelHeight, 2158);
  EXPECT_EQ(info.pointWidth, 4269);
  EXPECT_EQ(info.fps, 60);
  EXPECT_EQ(info.codec, VideoCodec::h264);
  EXPECT_EQ(info.audioSampleRate, 48000);
  EXPECT_EQ(info.audioChannels, 2);
  ASSERT_EQ(rig.s.harness().eventsOf<HostSession::Streaming>().size(), 1u);
  ASSERT_EQ(rig.streamCapturers().size(), 1u);
  ASSERT_EQ(rig.streamCapturers()[0]->starts.size(), 1u);
  EXPECT_EQ(rig.streamCapturers()[0]->starts[0].displayID, 7u);
  EXPECT_EQ(rig.streamCapturers()[0]->starts[0].configuration.width, 3838);
  ASSERT_TRUE(rig.encoders[0]->settings.has_value());
  EXPECT_EQ(rig.encoders[0]->settings->bitrateMbps, 20);
  EXPECT_EQ(rig.inhibitor->liveHolds(), 1);
  EXPECT_EQ(rig.inhibitor->activityDeclarations(), 1);
  const auto calls = rig.s.injector().calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "display 7"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "position 2134.5,1200"), 1) << "the display's centre";

  // Pictures become frames on their way to the device.
  rig.streamCapturers()[0]->deliverPicture();
  rig.settle();
  EXPECT_EQ(rig.encoders[0]->pictures, 1);
  // The refine timer asks every 60 ms, on a queue of its own (the fake encoder fails an encode or a
  // refine on the host queue), and not after the stop.
  rig.advance(130ms);
  EXPECT_GE(rig.encoders[0]->refineCalls.size(), 2u);

  rig.s.session().end(std::nullopt, std::nullopt, SessionEndCause::hostQuit);
  rig.settle();
  const std::size_t refines = rig.encoders[0]->refineCalls.size();
  rig.advance(200ms);
  EXPECT_EQ(rig.encoders[0]->refineCalls.size(), refines);
  rig.expectOnlyRunning(std::nullopt);
  EXPECT_EQ(rig.inhibitor->liveHolds(), 0);
}

// This platform makes no virtual displays: a request for one streams the chosen physical display,
// at its own size.
TEST(StreamStart, AVirtualDisplayRequestMirrorsThePhysicalDisplay) {
  for (const DisplayMode mode : {DisplayMode::matchedVirtual, DisplayMode::extendedVirtual}) {
    SCOPED_TRACE(rawValue(mode));
    StartRig rig;
    rig.setDisplay(4269, 2400);
    StreamRequest request = StartRig::request();
    request.displayMode = mode;
    rig.start(request);
    ASSERT_EQ(rig.started(), 1);
    const StreamInfo info = rig.s.messagesOf<ControlMessage::Started>()[0].value;
    EXPECT_EQ(info.displayMode, DisplayMode::mirrorMain);
    EXPECT_EQ(info.pixelWidth, 3838);
    ASSERT_EQ(rig.streamCapturers().size(), 1u);
    EXPECT_EQ(rig.streamCapturers()[0]->starts[0].displayID, 7u);
  }
}

TEST(StreamStart, TwelveFailedAttemptsGiveUpAfterTheirWaits) {
  StartRig rig;
  rig.setDisplay(1920, 1080);
  rig.captureError = refused;
  rig.start();
  // Waits of 120, 240, ... 1,440 ms: 9,360 ms from the first failure to the give-up.
  rig.advance(9'359ms);
  ASSERT_EQ(rig.streamCapturers().size(), 12u) << "a fresh capturer for every attempt";
  for (const auto& capturer : rig.streamCapturers()) EXPECT_EQ(capturer->starts.size(), 1u);
  EXPECT_TRUE(rig.errors().empty());
  rig.advance(1ms);
  EXPECT_EQ(rig.errors(), (std::vector<std::string>{"Could not start streaming: capture refused"}));
  EXPECT_TRUE(rig.log.contains("stream start failed (display 7, 1920x1080): capture refused"));
  EXPECT_EQ(rig.started(), 0);
  rig.expectOnlyRunning(std::nullopt);
}

// A capture that fails its first starts (a display still coming up) streams from the attempt that
// succeeds, each attempt on a capturer that has not been started before.
TEST(StreamStart, AttemptsRecoverFromTransientFailures) {
  StartRig rig;
  rig.setDisplay(1920, 1080);
  rig.failingStarts = 3;
  rig.start();
  rig.advance(120ms + 240ms + 359ms);
  EXPECT_EQ(rig.started(), 0);
  rig.advance(1ms);
  EXPECT_EQ(rig.started(), 1);
  EXPECT_TRUE(rig.errors().empty());
  ASSERT_EQ(rig.streamCapturers().size(), 4u);
  for (const auto& capturer : rig.streamCapturers()) EXPECT_EQ(capturer->starts.size(), 1u);
  rig.expectOnlyRunning(0);
  rig.streamCapturers().back()->deliverPicture();
  rig.settle();
  EXPECT_EQ(rig.encoders[0]->pictures, 1) << "the successful capturer feeds the stream's encoder";
}

TEST(StreamStart, AnEncoderThatDoesNotOpenFailsAtOnce) {
  StartRig rig;
  rig.setDisplay(1920, 1080);
  rig.encoderError = "Could not open a video encoder (libx264: none)";
  rig.start();
  EXPECT_EQ(rig.errors(),
            (std::vector<std::string>{"Could not start streaming: Could not open a video encoder (libx264: none)"}));
  EXPECT_TRUE(rig.streamCapturers().empty()) << "no attempts";
  rig.expectOnlyRunning(std::nullopt);
}

TEST(StreamStart, ANewerStartDuringTheAttemptsEndsTheOlderSilently) {
  StartRig rig;
  rig.setDisplay(1920, 1080);
  rig.captureError = refused;
  rig.start();
  rig.advance(120ms + 240ms + 360ms + 480ms);  // attempt 5 has started
  ASSERT_EQ(rig.streamCapturers().size(), 5u);
  rig.captureError.reset();
  rig.start();
  rig.advance(10s);
  EXPECT_EQ(rig.streamCapturers().size(), 6u) << "no attempt after the newer start, one for it";
  EXPECT_EQ(rig.started(), 1);
  EXPECT_TRUE(rig.errors().empty());
  EXPECT_FALSE(rig.log.contains("stream start failed"));
  rig.expectOnlyRunning(1);
}

TEST(StreamStart, TheEndDuringTheDisplayPlanStartsNothing) {
  StartRig rig;
  rig.setDisplay(1920, 1080);
  HostSessionStreamTesting::startStream(rig.s.session(), StartRig::request());
  rig.s.session().end(std::nullopt, std::nullopt, SessionEndCause::hostQuit);
  rig.s.harness().queue().runReady();  // the end runs while the plan waits for the main thread
  rig.advance(1s);
  EXPECT_TRUE(rig.streamCapturers().empty());
  EXPECT_EQ(rig.s.harness().eventsOf<HostSession::Streaming>().size(), 0u);
}

TEST(StreamStart, CaptureStopsRestartThreeTimesThenTellTheDevice) {
  StartRig rig;
  rig.setDisplay(1920, 1080);
  rig.start();
  ASSERT_EQ(rig.started(), 1);
  const CaptureError gone{CaptureError::displayNotAvailable, "Display 7 not available for capture"};
  for (int stop = 1; stop <= 4; ++stop) {
    rig.streamCapturers().back()->stopBySelf(gone);
    rig.settle();
  }
  EXPECT_EQ(rig.started(), 4) << "three restarts";
  EXPECT_EQ(rig.errors(), (std::vector<std::string>{"Screen capture stopped: Display 7 not available for capture"}));
  EXPECT_TRUE(rig.log.contains("screen capture stopped: Display 7 not available for capture"));
  rig.expectOnlyRunning(std::nullopt);
  EXPECT_EQ(rig.inhibitor->liveHolds(), 0);
}

// The plan of an older start finds no display size only after a newer start has begun: it stays
// silent, and the newer one streams.
TEST(StreamStart, AnOutdatedStartWithoutADisplaySizeSaysNothing) {
  StartRig rig;
  HostSessionStreamTesting::startStream(rig.s.session(), StartRig::request());  // no display yet
  rig.main->post([&] {
    // Runs after the older plan and before its capture start.
    rig.setDisplay(1920, 1080);
    HostSessionStreamTesting::startStream(rig.s.session(), StartRig::request());
  });
  rig.advance(1s);
  EXPECT_EQ(rig.errors(), std::vector<std::string>{});
  EXPECT_EQ(rig.started(), 1);
  rig.expectOnlyRunning(0);

  StartRig alone;
  alone.start();
  EXPECT_EQ(alone.errors(), (std::vector<std::string>{"Could not determine the display size"}));
}

TEST(StreamStart, RequestsOutOfBoundsAndClamps) {
  StartRig rig;
  rig.setDisplay(1920, 1080);
  StreamRequest r = StartRig::request();
  r.viewportPixelWidth = 8193;
  rig.start(r);
  EXPECT_EQ(rig.errors(), (std::vector<std::string>{"Invalid viewport"}));
  EXPECT_TRUE(rig.streamCapturers().empty());

  r = StartRig::request();
  r.fps = 240;
  r.bitrateMbps = std::numeric_limits<double>::quiet_NaN();
  r.viewportPixelWidth = 8192;
  r.viewportPixelHeight = 8192;
  rig.start(r);
  ASSERT_EQ(rig.started(), 1);
  EXPECT_EQ(rig.s.messagesOf<ControlMessage::Started>()[0].value.fps, 120);
  EXPECT_EQ(rig.encoders[0]->settings->bitrateMbps, 30);
  EXPECT_EQ(rig.streamCapturers()[0]->starts[0].configuration.frameRate, 120);
}

}  // namespace
}  // namespace qs

// A stream start while the X server is not there yet, with the real X11 capturer: the attempts fail
// while there is no display, and once the server is up the next attempt's fresh capturer starts and
// the stream runs (a capturer refuses a second start, so reusing one would never recover).
#include <gtest/gtest.h>

#include "platform/linux/x11_capturer.h"
#include "tests/host/session/stream_start_rig.h"
#include "tests/support/xvfb_display.h"

// Last: Xlib defines names (Status, None, Bool) the project's headers use.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace qs {
namespace {

using namespace std::chrono_literals;

// The name atom of the server's first monitor (its display id); 0 when there is none.
std::uint32_t firstMonitor(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return 0;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  const std::uint32_t id = count > 0 ? static_cast<std::uint32_t>(monitors[0].name) : 0;
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  XCloseDisplay(d);
  return id;
}

TEST(StreamStartLateDisplay, AttemptsFailWhileTheServerIsAwayAndAFreshCapturerStartsOnceItIsUp) {
  XvfbDisplay xvfb("640x480x24");
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  // The server makes its monitor the same way at every start: its id is known before it is back.
  const std::uint32_t monitor = firstMonitor(xvfb.name());
  ASSERT_NE(monitor, 0u);
  xvfb.stop();

  std::atomic<int> attempts{0};
  test::StartRig rig([&](HostSession::Services& services) {
    services.makeCapturer = [&, name = xvfb.name()]() -> std::unique_ptr<Capturer> {
      ++attempts;
      return std::make_unique<X11Capturer>(name);
    };
  });
  HostDisplays::Found found;
  found.info.id = "A";
  found.info.name = "Screen";
  found.info.pixelWidth = found.info.width = 640;
  found.info.pixelHeight = found.info.height = 480;
  found.info.main = true;
  found.displayID = monitor;
  rig.displays->displays = {found};

  // The session made an idle capturer at its creation; each attempt makes one more.
  const int idle = attempts.load();
  HostSessionStreamTesting::startStream(rig.s.session(), test::StartRig::request());
  // Attempts follow one another after growing waits on virtual time; each failure comes back from
  // the capture thread.
  auto advanceUntil = [&](const std::function<bool()>& done) {
    for (int step = 0; step < 1000 && !done(); ++step) {
      rig.s.harness().advance(40ms);
      rig.s.harness().pumpUntil(done, 30ms);
    }
    return done();
  };
  ASSERT_TRUE(advanceUntil([&] { return attempts.load() - idle >= 3; }));
  EXPECT_EQ(rig.started(), 0);
  EXPECT_TRUE(rig.errors().empty()) << rig.errors().front();

  ASSERT_TRUE(xvfb.restart()) << xvfb.error();
  ASSERT_EQ(firstMonitor(xvfb.name()), monitor);
  ASSERT_TRUE(advanceUntil([&] { return rig.started() == 1 || !rig.errors().empty(); }));
  EXPECT_EQ(rig.started(), 1);
  EXPECT_TRUE(rig.errors().empty()) << rig.errors().front();
  EXPECT_LT(attempts.load() - idle, 13) << "the start gave up, or tried more than its twelve attempts";
  // The running capturer's first picture reaches the encoder.
  ASSERT_TRUE(advanceUntil([&] { return !rig.encoders.empty() && rig.encoders.back()->pictures >= 1; }));
}

}  // namespace
}  // namespace qs

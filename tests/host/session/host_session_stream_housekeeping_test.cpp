// The housekeeping beside a stream, on virtual time: the pointer position told every 0.5 s unless the
// device moved the pointer within 0.4 s or the pointer is on another display, statistics every
// second, the front application and text focus only when they change, the pointer shape as the
// monitor reports it, and nothing after the stream stopped.
#include <gtest/gtest.h>

#include "kit/wire/pointer_datagram.h"
#include "tests/host/session/stream_start_rig.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::StartRig;

struct Streaming : StartRig {
  Streaming() {
    setDisplay(1920, 1080);
    // The front application is the active window's, not the first of the list.
    MacWindow listed;
    listed.id = 5;
    listed.app = "Listed";
    listed.bundleID = "org.example.Listed";
    windows->setWindows({{listed, {}}});
    windows->setFront(WindowManager::FrontApplication{"org.example.Editor", "Text Editor"});
    cursor->pointerLocation = CursorMonitor::Point{480, 270};
    start();
    EXPECT_EQ(started(), 1);
  }
  template <typename Kind>
  std::size_t count() {
    settle();
    return s.messagesOf<Kind>().size();
  }
};

TEST(StreamHousekeeping, PointerPositionEveryHalfSecondWhileTheDeviceIsNotMovingIt) {
  Streaming r;
  r.advance(499ms);
  EXPECT_EQ(r.count<ControlMessage::CursorWarp>(), 0u);
  r.advance(1ms);
  ASSERT_EQ(r.count<ControlMessage::CursorWarp>(), 1u);
  EXPECT_EQ(r.s.messagesOf<ControlMessage::CursorWarp>()[0], (ControlMessage::CursorWarp{0.25, 0.25}));
  r.advance(500ms);
  EXPECT_EQ(r.count<ControlMessage::CursorWarp>(), 2u) << "also when the pointer did not move";

  // Pointer datagrams from the device: quiet until 0.4 s after the last one.
  auto flow = r.s.adoptFlow(PointerDatagram{1, 0.5f, 0.5f}.encoded());
  r.advance(300ms);
  r.s.datagrams().send(flow->endpoint(), PointerDatagram{2, 0.5f, 0.5f}.encoded());
  ASSERT_TRUE(r.s.harness().pumpUntil([&] {
    const auto calls = r.s.injector().calls();
    return std::find(calls.begin(), calls.end(), "move 2 0.5,0.5") != calls.end();
  }));
  r.advance(200ms);  // a tick 200 ms after the last pointer datagram
  EXPECT_EQ(r.count<ControlMessage::CursorWarp>(), 2u);
  r.advance(500ms);
  EXPECT_EQ(r.count<ControlMessage::CursorWarp>(), 3u);

  r.cursor->pointerLocation = CursorMonitor::Point{2500, 100};  // another display
  r.advance(1s);
  EXPECT_EQ(r.count<ControlMessage::CursorWarp>(), 3u);
}

TEST(StreamHousekeeping, StatisticsEverySecondAndFocusOnlyOnChange) {
  Streaming r;
  r.advance(500ms);
  EXPECT_EQ(r.count<ControlMessage::HostStats>(), 0u);
  EXPECT_EQ(r.count<ControlMessage::FrontApp>(), 1u);
  EXPECT_EQ(r.s.messagesOf<ControlMessage::FrontApp>()[0],
            (ControlMessage::FrontApp{"org.example.Editor", "Text Editor"}));
  EXPECT_EQ(r.count<ControlMessage::TextFocus>(), 1u);
  r.advance(500ms);
  EXPECT_EQ(r.count<ControlMessage::HostStats>(), 1u);
  r.advance(1s);
  EXPECT_EQ(r.count<ControlMessage::HostStats>(), 2u);
  r.s.harness().main().runReady();
  EXPECT_FALSE(r.s.harness().eventsOf<HostSession::Stats>().empty());
  EXPECT_EQ(r.s.harness().eventsOf<HostSession::Stats>()[0].line, "0 fps · 0.0 Mbit/s · encode 1.0 ms");

  // The same application with a new title is not told again; another application is.
  r.windows->setFront(WindowManager::FrontApplication{"org.example.Editor", "Text Editor (2)"});
  r.advance(1s);
  EXPECT_EQ(r.count<ControlMessage::FrontApp>(), 1u);
  r.windows->setFront(WindowManager::FrontApplication{"org.example.Terminal", std::string(70, 'T')});
  r.advance(500ms);
  ASSERT_EQ(r.count<ControlMessage::FrontApp>(), 2u);
  EXPECT_EQ(r.s.messagesOf<ControlMessage::FrontApp>()[1].name, std::string(64, 'T'));
  EXPECT_EQ(r.count<ControlMessage::TextFocus>(), 1u);
}

TEST(StreamHousekeeping, ShapesAreToldAndEverythingStopsWithTheStream) {
  Streaming r;
  r.cursor->showShape({Bytes{0x89, 'P', 'N', 'G'}, {3, 4}, {32, 32}});
  EXPECT_GE(r.count<ControlMessage::CursorShape>(), 1u);
  EXPECT_EQ(r.s.messagesOf<ControlMessage::CursorShape>().back().png, (Bytes{0x89, 'P', 'N', 'G'}));

  // A capture that stops for good ends the stream: no more housekeeping.
  for (int i = 0; i < 4; ++i) {
    r.streamCapturers().back()->stopBySelf(std::nullopt);
    r.settle();
  }
  EXPECT_EQ(r.errors(), (std::vector<std::string>{"Screen capture stopped: unknown"}));
  const auto warps = r.count<ControlMessage::CursorWarp>();
  const auto stats = r.count<ControlMessage::HostStats>();
  r.advance(3s);
  EXPECT_EQ(r.count<ControlMessage::CursorWarp>(), warps);
  EXPECT_EQ(r.count<ControlMessage::HostStats>(), stats);
  EXPECT_FALSE(r.cursor->running());
}

}  // namespace
}  // namespace qs

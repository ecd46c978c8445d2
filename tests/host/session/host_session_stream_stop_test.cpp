// A running stream's stop: it never waits for an encode, nothing of the stream reaches the send
// queue after it, and the diagnostic log gets the stream's summary with the pictures the capture
// dropped and the frames dropped unsent at a full socket.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kit/base/asio_executor.h"
#include "tests/host/session/stream_start_rig.h"
#include "tests/support/manual_executor.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::StartRig;

// Waits (really) until every task the queue had when called has run.
bool drained(Executor& queue) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  queue.post([done] { done->set_value(); });
  return ran.wait_for(20s) == std::future_status::ready;
}

TEST(StreamStop, TheEndDuringABlockedEncodeReturnsAtOnceAndNoFrameIsSentAfterIt) {
  // The send queue runs only when the test says: what is waiting there is what the stream sent.
  auto sendQueue = std::make_shared<ManualExecutor>();
  ExecutorPool capturePool(1);
  StartRig rig([&](HostSession::Services& services) { services.makeSendQueue = [sendQueue] { return sendQueue; }; });
  rig.captureQueue = capturePool.makeExecutor();
  rig.setDisplay(1920, 1080);
  rig.start();
  ASSERT_EQ(rig.started(), 1);
  const auto capturer = rig.streamCapturers().back();
  const auto encoder = rig.encoders.back();

  capturer->deliverPicture();
  ASSERT_TRUE(drained(*rig.captureQueue));
  ASSERT_EQ(sendQueue->pendingCount(), 1u) << "a picture of the running stream is sent";

  encoder->hold();
  capturer->deliverPicture();
  ASSERT_TRUE(encoder->waitUntilHeld());
  // A watchdog frees the encode should the end wait for it, so that the test fails instead of hanging.
  std::promise<void> endReturned;
  bool waited = false;
  std::thread watchdog([&, returned = endReturned.get_future()] {
    waited = returned.wait_for(20s) != std::future_status::ready;
    encoder->release();
  });
  rig.s.session().end(std::nullopt, std::nullopt, SessionEndCause::device);
  rig.s.harness().queue().runReady();  // the end, on the host queue
  endReturned.set_value();
  watchdog.join();
  EXPECT_FALSE(waited) << "the end waited for the encode";
  EXPECT_TRUE(capturer->stopped());

  ASSERT_TRUE(drained(*rig.captureQueue));
  EXPECT_EQ(encoder->pictures, 2) << "the encode under way finished";
  EXPECT_EQ(sendQueue->pendingCount(), 1u) << "its frame was sent after the end";
  rig.settle();
  EXPECT_TRUE(encoder->invalidated);
}

// A new start while the old stream's settle frame is encoding on its refine queue: the host queue
// goes on without waiting for it, and the old encoder is still invalidated once that refine is done.
TEST(StreamStop, ARestartDuringARefineNeitherWaitsForItNorLosesTheInvalidation) {
  ExecutorPool refinePool(1);
  StartRig rig([&](HostSession::Services& services) {
    services.makeRefineQueue = [&refinePool] { return std::shared_ptr<Executor>(refinePool.makeExecutor()); };
  });
  rig.setDisplay(1920, 1080);
  rig.start();
  ASSERT_EQ(rig.started(), 1);
  const auto first = rig.encoders.back();
  first->refinesWait = true;
  first->hold();
  ASSERT_TRUE(first->waitUntilHeld()) << "the refine timer ticks on its own queue";

  std::promise<void> startReturned;
  bool waited = false;
  std::thread watchdog([&, returned = startReturned.get_future()] {
    waited = returned.wait_for(20s) != std::future_status::ready;
    first->release();
  });
  rig.start();  // the host queue stops the stream and adopts the next one
  startReturned.set_value();
  watchdog.join();
  EXPECT_FALSE(waited) << "the host queue waited for the refine";
  EXPECT_EQ(rig.started(), 2);

  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!first->isInvalidated() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(first->isInvalidated()) << "the invalidation queued behind the refine was dropped";
}

TEST(StreamStop, TheSummaryCountsTheFramesSentAndWhatTheCaptureAndTheSocketDropped) {
  StartRig rig;
  rig.setDisplay(1920, 1080);
  rig.start();
  ASSERT_EQ(rig.started(), 1);
  // A socket that stays full: the first frame starts to leave, 16 wait, the oldest beyond go whole.
  auto flow = std::make_shared<test::RecordingFlow>();
  flow->setSpace(0);
  rig.s.session().adoptFlow(flow, test::kindOnly(DatagramType::pointer));
  const auto capturer = rig.streamCapturers().back();
  for (int i = 0; i < 3; ++i) capturer->deliverPicture();
  capturer->dropped = 4;
  EncodedFrame frame;
  frame.nalData.assign(100, 1);
  for (int i = 0; i < 17; ++i) HostSessionStreamTesting::sendVideoFrame(rig.s.session(), frame);
  rig.advance(2s);
  EXPECT_TRUE(rig.log.with("stream summary").empty()) << "no summary while the stream runs";

  // A new start replaces the stream: the old one is summed up, once.
  rig.start();
  ASSERT_EQ(rig.started(), 2);
  auto lines = rig.log.with("stream summary");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": stream summary: 2.0 s, 3 frames, 4 pictures dropped, 3 frames dropped unsent"),
            std::string::npos)
      << lines[0];
  // Each stream counts its own.
  rig.advance(1s);
  rig.start();
  lines = rig.log.with("stream summary");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(", 0 frames dropped unsent"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace qs

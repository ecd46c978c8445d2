// A stream end to end over loopback: the fake capturer's moving pictures, the real FFmpeg encoder
// (libx264), the session's send path on its own send queue and a direct flow, and the device
// reassembling with the kit's reassembler while 5 % of the video datagrams are lost (parity and
// resend requests repair them) and decoding with libavcodec. Every frame handed out decodes at the
// capture size and shows its picture; a hello yields an IDR frame; ffprobe sees no B-frames and
// BT.709 primaries; the sound arrives in numbered order as the capturer made it.
#include <gtest/gtest.h>

#include "kit/base/asio_executor.h"
#include "kit/base/clock.h"
#include "platform/linux/ffmpeg_encoder.h"
#include "tests/host/session/stream_device.h"
#include "tests/host/session/stream_start_rig.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

constexpr int width = 1280;
constexpr int height = 720;

struct EndToEnd {
  EndToEnd() {
    rig.setDisplay(width, height);
    StreamRequest request = test::StartRig::request();
    request.audio = true;
    // Opening the real encoder takes a while on a busy machine: wait for the stream, not for a time.
    HostSessionStreamTesting::startStream(rig.s.session(), request);
    EXPECT_TRUE(rig.s.waitFor<ControlMessage::Started>(30s));
    flow = rig.s.adoptFlow(test::kindOnly(DatagramType::hello));
    rig.s.harness().queue().runReady();
    rig.s.harness().main().runReady();
  }

  // The device's end on a direct flow.
  test::StreamDevice::Link link() {
    test::StreamDevice::Link l;
    l.pump = [this](const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
      rig.s.harness().pumpUntil(predicate, limit);
    };
    l.receive = [this](std::chrono::milliseconds limit) -> std::optional<Bytes> {
      auto datagram = rig.s.datagrams().socket().receive(limit);
      if (!datagram) return std::nullopt;
      return opener->open(*datagram).value_or(Bytes{});
    };
    l.send = [this](ByteView plaintext) { rig.s.datagrams().send(flow->endpoint(), plaintext); };
    l.deliverPicture = [this] {
      rig.s.harness().advance(16'667us);
      const std::uint64_t at = rig.main->now();
      rig.streamCapturers().back()->deliverPicture();
      return at;
    };
    return l;
  }

  ExecutorPool pool{2};
  test::StartRig rig{[this](HostSession::Services& services) {
    services.makeSendQueue = [this] { return std::shared_ptr<Executor>(pool.makeExecutor()); };
    // The encoder's clock is the capture times' (the main thread's virtual one).
    services.makeStreamEncoder = [main = services.main](VideoCodec codec,
                                                        VideoEncoder::OnFrame onFrame) -> std::shared_ptr<VideoEncoder> {
      return FfmpegEncoder::create(codec, std::move(onFrame), nullptr, [main] { return main->now(); },
                                   {codec == VideoCodec::h264 ? "libx264" : "libx265"});
    };
  }};
  std::shared_ptr<test::LoopbackFlow> flow;
  std::shared_ptr<DatagramOpener> opener = rig.s.deviceDatagramOpener();
  test::StreamDevice device{link()};
};

TEST(StreamEndToEnd, DirectStreamDecodesWithLossRepaired) {
  EndToEnd e;
  constexpr int pictures = 40;
  constexpr int helloAt = 20;
  for (int n = 0; n < pictures; ++n) {
    if (n == helloAt) e.device.hello();
    e.device.picture();
  }
  e.device.expectPictures(pictures, helloAt, width, height);
  e.device.expectStreamTags();
}

TEST(StreamEndToEnd, SoundArrivesInOrder) {
  EndToEnd e;
  auto capturer = e.rig.streamCapturers().back();
  for (int i = 0; i < 5; ++i) capturer->deliverSound(480);  // 10 ms each: 1,920 bytes
  // The sound goes out from the send queue's thread: wait for it, then for the rest.
  e.device.drain(false, test::StreamDevice::patience);
  const auto& sound = e.device.sound;
  ASSERT_EQ(sound.size(), 10u);  // 1,100 and 820 bytes a delivery
  Bytes samples;
  for (std::size_t i = 0; i < sound.size(); ++i) {
    const Bytes& d = sound[i];
    const std::uint32_t sequence = (std::uint32_t{d[1]} << 24) | (std::uint32_t{d[2]} << 16) | (std::uint32_t{d[3]} << 8) | d[4];
    EXPECT_EQ(sequence, i);
    samples.insert(samples.end(), d.begin() + 5, d.end());
  }
  ASSERT_EQ(samples.size(), 5u * 480 * 4);
  for (std::size_t frame = 0; frame < 5 * 480; ++frame) {
    const double v = 0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(frame) / 48000.0);
    const auto expected = static_cast<std::int16_t>(static_cast<float>(v) * 32767.0f);
    const auto left = static_cast<std::int16_t>(samples[frame * 4] | (samples[frame * 4 + 1] << 8));
    ASSERT_EQ(left, expected) << "sample frame " << frame << " (little-endian)";
  }
}

}  // namespace
}  // namespace qs

// A stream end to end over loopback: the fake capturer's moving pictures, the real FFmpeg encoder
// (libx264), the session's send path on its own send queue and a direct flow, and the device
// reassembling with the kit's reassembler while 5 % of the video datagrams are lost (parity and
// resend requests repair them) and decoding with libavcodec. Every frame handed out decodes at the
// capture size and shows its picture; a hello yields an IDR frame; ffprobe sees no B-frames and
// BT.709 primaries; the sound arrives in numbered order as the capturer made it.
#include <gtest/gtest.h>

#include <fstream>

#include "kit/base/asio_executor.h"
#include "kit/base/clock.h"
#include "kit/wire/video_reassembler.h"
#include "platform/linux/ffmpeg_encoder.h"
#include "tests/host/session/stream_start_rig.h"
#include "tests/platform/linux/stream_decoder.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

constexpr int width = 1280;
constexpr int height = 720;
// How long the device waits for a picture's datagrams, and the pause that ends a burst of them.
constexpr std::chrono::milliseconds patience = 10s;
constexpr std::chrono::milliseconds quiet = 60ms;

struct EndToEnd {
  EndToEnd() {
    rig.setDisplay(width, height);
    StreamRequest request = test::StartRig::request();
    request.audio = true;
    rig.start(request);
    EXPECT_EQ(rig.started(), 1);
    flow = rig.s.adoptFlow(test::kindOnly(DatagramType::hello));
    rig.settle();
  }

  // Takes what reached the device while the host's queues run, until the media datagrams have stopped
  // for a moment; with `awaited`, first waits (up to that long) for the first one, since encoding runs
  // on threads of its own, slower on a busy machine. Video datagrams are lost by a fixed pattern (one in
  // twenty) on their first pass only.
  void drain(bool lossy, std::chrono::milliseconds awaited = 0ms) {
    bool got = false;
    auto quietSince = std::chrono::steady_clock::now();
    rig.s.harness().pumpUntil([&] {
      while (auto datagram = rig.s.datagrams().socket().receive(1ms)) {
        auto plain = opener->open(*datagram);
        if (!plain || plain->empty()) continue;
        const auto kind = (*plain)[0];
        if (kind == static_cast<std::uint8_t>(DatagramType::audio)) {
          sound.push_back(*plain);
        } else if (kind == static_cast<std::uint8_t>(DatagramType::video) ||
                   kind == static_cast<std::uint8_t>(DatagramType::videoParity)) {
          if (lossy && ++videoDatagrams % 20 == 7) {
            ++lost;
          } else {
            take(reassembler.ingest(*plain, now));
          }
        } else {
          continue;
        }
        got = true;
        quietSince = std::chrono::steady_clock::now();
      }
      if (!got && awaited > 0ms) return false;
      return std::chrono::steady_clock::now() - quietSince > quiet;
    }, awaited + quiet);
  }
  // A frame the reassembler gave up on: the device says hello again, which brings a keyframe.
  void take(std::vector<VideoReassembler::Output> outputs) {
    for (auto& o : outputs) {
      if (o.frame) {
        frames.push_back(std::move(*o.frame));
      } else {
        ++keyframesAsked;
        rig.s.datagrams().send(flow->endpoint(), test::kindOnly(DatagramType::hello));
      }
    }
  }
  // One picture through the whole path, with the resend requests a lossy first pass needs.
  void picture() {
    rig.s.harness().advance(16'667us);
    captureTimes.push_back(rig.main->now());
    rig.streamCapturers().back()->deliverPicture();
    drain(true, patience);
    for (int round = 0; round < 6; ++round) {
      now += 20'000;
      const auto nacks = reassembler.nacks(now);
      for (const NackDatagram& nack : nacks) rig.s.datagrams().send(flow->endpoint(), nack.encoded());
      take(reassembler.poll(now));
      if (nacks.empty()) break;
      drain(false, patience);
    }
    now += 16'667;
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
  VideoReassembler reassembler;
  std::uint64_t now = 1'000'000;
  std::vector<EncodedFrame> frames;
  std::vector<Bytes> sound;
  std::vector<std::uint64_t> captureTimes;  // of picture n
  int videoDatagrams = 0;
  int lost = 0;
  int keyframesAsked = 0;
};

// Luma of a colour as the stream carries it (BT.709, limited range).
double lumaOf(FakeCapturer::Colour c) {
  return 16 + 219 * (0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue) / 255;
}

// The mean luma inside the changing block of the decoded picture.
double blockLuma(const AVFrame& picture) {
  double sum = 0;
  int count = 0;
  for (int y = FakeCapturer::blockY + 8; y < FakeCapturer::blockY + FakeCapturer::blockSide - 8; ++y) {
    for (int x = FakeCapturer::blockX + 8; x < FakeCapturer::blockX + FakeCapturer::blockSide - 8; ++x) {
      sum += picture.data[0][y * picture.linesize[0] + x];
      ++count;
    }
  }
  return sum / count;
}

TEST(StreamEndToEnd, DirectStreamDecodesWithLossRepaired) {
  EndToEnd e;
  constexpr int pictures = 40;
  constexpr int helloAt = 20;
  for (int n = 0; n < pictures; ++n) {
    if (n == helloAt) {
      e.rig.s.datagrams().send(e.flow->endpoint(), test::kindOnly(DatagramType::hello));
      e.drain(false);
    }
    e.picture();
  }
  EXPECT_GT(e.lost, 0);
  EXPECT_GE(e.frames.size(), static_cast<std::size_t>(pictures * 3 / 4)) << e.keyframesAsked << " keyframes asked";

  StreamDecoder decoder(VideoCodec::h264);
  bool sawHelloKeyframe = false;
  for (const EncodedFrame& frame : e.frames) {
    const auto found = std::find(e.captureTimes.begin(), e.captureTimes.end(), frame.captureMicros);
    ASSERT_NE(found, e.captureTimes.end()) << "a frame of no picture";
    const auto n = static_cast<std::uint64_t>(found - e.captureTimes.begin());
    ASSERT_TRUE(decoder.decode(frame)) << "frame " << n;
    EXPECT_EQ(decoder.picture()->width, width);
    EXPECT_EQ(decoder.picture()->height, height);
    EXPECT_GE(decoder.lumaPsnr(*FakeCapturer::makePicture(width, height, n)), 30.0) << "frame " << n;
    EXPECT_NEAR(blockLuma(*decoder.picture()), lumaOf(FakeCapturer::blockColour(n)), 8.0) << "frame " << n;
    if (n == helloAt) {
      sawHelloKeyframe = true;
      EXPECT_TRUE(frame.isKeyframe);
      const auto types = nalTypes(frame, VideoCodec::h264);
      EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "an IDR slice";
    }
  }
  EXPECT_TRUE(e.frames.front().isKeyframe);
  EXPECT_TRUE(sawHelloKeyframe);

  TempFolder folder;
  const std::string path = folder.path() + "/stream.h264";
  {
    std::ofstream out(path, std::ios::binary);
    for (const EncodedFrame& f : e.frames) {
      const Bytes b = annexB(f);
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
  }
  const std::string probe = runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                       "stream=has_b_frames,color_primaries -of default=nw=1 '" + path + "'");
  EXPECT_NE(probe.find("has_b_frames=0"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_primaries=bt709"), std::string::npos) << probe;
}

TEST(StreamEndToEnd, SoundArrivesInOrder) {
  EndToEnd e;
  auto capturer = e.rig.streamCapturers().back();
  for (int i = 0; i < 5; ++i) capturer->deliverSound(480);  // 10 ms each: 1,920 bytes
  e.drain(false);
  ASSERT_EQ(e.sound.size(), 10u);  // 1,100 and 820 bytes a delivery
  Bytes samples;
  for (std::size_t i = 0; i < e.sound.size(); ++i) {
    const Bytes& d = e.sound[i];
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

#pragma once
// The device's end of a stream in end-to-end tests, whatever the route: it reassembles the video
// datagrams with the kit's VideoReassembler while losing one in twenty on their first pass (parity
// and resend requests repair them), asks for a keyframe with a hello when a frame is given up, keeps
// the sound datagrams, and checks what it received: every frame handed out decodes (libavcodec) at
// the capture size and shows its picture, the changing block has its colour, a hello brought an IDR
// frame, and ffprobe sees no B-frames and BT.709 primaries.
//
// The route is a Link: how the host runs while the device waits, how the device's datagrams come
// and go, and how the host's capturer delivers its next picture.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "kit/wire/wire.h"
#include "kit/wire/encoded_frame.h"
#include "kit/wire/nack_datagram.h"
#include "kit/wire/video_reassembler.h"
#include "tests/platform/linux/stream_decoder.h"
#include "tests/support/fake_capturer.h"
#include "tests/support/temp_folder.h"

namespace qs::test {

class StreamDevice {
 public:
  // How long the device waits for a picture's datagrams, and the pause that ends a burst of them.
  static constexpr std::chrono::milliseconds patience{10'000};
  static constexpr std::chrono::milliseconds quiet{60};

  struct Link {
    // Runs the host until the predicate holds or the limit passed.
    std::function<void(const std::function<bool()>& predicate, std::chrono::milliseconds limit)> pump;
    // The next datagram from the host, opened; an empty one for a datagram that did not open;
    // absent when none came within the limit.
    std::function<std::optional<Bytes>(std::chrono::milliseconds limit)> receive;
    // Seals and sends one datagram to the host.
    std::function<void(ByteView plaintext)> send;
    // Moves the host's time on by one frame and has its capturer deliver the next picture; the
    // picture's capture time.
    std::function<std::uint64_t()> deliverPicture;
  };

  explicit StreamDevice(Link link) : link_(std::move(link)) {}

  // Takes what reaches the device while the host runs, until the media datagrams have stopped for a
  // moment; with `awaited`, first waits (up to that long) for the first one, since encoding runs on
  // threads of its own, slower on a busy machine. Video datagrams are lost by a fixed pattern (one
  // in twenty) on their first pass only.
  void drain(bool lossy, std::chrono::milliseconds awaited = std::chrono::milliseconds(0)) {
    bool got = false;
    auto quietSince = std::chrono::steady_clock::now();
    link_.pump([&] {
      while (auto plain = link_.receive(std::chrono::milliseconds(1))) {
        if (plain->empty()) continue;
        const auto kind = (*plain)[0];
        if (kind == static_cast<std::uint8_t>(DatagramType::audio)) {
          sound.push_back(*plain);
        } else if (kind == static_cast<std::uint8_t>(DatagramType::video) ||
                   kind == static_cast<std::uint8_t>(DatagramType::videoParity)) {
          if (lossy && ++videoDatagrams % 20 == 7) {
            ++lost;
          } else {
            take(reassembler_.ingest(*plain, now_));
          }
        } else {
          continue;
        }
        got = true;
        quietSince = std::chrono::steady_clock::now();
      }
      if (!got && awaited > std::chrono::milliseconds(0)) return false;
      return std::chrono::steady_clock::now() - quietSince > quiet;
    }, awaited + quiet);
  }

  // One picture through the whole path, with the resend requests a lossy first pass needs.
  void picture() {
    captureTimes.push_back(link_.deliverPicture());
    drain(true, patience);
    for (int round = 0; round < 6; ++round) {
      now_ += 20'000;
      const auto nacks = reassembler_.nacks(now_);
      for (const NackDatagram& nack : nacks) link_.send(nack.encoded());
      take(reassembler_.poll(now_));
      if (nacks.empty()) break;
      drain(false, patience);
    }
    now_ += 16'667;
  }

  // A hello as a device sends it when its picture is lost; the host answers with a keyframe.
  void hello() {
    const std::uint8_t kind = static_cast<std::uint8_t>(DatagramType::hello);
    link_.send(ByteView(&kind, 1));
    drain(false);
  }

  // Every frame handed out decodes at the capture size and shows its picture; the frame of picture
  // `helloAt` (the first after a hello) is an IDR frame. At least three quarters of the pictures
  // arrive.
  void expectPictures(int pictures, int helloAt, int width, int height) const {
    EXPECT_GT(lost, 0);
    EXPECT_GE(frames.size(), static_cast<std::size_t>(pictures * 3 / 4)) << keyframesAsked << " keyframes asked";
    ASSERT_FALSE(frames.empty());
    StreamDecoder decoder(VideoCodec::h264);
    bool sawHelloKeyframe = false;
    for (const EncodedFrame& frame : frames) {
      const auto found = std::find(captureTimes.begin(), captureTimes.end(), frame.captureMicros);
      ASSERT_NE(found, captureTimes.end()) << "a frame of no picture";
      const auto n = static_cast<std::uint64_t>(found - captureTimes.begin());
      ASSERT_TRUE(decoder.decode(frame)) << "frame " << n;
      EXPECT_EQ(decoder.picture()->width, width);
      EXPECT_EQ(decoder.picture()->height, height);
      EXPECT_GE(decoder.lumaPsnr(*FakeCapturer::makePicture(width, height, n)), 30.0) << "frame " << n;
      EXPECT_NEAR(blockLuma(*decoder.picture()), lumaOf(FakeCapturer::blockColour(n)), 8.0) << "frame " << n;
      if (static_cast<int>(n) == helloAt) {
        sawHelloKeyframe = true;
        EXPECT_TRUE(frame.isKeyframe);
        const auto types = nalTypes(frame, VideoCodec::h264);
        EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "an IDR slice";
      }
    }
    EXPECT_TRUE(frames.front().isKeyframe);
    EXPECT_TRUE(sawHelloKeyframe);
  }

  // ffprobe on the stream as received: no B-frames, BT.709 primaries.
  void expectStreamTags() const {
    TempFolder folder;
    const std::string path = folder.path() + "/stream.h264";
    {
      std::ofstream out(path, std::ios::binary);
      for (const EncodedFrame& f : frames) {
        const Bytes b = annexB(f);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
      }
    }
    const std::string probe = qs::runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                         "stream=has_b_frames,color_primaries -of default=nw=1 '" + path + "'");
    EXPECT_NE(probe.find("has_b_frames=0"), std::string::npos) << probe;
    EXPECT_NE(probe.find("color_primaries=bt709"), std::string::npos) << probe;
  }

  std::vector<EncodedFrame> frames;
  std::vector<Bytes> sound;
  std::vector<std::uint64_t> captureTimes;  // of picture n
  int videoDatagrams = 0;
  int lost = 0;
  int keyframesAsked = 0;

 private:
  // A frame the reassembler gave up on: the device says hello again, which brings a keyframe.
  void take(std::vector<VideoReassembler::Output> outputs) {
    for (auto& o : outputs) {
      if (o.frame) {
        frames.push_back(std::move(*o.frame));
      } else {
        ++keyframesAsked;
        const std::uint8_t kind = static_cast<std::uint8_t>(DatagramType::hello);
        link_.send(ByteView(&kind, 1));
      }
    }
  }

  // Luma of a colour as the stream carries it (BT.709, limited range).
  static double lumaOf(FakeCapturer::Colour c) {
    return 16 + 219 * (0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue) / 255;
  }

  // The mean luma inside the changing block of the decoded picture.
  static double blockLuma(const AVFrame& picture) {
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

  Link link_;
  VideoReassembler reassembler_;
  std::uint64_t now_ = 1'000'000;
};

}  // namespace qs::test

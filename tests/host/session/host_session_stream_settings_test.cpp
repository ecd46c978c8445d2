// The values a stream start derives from a request: the viewport bounds, the frame-rate and bit-rate
// clamps, the capture size of physical displays, the encoder's and the capturer's settings, and how
// the FFmpeg backend tags a stream asked for in Display P3.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <limits>
#include <vector>

#include "host/session/stream_settings.h"
#include "platform/linux/ffmpeg_encoder.h"

namespace qs {
namespace {

// Baseline request that passes the viewport check and lies inside both clamps, so a test changes
// only the fields it is about and any difference in the result comes from those. Audio is off
// unless asked for.
StreamRequest request(VideoCodec codec, bool tenBit, bool audio = false) {
  StreamRequest r;
  r.viewportPixelWidth = 1920;
  r.viewportPixelHeight = 1080;
  r.fps = 60;
  r.bitrateMbps = 20;
  r.codec = codec;
  r.tenBit = tenBit;
  r.audio = audio;
  return r;
}

// Each side has to lie in 1 to 8192, both ends included, and is judged on its own: 8192x8192
// passes, so there is no separate limit on the area, while 8193 on either side fails whatever the
// other is.
TEST(StreamSettings, ViewportBounds) {
  struct Row {
    std::int64_t width, height;
    bool valid;
  };
  const Row rows[] = {{0, 1080, false},    {1920, 0, false},    {8192, 8192, true}, {8193, 1080, false},
                      {1920, 8193, false}, {1, 1, true},        {-5, 100, false},   {8192, 1, true}};
  for (const Row& row : rows) {
    StreamRequest r = request(VideoCodec::h264, false);
    r.viewportPixelWidth = row.width;
    r.viewportPixelHeight = row.height;
    EXPECT_EQ(StreamSettings::viewportValid(r), row.valid) << row.width << "x" << row.height;
  }
}

// Frame rates are held to 30 to 120, so zero and negative values give 30 and 240 gives 120. Bit
// rates are held to 1 to 200, but NaN and infinity become 30 instead of going to an end of the
// range; fractions such as 12.5 survive.
TEST(StreamSettings, FrameRateAndBitRateClamps) {
  const std::pair<std::int64_t, int> rates[] = {{10, 30}, {0, 30}, {-1, 30}, {30, 30}, {60, 60}, {120, 120}, {240, 120}};
  for (const auto& [given, expected] : rates) EXPECT_EQ(StreamSettings::clampedFrameRate(given), expected) << given;

  const std::pair<double, double> bitrates[] = {{std::numeric_limits<double>::quiet_NaN(), 30},
                                                {std::numeric_limits<double>::infinity(), 30},
                                                {0.5, 1},
                                                {500, 200},
                                                {12.5, 12.5}};
  for (const auto& [given, expected] : bitrates) {
    StreamRequest r = request(VideoCodec::hevc, false);
    r.bitrateMbps = given;
    // A rate above the 120 limit shows that clamped() leaves fps alone; a caller that needs the
    // bounded rate has to get it from clampedFrameRate().
    r.fps = 240;
    const StreamRequest c = StreamSettings::clamped(r);
    EXPECT_EQ(c.bitrateMbps, expected) << given;
    EXPECT_EQ(c.fps, 240) << "the stored request keeps its frame rate as sent";
  }
}

// The longer side is limited to 3840 with the shape kept, then each side is rounded down to an
// even number. 5120x2880 scales by 0.75 to 3840x2160; 1921x1081 needs no scaling but still loses a
// pixel each way. A zero side gives 0x0, and 1x1 also rounds down to nothing.
TEST(StreamSettings, PhysicalCaptureSize) {
  struct Row {
    std::int64_t width, height;
    int capturedWidth, capturedHeight;
  };
  const Row rows[] = {
      {5120, 2880, 3840, 2160}, {3000, 2000, 3000, 2000}, {1921, 1081, 1920, 1080}, {2001, 3841, 2000, 3840},
      // 3840 / 4269 in double: 3838.0… × 2158.8…; integer arithmetic would give other figures.
      {4269, 2400, 3838, 2158}, {0, 1080, 0, 0},           {1, 1, 0, 0},
  };
  for (const Row& row : rows) {
    // The parentheses around the expected Size keep the comma inside its braces from splitting the
    // macro's arguments.
    EXPECT_EQ(StreamSettings::physicalCaptureSize(row.width, row.height),
              (StreamSettings::Size{row.capturedWidth, row.capturedHeight}))
        << row.width << "x" << row.height;
  }
}

// Ten-bit only takes effect for HEVC: an H.264 request with tenBit set still gets the High profile
// and 8-bit capture. Encoder and capturer are checked from the same request, since the pixel
// format captured has to match the depth encoded.
TEST(StreamSettings, EncoderSettingsFollowCodecAndDepth) {
  using P = EncoderSettings::ProfileLevel;
  struct Row {
    VideoCodec codec;
    bool tenBit;
    P profile;
    bool entropy;
    CaptureConfiguration::PixelFormat format;
  };
  const Row rows[] = {
      {VideoCodec::h264, false, P::h264High, true, CaptureConfiguration::PixelFormat::yuv420Video8},
      {VideoCodec::h264, true, P::h264High, true, CaptureConfiguration::PixelFormat::yuv420Video8},
      {VideoCodec::hevc, false, P::hevcMain, false, CaptureConfiguration::PixelFormat::yuv420Video8},
      {VideoCodec::hevc, true, P::hevcMain10, false, CaptureConfiguration::PixelFormat::yuv420Video10},
  };
  for (const Row& row : rows) {
    const StreamRequest r = request(row.codec, row.tenBit);
    // Size and rate differ from the request's 1920x1080 at 60, so the checks below prove that the
    // arguments are used and not the request's own fields.
    const EncoderSettings s = StreamSettings::encoderSettings({2560, 1440}, 90, r);
    EXPECT_EQ(s.width, 2560);
    EXPECT_EQ(s.height, 1440);
    EXPECT_EQ(s.codec, row.codec);
    EXPECT_TRUE(s.realTime);
    EXPECT_FALSE(s.allowFrameReordering);
    EXPECT_EQ(s.expectedFrameRate, 90);
    EXPECT_EQ(s.maximumRealTimeFrameRate, 90);
    EXPECT_EQ(s.maxKeyFrameInterval, 1'000'000);
    EXPECT_EQ(s.maxKeyFrameIntervalDuration, 100'000);
    EXPECT_EQ(s.profileLevel, row.profile);
    // The entropy mode is an H.264 setting, so it has to stay unset for HEVC.
    EXPECT_EQ(s.h264EntropyMode.has_value(), row.entropy);
    EXPECT_EQ(s.colorPrimaries, EncoderSettings::ColorPrimaries::p3D65);
    EXPECT_EQ(s.bitrateMbps, 20);

    const CaptureConfiguration c = StreamSettings::captureConfiguration({2560, 1440}, 90, r);
    EXPECT_EQ(c.pixelFormat, row.format);
    EXPECT_EQ(c.width, 2560);
    EXPECT_EQ(c.frameRate, 90);
    EXPECT_FALSE(c.scalesToFit);
    EXPECT_FALSE(c.showsCursor);
    EXPECT_EQ(c.queueDepth, 4);
  }
}

// Only capturesAudio follows the request; sample rate, channel count and the exclusion of the
// process's own sound are filled in either way.
TEST(StreamSettings, SoundSettingsWhetherOrNotAsked) {
  for (bool audio : {false, true}) {
    const CaptureConfiguration c = StreamSettings::captureConfiguration({1280, 720}, 30, request(VideoCodec::h264, false, audio));
    EXPECT_EQ(c.capturesAudio, audio);
    EXPECT_EQ(c.sampleRate, 48000);
    EXPECT_EQ(c.channelCount, 2);
    EXPECT_TRUE(c.excludesCurrentProcessAudio);
  }
}

// X11 pictures are sRGB: the FFmpeg backend tags a Display P3 request with BT.709 primaries.
TEST(StreamSettings, FfmpegTagsP3RequestsAsBt709) {
  // Declared before the encoder because the callback holds a reference to it, so it is destroyed
  // after the encoder.
  std::vector<EncodedFrame> frames;
  auto encoder = FfmpegEncoder::create(
      VideoCodec::h264, [&](EncodedFrame f) { frames.push_back(std::move(f)); }, nullptr, [] { return 0; },
      {"libx264"});
  const EncoderSettings settings =
      StreamSettings::encoderSettings({64, 48}, 30, StreamSettings::clamped(request(VideoCodec::h264, false)));
  ASSERT_EQ(settings.colorPrimaries, EncoderSettings::ColorPrimaries::p3D65);
  ASSERT_EQ(encoder->start(settings), std::nullopt);
  // Four bytes per pixel with no row padding, matching the bytesPerRow set below. The picture gets
  // a plain pointer into this vector, so the vector must stay alive and unresized while the
  // encoder reads it.
  std::vector<std::uint8_t> pixels(96 * 60 * 4, 0x80);
  auto picture = std::make_shared<PixelBuffer>();
  picture->width = 96;  // scaled to the stream size by the encoder
  picture->height = 60;
  picture->bytesPerRow = 96 * 4;
  picture->data = pixels.data();
  encoder->encode(picture, 0, 0);
  // The frames are read straight after this call without any wait, so the test depends on the
  // encoded picture having been delivered by the time it returns.
  encoder->invalidate();
  ASSERT_FALSE(frames.empty());
  // The decoder below starts with no earlier pictures, so it can only decode a keyframe.
  ASSERT_TRUE(frames[0].isKeyframe);

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
  Bytes stream;
  // The decoder is opened without extradata, so it is fed an Annex B stream: every NAL unit
  // follows a start code, and the parameter sets come ahead of the picture data that refers to
  // them.
  const std::uint8_t startCode[4] = {0, 0, 0, 1};
  for (const Bytes& set : frames[0].parameterSets) {
    stream.insert(stream.end(), startCode, startCode + 4);
    stream.insert(stream.end(), set.begin(), set.end());
  }
  // nalData holds units each preceded by a four-byte big-endian length, which is swapped for a
  // start code. A prefix of 00 00 01 02 means 258 bytes, so i moves on by 262 to the next prefix.
  for (std::size_t i = 0; i + 4 <= frames[0].nalData.size();) {
    // Widening to size_t before shifting keeps a high top byte from overflowing int.
    const std::size_t size = (std::size_t{frames[0].nalData[i]} << 24) | (std::size_t{frames[0].nalData[i + 1]} << 16) |
                             (std::size_t{frames[0].nalData[i + 2]} << 8) | frames[0].nalData[i + 3];
    stream.insert(stream.end(), startCode, startCode + 4);
    stream.insert(stream.end(), frames[0].nalData.begin() + static_cast<long>(i + 4),
                  frames[0].nalData.begin() + static_cast<long>(i + 4 + size));
    i += 4 + size;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  packet->data = stream.data();
  packet->size = static_cast<int>(stream.size());
  ASSERT_EQ(avcodec_send_packet(context, packet), 0);
  // A null packet puts the decoder into draining, so it hands out the picture it may be holding
  // back instead of asking for more input.
  avcodec_send_packet(context, nullptr);
  ASSERT_EQ(avcodec_receive_frame(context, frame), 0);
  // 64x48 rather than the 96x60 of the picture confirms that the encoder scaled it.
  EXPECT_EQ(frame->width, 64);
  EXPECT_EQ(frame->height, 48);
  // These values come from the decoded stream, so they show what a receiver would see, not merely
  // what the encoder was configured with. Transfer, matrix and limited range are checked too,
  // since primaries alone do not settle how colours are shown.
  EXPECT_EQ(frame->color_primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(frame->color_trc, AVCOL_TRC_BT709);
  EXPECT_EQ(frame->colorspace, AVCOL_SPC_BT709);
  EXPECT_EQ(frame->color_range, AVCOL_RANGE_MPEG);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
}

}  // namespace
}  // namespace qs

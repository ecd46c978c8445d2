#include "platform/linux/ffmpeg_encoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "tests/platform/linux/stream_decoder.h"
#include "tests/support/fake_capturer.h"
#include "tests/support/manual_executor.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/temp_folder.h"

// libx265 3.5 keeps some of its frame-filter buffers past x265_encoder_close; the leak is inside
// the library (one per opened encoder) and not ours to fix. Read by LeakSanitizer builds only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace qs {
namespace {

using namespace std::chrono_literals;

struct Variant {
  const char* name;
  const char* encoder;
  VideoCodec codec;
  bool tenBit;
};

const Variant variants[] = {
    {"x264", "libx264", VideoCodec::h264, false},
    {"x265", "libx265", VideoCodec::hevc, false},
    {"x265_10bit", "libx265", VideoCodec::hevc, true},
};

constexpr int width = 640, height = 360;

EncoderSettings settingsFor(const Variant& v, double mbps = 20) {
  EncoderSettings s;
  s.width = width;
  s.height = height;
  s.codec = v.codec;
  s.expectedFrameRate = s.maximumRealTimeFrameRate = 60;
  s.profileLevel = v.codec == VideoCodec::h264 ? EncoderSettings::ProfileLevel::h264High
                   : v.tenBit                  ? EncoderSettings::ProfileLevel::hevcMain10
                                               : EncoderSettings::ProfileLevel::hevcMain;
  if (v.codec == VideoCodec::hevc) s.h264EntropyMode.reset();
  s.bitrateMbps = mbps;
  return s;
}

// An encoder on virtual time: capture times and the encoder's clock are the manual executor's.
class EncoderRig {
 public:
  explicit EncoderRig(const Variant& v, double mbps = 20, std::vector<std::string> candidates = {},
                      FfmpegEncoder::RenderNodes renderNodes = {})
      : variant(v) {
    encoder = FfmpegEncoder::create(
        v.codec, [this](EncodedFrame f) { frames.push_back(std::move(f)); }, idle, [this] { return idle->now(); },
        candidates.empty() ? std::vector<std::string>{v.encoder} : std::move(candidates), std::move(renderNodes));
    startError = encoder->start(settingsFor(v, mbps));
  }
  // Encodes picture n (pictures are kept so PSNR can be measured against them).
  void encodePicture(std::uint64_t n) {
    auto picture = FakeCapturer::makePicture(width, height, n);
    pictures.push_back(picture);
    const std::uint64_t now = idle->now();
    encoder->encode(picture, static_cast<std::int64_t>(now), now);
    idle->advance(16ms);
  }

  const Variant& variant;
  std::shared_ptr<ManualExecutor> idle = std::make_shared<ManualExecutor>();
  std::vector<EncodedFrame> frames;
  std::vector<std::shared_ptr<const PixelBuffer>> pictures;
  std::shared_ptr<FfmpegEncoder> encoder;
  std::optional<std::string> startError;
};

class FfmpegEncoderTest : public ::testing::TestWithParam<Variant> {};

std::vector<std::size_t> keyframeIndices(const std::vector<EncodedFrame>& frames) {
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (frames[i].isKeyframe) keys.push_back(i);
  return keys;
}

TEST_P(FfmpegEncoderTest, IdrOnlyAtTheStartAndOnRequestAndKeyframesDecodeAlone) {
  EncoderRig rig(GetParam());
  ASSERT_EQ(rig.startError, std::nullopt);
  for (std::uint64_t n = 0; n < 12; ++n) {
    if (n == 7) rig.encoder->requestKeyframe();
    rig.encodePicture(n);
  }
  ASSERT_EQ(rig.frames.size(), 12u);
  EXPECT_EQ(keyframeIndices(rig.frames), (std::vector<std::size_t>{0, 7}));
  const VideoCodec codec = GetParam().codec;
  const std::vector<int> setTypes = codec == VideoCodec::h264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
  for (const EncodedFrame& f : rig.frames) {
    for (int type : nalTypes(f, codec)) {
      EXPECT_EQ(std::count(setTypes.begin(), setTypes.end(), type), 0) << "parameter set inside nalData";
    }
    EXPECT_EQ(f.parameterSets.empty(), !f.isKeyframe);
  }
  // The requested keyframe starts a fresh decoder on its own.
  StreamDecoder alone(codec);
  ASSERT_TRUE(alone.decode(rig.frames[7]));
  EXPECT_GE(alone.lumaPsnr(*rig.pictures[7]), 35.0);
  EXPECT_EQ(alone.picture()->width, width);

  StreamDecoder all(codec);
  for (std::size_t i = 0; i < rig.frames.size(); ++i) {
    ASSERT_TRUE(all.decode(rig.frames[i])) << "frame " << i;
    EXPECT_GE(all.lumaPsnr(*rig.pictures[i]), 35.0) << "frame " << i;
  }
}

TEST_P(FfmpegEncoderTest, FfprobeSeesNoBFramesBt709AndIntraOnlyWhereAsked) {
  EncoderRig rig(GetParam());
  ASSERT_EQ(rig.startError, std::nullopt);
  for (std::uint64_t n = 0; n < 10; ++n) {
    if (n == 4) rig.encoder->requestKeyframe();
    rig.encodePicture(n);
  }
  TempFolder folder;
  const std::string path = folder.path() + (GetParam().codec == VideoCodec::h264 ? "/s.h264" : "/s.hevc");
  {
    std::ofstream out(path, std::ios::binary);
    for (const EncodedFrame& f : rig.frames) {
      const Bytes b = annexB(f);
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
  }
  const std::string stream = runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                        "stream=has_b_frames,color_primaries,color_transfer,color_space,color_range,pix_fmt "
                                        "-of default=nw=1 '" + path + "'");
  EXPECT_NE(stream.find("has_b_frames=0"), std::string::npos) << stream;
  EXPECT_NE(stream.find("color_primaries=bt709"), std::string::npos) << stream;
  EXPECT_NE(stream.find("color_transfer=bt709"), std::string::npos) << stream;
  EXPECT_NE(stream.find("color_space=bt709"), std::string::npos) << stream;
  EXPECT_NE(stream.find("color_range=tv"), std::string::npos) << stream;
  if (GetParam().tenBit) {
    EXPECT_NE(stream.find("pix_fmt=yuv420p10le"), std::string::npos) << stream;
  }

  const std::string types = runCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type "
                                       "-of csv=p=0 '" + path + "' | tr -d ',\\n'");
  EXPECT_EQ(types, "IPPPIPPPPP");

  if (GetParam().codec == VideoCodec::h264) {
    const std::string trace = runCommand("ffmpeg -v trace -i '" + path +
                                         "' -c copy -bsf:v trace_headers -f null - 2>&1 | grep entropy_coding_mode_flag");
    EXPECT_NE(trace.find("= 1"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("= 0"), std::string::npos) << trace;
  }
}

TEST_P(FfmpegEncoderTest, KeyframeRequestOnAStillScreenResendsTheLastPicture) {
  EncoderRig rig(GetParam());
  ASSERT_EQ(rig.startError, std::nullopt);
  rig.encoder->requestKeyframe();  // before any picture: nothing to re-send
  rig.idle->advance(100ms);
  EXPECT_TRUE(rig.frames.empty());

  rig.encodePicture(0);
  rig.encodePicture(1);
  rig.idle->advance(100ms);
  rig.encoder->requestKeyframe();
  rig.idle->advance(29ms);
  EXPECT_EQ(rig.frames.size(), 2u);
  rig.idle->advance(1ms);
  ASSERT_EQ(rig.frames.size(), 3u);
  EXPECT_TRUE(rig.frames[2].isKeyframe);
  StreamDecoder alone(GetParam().codec);
  ASSERT_TRUE(alone.decode(rig.frames[2]));
  EXPECT_GE(alone.lumaPsnr(*rig.pictures[1]), 35.0);

  // Pictures keep coming: the next one is the keyframe and nothing is re-sent.
  rig.encoder->requestKeyframe();
  rig.encodePicture(2);
  rig.idle->advance(100ms);
  ASSERT_EQ(rig.frames.size(), 4u);
  EXPECT_TRUE(rig.frames[3].isKeyframe);
}

// A device flooding hellos on a still screen asks for a keyframe with each: one re-send per pending
// keyframe, however many requests came while it was pending.
TEST_P(FfmpegEncoderTest, AKeyframeRequestFloodCostsOneResendPerPendingKeyframe) {
  EncoderRig rig(GetParam());
  ASSERT_EQ(rig.startError, std::nullopt);
  rig.encodePicture(0);
  rig.idle->advance(100ms);
  for (int i = 0; i < 50; ++i) rig.encoder->requestKeyframe();
  rig.idle->advance(30ms);
  ASSERT_EQ(rig.frames.size(), 2u) << "one re-send for fifty requests";
  EXPECT_TRUE(rig.frames[1].isKeyframe);

  // A request every 5 ms for 300 ms: each re-send check serves every request before it.
  const std::size_t before = rig.frames.size();
  for (int i = 0; i < 60; ++i) {
    rig.encoder->requestKeyframe();
    rig.idle->advance(5ms);
  }
  rig.idle->advance(100ms);
  const std::size_t resent = rig.frames.size() - before;
  EXPECT_GE(resent, 9u);
  EXPECT_LE(resent, 11u) << "at most one per 30 ms check";
  for (std::size_t i = before; i < rig.frames.size(); ++i) EXPECT_TRUE(rig.frames[i].isKeyframe);
}

// Requests at 100 and 110 ms, a picture at 105 ms between them, then a still screen: the check the
// first request scheduled finds the picture too young, and the second request is still answered
// within 60 ms, by a re-send of that picture.
TEST_P(FfmpegEncoderTest, ARequestCoalescedIntoAPendingCheckIsAnsweredOnAStillScreen) {
  EncoderRig rig(GetParam());
  ASSERT_EQ(rig.startError, std::nullopt);
  const auto encodeAt = [&](std::uint64_t n) {
    auto picture = FakeCapturer::makePicture(width, height, n);
    const std::uint64_t now = rig.idle->now();
    rig.encoder->encode(picture, static_cast<std::int64_t>(now), now);
  };
  encodeAt(0);
  rig.idle->advance(100ms);
  rig.encoder->requestKeyframe();
  rig.idle->advance(5ms);
  encodeAt(1);
  rig.idle->advance(5ms);
  rig.encoder->requestKeyframe();
  ASSERT_EQ(rig.frames.size(), 2u);
  EXPECT_TRUE(rig.frames[1].isKeyframe) << "the picture after the first request";
  rig.idle->advance(60ms);
  ASSERT_EQ(rig.frames.size(), 3u) << "the second request was not answered";
  EXPECT_TRUE(rig.frames[2].isKeyframe);
  StreamDecoder alone(GetParam().codec);
  ASSERT_TRUE(alone.decode(rig.frames[2]));
  EXPECT_GE(alone.lumaPsnr(*FakeCapturer::makePicture(width, height, 1)), 35.0);
  // Answered once: the screen stays still and nothing more is sent.
  rig.idle->advance(1s);
  EXPECT_EQ(rig.frames.size(), 3u);
}

TEST_P(FfmpegEncoderTest, OneSettleFramePerStillPeriod) {
  auto log = std::make_shared<RecordingDiagnosticSink>();
  auto previous = installDiagnosticSink(log);
  EncoderRig rig(GetParam());
  ASSERT_EQ(rig.startError, std::nullopt);
  rig.encodePicture(0);  // advances 16 ms
  rig.encoder->refine(180'000);
  EXPECT_EQ(rig.frames.size(), 1u);
  rig.idle->advance(165ms);  // 181 ms after the picture
  rig.encoder->refine(180'000);
  EXPECT_EQ(rig.frames.size(), 2u);
  EXPECT_FALSE(rig.frames[1].isKeyframe);
  rig.idle->advance(1s);
  rig.encoder->refine(180'000);
  EXPECT_EQ(rig.frames.size(), 2u);
  rig.encodePicture(1);
  rig.idle->advance(200ms);
  rig.encoder->refine(180'000);
  EXPECT_EQ(rig.frames.size(), 4u);
  // Only encoders that cannot sharpen the settle frame say so, once.
  int lines = 0;
  for (const auto& l : log->lines()) lines += l.find("settle frame sent at normal quality") != std::string::npos;
  EXPECT_EQ(lines, std::string_view(GetParam().encoder) == "libx264" ? 0 : 1);
  installDiagnosticSink(previous);
}

TEST_P(FfmpegEncoderTest, NothingAfterInvalidate) {
  EncoderRig rig(GetParam());
  ASSERT_EQ(rig.startError, std::nullopt);
  rig.encodePicture(0);
  rig.encoder->invalidate();
  rig.encodePicture(1);
  rig.encoder->requestKeyframe();
  rig.idle->advance(1s);
  rig.encoder->refine(0);
  EXPECT_EQ(rig.frames.size(), 1u);
}

std::shared_ptr<const PixelBuffer> noise(std::mt19937& random) {
  auto memory = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * height * 4);
  for (auto& b : *memory) b = static_cast<std::uint8_t>(random());
  auto p = std::make_shared<PixelBuffer>();
  p->width = width;
  p->height = height;
  p->bytesPerRow = width * 4;
  p->data = memory->data();
  p->owner = memory;
  return p;
}

TEST_P(FfmpegEncoderTest, FrameSizesFollowANewRate) {
  EncoderRig rig(GetParam(), 1);
  ASSERT_EQ(rig.startError, std::nullopt);
  std::mt19937 random(7);
  auto run = [&](int count) {
    std::size_t bytes = 0;
    const std::size_t first = rig.frames.size();
    for (int i = 0; i < count; ++i) {
      const std::uint64_t now = rig.idle->now();
      rig.encoder->encode(noise(random), static_cast<std::int64_t>(now), now);
      rig.idle->advance(16ms);
    }
    for (std::size_t i = first + 1; i < rig.frames.size(); ++i) bytes += rig.frames[i].nalData.size();
    return bytes / std::max<std::size_t>(1, rig.frames.size() - first - 1);
  };
  run(10);
  const std::size_t low = run(10);
  rig.encoder->setBitrate(40);
  EXPECT_EQ(rig.encoder->bitrateMbps(), 40);
  // No keyframe request: encoders that reopen for a new rate do so at the next picture by themselves.
  const std::size_t changed = rig.frames.size();
  run(20);  // rate control settles on the new rate within a few frames
  const std::size_t high = run(10);
  EXPECT_GT(high, low * 4) << "low " << low << " high " << high;
  // Only the reopened encoder starts again with a keyframe; one that changes its rate while running
  // spends none.
  EXPECT_EQ(rig.frames[changed].isKeyframe, FfmpegEncoder::reopensForRate(GetParam().encoder));
  EXPECT_EQ(keyframeIndices(rig.frames), (FfmpegEncoder::reopensForRate(GetParam().encoder)
                                              ? std::vector<std::size_t>{0, changed}
                                              : std::vector<std::size_t>{0}));
}

// libx265 cannot take a new rate while running: the picture after the change is the new encoder's
// keyframe, made at the new rate's limits (its size), and the stream decodes across the change.
TEST(FfmpegEncoderRate, ARateChangeOnLibx265TakesEffectAtTheNextPicture) {
  EncoderRig rig(variants[1], 1);
  ASSERT_EQ(rig.startError, std::nullopt);
  std::mt19937 random(11);
  std::vector<std::shared_ptr<const PixelBuffer>> shown;
  auto encodeNoise = [&] {
    shown.push_back(noise(random));
    const std::uint64_t now = rig.idle->now();
    rig.encoder->encode(shown.back(), static_cast<std::int64_t>(now), now);
    rig.idle->advance(16ms);
  };
  for (int i = 0; i < 3; ++i) encodeNoise();
  rig.encoder->setBitrate(40);
  ASSERT_EQ(rig.frames.size(), 3u) << "nothing is encoded before the next picture";
  encodeNoise();
  encodeNoise();
  ASSERT_EQ(rig.frames.size(), 5u);
  EXPECT_EQ(keyframeIndices(rig.frames), (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(rig.encoder->encoderName(), "libx265");
  EXPECT_GT(rig.frames[3].nalData.size(), rig.frames[0].nalData.size() * 2)
      << "first keyframe " << rig.frames[0].nalData.size() << " bytes, after the change "
      << rig.frames[3].nalData.size();
  StreamDecoder decoder(VideoCodec::hevc);
  for (std::size_t i = 0; i < rig.frames.size(); ++i) EXPECT_TRUE(decoder.decode(rig.frames[i])) << "frame " << i;

  // A rate changed and changed back before the next picture costs no reopen.
  rig.encoder->setBitrate(10);
  rig.encoder->setBitrate(40);
  encodeNoise();
  EXPECT_FALSE(rig.frames.back().isKeyframe);
}

// The host queue steps the rate while the capture thread encodes: the step returns at once, without
// waiting for the encode, and the next picture is encoded at the new rate.
TEST(FfmpegEncoderRate, ARateStepDuringABlockedEncodeReturnsAtOnce) {
  for (const Variant& v : {variants[0], variants[1]}) {
    SCOPED_TRACE(v.name);
    std::promise<void> inFrame;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> frames{0};
    std::vector<std::size_t> sizes;
    auto idle = std::make_shared<ManualExecutor>();
    auto encoder = FfmpegEncoder::create(
        v.codec,
        [&](EncodedFrame f) {
          sizes.push_back(f.nalData.size());
          if (frames++ == 1) {
            inFrame.set_value();
            released.wait();
          }
        },
        idle, [idle] { return idle->now(); }, {v.encoder});
    ASSERT_EQ(encoder->start(settingsFor(v, 1)), std::nullopt);
    std::mt19937 random(3);
    std::vector<std::shared_ptr<const PixelBuffer>> pictures;
    for (int i = 0; i < 4; ++i) pictures.push_back(noise(random));
    encoder->encode(pictures[0], 0, 0);
    // The second picture's encode stops in its frame callback, with the encode lock held.
    std::thread capture([&] { encoder->encode(pictures[1], 16'000, 16'000); });
    inFrame.get_future().wait();
    auto step = std::async(std::launch::async, [&] {
      encoder->setBitrate(40);
      return encoder->bitrateMbps();
    });
    const bool returned = step.wait_for(10s) == std::future_status::ready;
    release.set_value();
    capture.join();
    EXPECT_TRUE(returned) << "the rate step waited for the encode";
    EXPECT_EQ(step.get(), 40);
    encoder->encode(pictures[2], 32'000, 32'000);
    encoder->encode(pictures[3], 48'000, 48'000);
    ASSERT_EQ(sizes.size(), 4u);
    EXPECT_GT(sizes[3], sizes[1] * 4) << "the new rate was not applied";
    encoder->invalidate();
  }
}

// Which encoders take a new rate by reopening; no GPU here, so the VA-API ones are checked by name.
TEST(FfmpegEncoderRate, EncodersThatCannotChangeTheirRateWhileRunningReopen) {
  const struct {
    const char* name;
    bool reopens;
  } cases[] = {{"libx264", false}, {"h264_nvenc", false}, {"hevc_nvenc", false},
               {"libx265", true},  {"h264_vaapi", true},  {"hevc_vaapi", true}};
  for (const auto& c : cases) EXPECT_EQ(FfmpegEncoder::reopensForRate(c.name), c.reopens) << c.name;
}

// A picture changes, then the screen stays still: the settle frame refines what the device shows,
// decoding closer to the picture than the frame before it, and the next change is encoded at the
// stream's quality again.
TEST(FfmpegEncoderSettle, TheSettleFrameIsSharperThanTheFrameBeforeIt) {
  EncoderRig rig(variants[0]);
  ASSERT_EQ(rig.startError, std::nullopt);
  std::mt19937 random(3);
  std::vector<std::shared_ptr<const PixelBuffer>> shown;
  auto change = [&] {
    shown.push_back(noise(random));
    const std::uint64_t now = rig.idle->now();
    rig.encoder->encode(shown.back(), static_cast<std::int64_t>(now), now);
    rig.idle->advance(16ms);
  };
  change();
  change();
  rig.idle->advance(200ms);
  rig.encoder->refine(180'000);
  shown.push_back(shown.back());
  change();
  ASSERT_EQ(rig.frames.size(), 4u);

  StreamDecoder decoder(VideoCodec::h264);
  std::vector<double> psnr;
  for (std::size_t i = 0; i < rig.frames.size(); ++i) {
    ASSERT_TRUE(decoder.decode(rig.frames[i])) << "frame " << i;
    psnr.push_back(decoder.lumaPsnr(*shown[i]));
  }
  EXPECT_FALSE(rig.frames[2].isKeyframe);
  EXPECT_GT(psnr[2], psnr[1] + 2.0) << "before " << psnr[1] << " dB, settle " << psnr[2] << " dB";
  EXPECT_LT(psnr[3], psnr[2] - 2.0) << "settle " << psnr[2] << " dB, the change after it " << psnr[3] << " dB";
}

INSTANTIATE_TEST_SUITE_P(Encoders, FfmpegEncoderTest, ::testing::ValuesIn(variants),
                         [](const auto& variant) { return std::string(variant.param.name); });

// The encoder's own lines, without those FFmpeg writes through it.
std::size_t ownLines(const ScopedDiagnosticRecorder& log) {
  const auto lines = log.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.starts_with("ffmpeg: "); }));
}

TEST(FfmpegEncoderSelection, FailedCandidatesAreLoggedAndSkipped) {
  auto log = std::make_shared<RecordingDiagnosticSink>();
  auto previous = installDiagnosticSink(log);
  EncoderRig rig(variants[0], 20, {"qs_no_such_encoder", "libx264"});
  EXPECT_EQ(rig.startError, std::nullopt);
  EXPECT_EQ(rig.encoder->encoderName(), "libx264");
  EXPECT_TRUE(log->contains("encoder qs_no_such_encoder not opened: not available in this FFmpeg"));

  EncoderRig none(variants[0], 20, {"qs_no_such_encoder"});
  ASSERT_TRUE(none.startError);
  EXPECT_NE(none.startError->find("qs_no_such_encoder"), std::string::npos);
  installDiagnosticSink(previous);
}

// What the codec library says about a refused setting reaches the diagnostic log.
TEST(FfmpegEncoderSelection, TheLibrarysOwnMessagesGoToTheDiagnosticLog) {
  auto log = std::make_shared<RecordingDiagnosticSink>();
  auto previous = installDiagnosticSink(log);
  auto encoder = FfmpegEncoder::create(
      VideoCodec::h264, [](EncodedFrame) {}, nullptr, [] { return 0; }, {"h264_vaapi"},
      [] { return std::vector<std::string>{"/nonexistent/renderD999"}; });
  EXPECT_TRUE(encoder->start(settingsFor(variants[0], 20)));
  bool fromLibrary = false;
  for (const auto& line : log->lines()) fromLibrary |= line.starts_with("ffmpeg: ") && line.find("renderD999") != std::string::npos;
  EXPECT_TRUE(fromLibrary) << "no line of the library's";
  installDiagnosticSink(previous);
}

TEST(FfmpegEncoderSelection, StandardOrderTriesHardwareFirst) {
  EXPECT_EQ(FfmpegEncoder::standardCandidates(VideoCodec::h264),
            (std::vector<std::string>{"h264_vaapi", "h264_nvenc", "libx264"}));
  EXPECT_EQ(FfmpegEncoder::standardCandidates(VideoCodec::hevc),
            (std::vector<std::string>{"hevc_vaapi", "hevc_nvenc", "libx265"}));
}

std::size_t linesWith(const RecordingDiagnosticSink& log, std::string_view text) {
  const auto lines = log.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// No GPU here: the VA-API candidates meet a machine without a render node, a node path that does not
// exist, and a node that is no GPU.
TEST(FfmpegEncoderSelection, WithoutAUsableVaDeviceTheSoftwareEncoderIsChosen) {
  TempFolder folder;
  const std::string fake = folder.path() + "/renderD128";
  std::ofstream(fake) << "not a GPU";
  const struct {
    const char* name;
    std::vector<std::string> nodes;
    std::string why;
  } cases[] = {
      {"no render node", {}, "not opened: no GPU render node"},
      {"missing node", {"/nonexistent/dri/renderD128"}, "not opened: no VA-API device on /nonexistent/dri/renderD128 ("},
      {"not a GPU", {fake}, "not opened: no VA-API device on " + fake + " ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Variant& v : {variants[0], variants[2]}) {
      SCOPED_TRACE(v.name);
      ScopedDiagnosticRecorder log;
      const std::string hardware = v.codec == VideoCodec::h264 ? "h264_vaapi" : "hevc_vaapi";
      EncoderRig rig(v, 20, {hardware, v.encoder}, [&] { return c.nodes; });
      ASSERT_EQ(rig.startError, std::nullopt);
      EXPECT_EQ(rig.encoder->encoderName(), v.encoder);
      EXPECT_EQ(linesWith(log.sink(), "encoder " + hardware + " " + c.why), 1u) << ::testing::PrintToString(log.lines());
      EXPECT_EQ(ownLines(log), 1u) << ::testing::PrintToString(log.lines());
      // The software encoder got a clean start: its first picture is a keyframe that decodes.
      rig.encodePicture(0);
      ASSERT_EQ(rig.frames.size(), 1u);
      EXPECT_TRUE(rig.frames[0].isKeyframe);
      StreamDecoder decoder(v.codec);
      ASSERT_TRUE(decoder.decode(rig.frames[0]));
      EXPECT_GE(decoder.lumaPsnr(*rig.pictures[0]), 35.0);
    }
  }
}

TEST(FfmpegEncoderSelection, AHardwareEncoderAloneThatCannotOpenFailsTheStartAtOnce) {
  ScopedDiagnosticRecorder log;
  int probes = 0;
  EncoderRig rig(variants[0], 20, {"h264_vaapi"}, [&] {
    ++probes;
    return std::vector<std::string>{"/nonexistent/dri/renderD128", "/nonexistent/dri/renderD129"};
  });
  ASSERT_TRUE(rig.startError);
  EXPECT_EQ(rig.startError->rfind("Could not open a video encoder (h264_vaapi: no VA-API device on "
                                  "/nonexistent/dri/renderD128 (",
                                  0),
            0u)
      << *rig.startError;
  EXPECT_NE(rig.startError->find("renderD129"), std::string::npos) << *rig.startError;
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(ownLines(log), 1u);
  EXPECT_EQ(rig.encoder->encoderName(), "");
  // Without a session nothing is encoded and nothing is retried.
  rig.encodePicture(0);
  rig.encoder->requestKeyframe();
  rig.idle->advance(1s);
  EXPECT_TRUE(rig.frames.empty());
  EXPECT_EQ(probes, 1);
}

TEST(FfmpegEncoderRate, ClampsLikeTheSession) {
  const struct {
    double in, out;
  } cases[] = {{0.5, 1}, {500, 200}, {std::nan(""), 30}, {12.5, 12.5}};
  for (const auto& c : cases) EXPECT_EQ(clampedBitrateMbps(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qs

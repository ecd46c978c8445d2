// The encoder's picture conversion: a 1920×1080 BGR0 screen picture into the 8-bit 4:2:0 frame
// libx264 (NV12) and libx265 (YUV420P) take, BT.709 from full to limited range. Ours (FrameConverter:
// the vectorised kernel, in row bands over the encoder's thread count) against libswscale as the
// converter used it before (the same picture into the same frame, SWS_BILINEAR at the same size, its
// own row bands over the same thread count), and both on one thread. Alternating rounds; prints the
// median milliseconds per picture of each and their ratio. What still differs: libswscale runs its
// general filter chain (the same result to within a level), ours a fixed 2×2 siting. Asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/linux/bt709_kernel.h"
#include "platform/linux/ffmpeg_encoder.h"
#include "platform/linux/frame_converter.h"

namespace {

constexpr int width = 1920, height = 1080;
constexpr int rounds = 7;
constexpr int picturesPerRound = 60;

// libswscale as the converter set it up: banded over `threads` by its own "threads" option.
class SwscaleConverter {
 public:
  SwscaleConverter(int threads, AVPixelFormat format) : source_(av_frame_alloc()) {
    context_ = sws_alloc_context();
    av_opt_set_int(context_, "srcw", width, 0);
    av_opt_set_int(context_, "srch", height, 0);
    av_opt_set_int(context_, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(context_, "dstw", width, 0);
    av_opt_set_int(context_, "dsth", height, 0);
    av_opt_set_int(context_, "dst_format", format, 0);
    av_opt_set_int(context_, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(context_, "threads", threads, 0);
    if (sws_init_context(context_, nullptr, nullptr) < 0) std::fprintf(stderr, "libswscale refused its settings\n");
    sws_setColorspaceDetails(context_, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709), 0,
                             0, 1 << 16, 1 << 16);
  }
  ~SwscaleConverter() {
    sws_freeContext(context_);
    av_frame_free(&source_);
  }
  SwscaleConverter(const SwscaleConverter&) = delete;
  SwscaleConverter& operator=(const SwscaleConverter&) = delete;

  void convert(const qs::PixelBuffer& picture, AVFrame& frame) {
    const std::size_t size = picture.bytesPerRow * static_cast<std::size_t>(picture.height);
    source_->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(picture.data), size, [](void*, std::uint8_t*) {},
                                       nullptr, AV_BUFFER_FLAG_READONLY);
    source_->data[0] = const_cast<std::uint8_t*>(picture.data);
    source_->linesize[0] = static_cast<int>(picture.bytesPerRow);
    source_->format = AV_PIX_FMT_BGR0;
    source_->width = picture.width;
    source_->height = picture.height;
    sws_scale_frame(context_, &frame, source_);
    av_frame_unref(source_);
  }

 private:
  SwsContext* context_ = nullptr;
  AVFrame* source_;
};

template <typename Convert>
double millisecondsPerPicture(Convert&& convert) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < picturesPerRound; ++i) convert();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
         picturesPerRound;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

const char* levelName(qs::Bt709Kernel::Level level) {
  switch (level) {
    case qs::Bt709Kernel::Level::avx2:
      return "AVX2";
    case qs::Bt709Kernel::Level::ssse3:
      return "SSSE3";
    case qs::Bt709Kernel::Level::portable:
      break;
  }
  return "portable";
}

}  // namespace

int main() {
  // A screen picture in the X11 layout: noise over a gradient (the cost does not depend on content).
  std::vector<std::uint8_t> memory(static_cast<std::size_t>(width) * height * 4);
  std::mt19937 random(1);
  for (std::size_t i = 0; i < memory.size(); ++i) {
    memory[i] = static_cast<std::uint8_t>((i / 4 % width) / 8 + i / 4 / width / 5 + random() % 64);
  }
  qs::PixelBuffer picture;
  picture.width = width;
  picture.height = height;
  picture.bytesPerRow = static_cast<std::size_t>(width) * 4;
  picture.data = memory.data();

  const int threads = qs::FfmpegEncoder::encoderThreads();
  std::printf("BGR0 → 4:2:0 BT.709 limited range, %dx%d, %d pictures a round, median of %d alternating rounds\n", width,
              height, picturesPerRound, rounds);
  std::printf("  kernel level: %s; banded runs use the encoder's thread count, %d\n", levelName(qs::Bt709Kernel::best()),
              threads);
  for (AVPixelFormat format : {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P}) {
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    for (int bands : {threads, 1}) {
      qs::FrameConverter ours(bands);
      SwscaleConverter theirs(bands, format);
      std::vector<double> ourTimes, theirTimes, ratios;
      for (int round = 0; round < rounds; ++round) {
        const double o = millisecondsPerPicture([&] { ours.convert(picture, *frame); });
        const double t = millisecondsPerPicture([&] { theirs.convert(picture, *frame); });
        ourTimes.push_back(o);
        theirTimes.push_back(t);
        ratios.push_back(t / o);
      }
      std::printf("  %-7s %d thread%s: ours %.3f ms, libswscale %.3f ms, ours %.1f× as fast (median of the rounds' "
                  "ratios)\n",
                  av_get_pix_fmt_name(format), bands, bands == 1 ? " " : "s", median(ourTimes), median(theirTimes),
                  median(ratios));
    }
    av_frame_free(&frame);
  }
  return 0;
}

#include "platform/linux/frame_converter.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>

#include "tests/platform/linux/bgr0_picture.h"

namespace qs {
namespace {

struct Frame {
  Frame(AVPixelFormat format, int width, int height) : frame(av_frame_alloc()) {
    frame->format = format;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
  }
  ~Frame() { av_frame_free(&frame); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  AVFrame* frame;
};

// The converter's result against libswscale converting the whole picture in one piece.
void oneConversion(const PixelBuffer& picture, AVFrame& frame) {
  SwsContext* context = sws_getContext(picture.width, picture.height, AV_PIX_FMT_BGR0, frame.width, frame.height,
                                       static_cast<AVPixelFormat>(frame.format), SWS_BILINEAR, nullptr, nullptr, nullptr);
  ASSERT_NE(context, nullptr);
  sws_setColorspaceDetails(context, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);
  const std::uint8_t* source[1] = {picture.data};
  const int stride[1] = {static_cast<int>(picture.bytesPerRow)};
  sws_scale(context, source, stride, 0, picture.height, frame.data, frame.linesize);
  sws_freeContext(context);
}

// The kernel converting the picture in one piece, into an NV12 or YUV420P frame of its size.
void oneKernelConversion(const PixelBuffer& picture, AVFrame& frame) {
  Bt709Kernel::convert(picture, FrameConverter::kernelPlanes(frame), 0, Bt709Kernel::chromaRows(picture.height),
                       Bt709Kernel::best());
}

bool takesKernel(const PixelBuffer& picture, const AVFrame& frame) {
  return picture.width == frame.width && picture.height == frame.height &&
         (frame.format == AV_PIX_FMT_NV12 || frame.format == AV_PIX_FMT_YUV420P);
}

// Sample (x, y) of component c (0 luma, 1 Cb, 2 Cr) in 8-bit or 10-bit units, whatever the layout.
int sample(const AVFrame& frame, int component, int x, int y) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  const AVComponentDescriptor& comp = d->comp[component];
  const int row = component == 0 ? y : y >> d->log2_chroma_h;
  const int column = component == 0 ? x : x >> d->log2_chroma_w;
  const std::uint8_t* at = frame.data[comp.plane] + row * frame.linesize[comp.plane] + column * comp.step + comp.offset;
  if (comp.depth <= 8) return *at;
  const int raw = at[0] | (at[1] << 8);
  return raw >> comp.shift;
}

struct Largest {
  int luma = 0, chroma = 0;
};

Largest largestDifference(const AVFrame& a, const AVFrame& b) {
  Largest largest;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(a.format));
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      largest.luma = std::max(largest.luma, std::abs(sample(a, 0, x, y) - sample(b, 0, x, y)));
      if ((x & ((1 << d->log2_chroma_w) - 1)) != 0 || (y & ((1 << d->log2_chroma_h) - 1)) != 0) continue;
      for (int c : {1, 2}) largest.chroma = std::max(largest.chroma, std::abs(sample(a, c, x, y) - sample(b, c, x, y)));
    }
  }
  return largest;
}

const AVPixelFormat formats[] = {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, AV_PIX_FMT_P010LE, AV_PIX_FMT_YUV420P10LE};

// Band edges, odd sizes (a last chroma row or column of one pixel) and padded rows: the frame is the
// one a single conversion of the whole picture makes: byte for byte where the kernel converts (8-bit
// frames of the picture's size), else libswscale's to within one level (in 8-bit levels; four for
// 10-bit formats), in luma and chroma alike.
TEST(FrameConverter, BandsMatchOneConversionOnEveryShape) {
  const struct {
    const char* name;
    int width, height, padding;
    int frameWidth, frameHeight;
  } cases[] = {
      {"rows a multiple of the bands", 640, 360, 0, 640, 360},
      {"odd size", 333, 257, 0, 333, 257},
      {"rows not a multiple of the bands, padded", 641, 301, 5, 641, 301},
      {"fewer rows than threads", 17, 3, 3, 17, 3},
      {"a chroma row per thread", 31, 7, 1, 31, 7},
      {"one pixel", 1, 1, 0, 1, 1},
      {"three by three", 3, 3, 2, 3, 3},
      {"scaled down", 640, 360, 8, 320, 180},
      {"scaled to an odd size", 641, 301, 0, 333, 257},
  };
  for (const auto& c : cases) {
    for (AVPixelFormat format : formats) {
      SCOPED_TRACE(std::string(c.name) + " " + av_get_pix_fmt_name(format));
      const int scale = av_pix_fmt_desc_get(format)->comp[0].depth > 8 ? 4 : 1;
      Bgr0Picture picture(c.width, c.height, c.padding, 7);
      picture.noise();
      Frame expected(format, c.frameWidth, c.frameHeight);
      const bool kernel = takesKernel(picture.buffer, *expected.frame);
      if (kernel) {
        oneKernelConversion(picture.buffer, *expected.frame);
      } else {
        oneConversion(picture.buffer, *expected.frame);
      }
      for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        FrameConverter converter(threads);
        Frame banded(format, c.frameWidth, c.frameHeight);
        ASSERT_TRUE(converter.convert(picture.buffer, *banded.frame));
        const Largest d = largestDifference(*banded.frame, *expected.frame);
        EXPECT_LE(d.luma, kernel ? 0 : scale);
        EXPECT_LE(d.chroma, kernel ? 0 : scale);
      }
    }
  }
}

// One converter across pictures whose size, frame size and format change, as an encoder that
// reopens sees them: each conversion is that of its own picture, not of the first one's settings.
TEST(FrameConverter, FollowsChangingPicturesAndFrames) {
  FrameConverter converter(4);
  const struct {
    int width, height, frameWidth, frameHeight;
    AVPixelFormat format;
  } steps[] = {
      {640, 360, 640, 360, AV_PIX_FMT_NV12},      {640, 360, 640, 360, AV_PIX_FMT_NV12},
      {333, 257, 333, 257, AV_PIX_FMT_NV12},      {640, 360, 320, 180, AV_PIX_FMT_NV12},
      {640, 360, 640, 360, AV_PIX_FMT_P010LE},    {17, 130, 17, 130, AV_PIX_FMT_YUV420P},
      {1280, 720, 1280, 720, AV_PIX_FMT_YUV420P}, {640, 360, 640, 360, AV_PIX_FMT_NV12},
  };
  std::uint32_t seed = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " to " << s.frameWidth << "x" << s.frameHeight
                                      << " " << av_get_pix_fmt_name(s.format));
    Bgr0Picture picture(s.width, s.height, 0, ++seed);
    picture.noise();
    Frame expected(s.format, s.frameWidth, s.frameHeight);
    const bool kernel = takesKernel(picture.buffer, *expected.frame);
    if (kernel) {
      oneKernelConversion(picture.buffer, *expected.frame);
    } else {
      oneConversion(picture.buffer, *expected.frame);
    }
    Frame banded(s.format, s.frameWidth, s.frameHeight);
    ASSERT_TRUE(converter.convert(picture.buffer, *banded.frame));
    const int scale = kernel ? 0 : av_pix_fmt_desc_get(s.format)->comp[0].depth > 8 ? 4 : 1;
    const Largest d = largestDifference(*banded.frame, *expected.frame);
    EXPECT_LE(d.luma, scale);
    EXPECT_LE(d.chroma, scale);
  }
}

// The stream is tagged BT.709 limited range: pure colours land where that matrix puts them (BT.601
// would put red at 81, green at 145).
TEST(FrameConverter, UsesTheBt709LimitedRangeMatrix) {
  const struct {
    const char* name;
    std::uint8_t blue, green, red;
    int y, cb, cr;
  } cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},   {"white", 255, 255, 255, 235, 128, 128},
      {"red", 0, 0, 255, 63, 102, 240},   {"green", 0, 255, 0, 173, 42, 26},
      {"blue", 255, 0, 0, 32, 240, 118},
  };
  FrameConverter converter(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bgr0Picture picture(64, 256, 0, 1);
    picture.fill(c.blue, c.green, c.red);
    Frame frame(AV_PIX_FMT_NV12, 64, 256);
    ASSERT_TRUE(converter.convert(picture.buffer, *frame.frame));
    for (int y : {0, 63, 64, 65, 255}) {
      EXPECT_NEAR(sample(*frame.frame, 0, 10, y), c.y, 1) << y;
      EXPECT_NEAR(sample(*frame.frame, 1, 10, y), c.cb, 1) << y;
      EXPECT_NEAR(sample(*frame.frame, 2, 10, y), c.cr, 1) << y;
    }
  }
}

TEST(FrameConverter, RefusesWhatItCannotConvert) {
  FrameConverter converter(4);
  Bgr0Picture picture(16, 16, 0, 1);
  picture.noise();
  Frame frame(AV_PIX_FMT_NV12, 16, 16);
  PixelBuffer empty = picture.buffer;
  empty.data = nullptr;
  EXPECT_FALSE(converter.convert(empty, *frame.frame));
  PixelBuffer flat = picture.buffer;
  flat.height = 0;
  EXPECT_FALSE(converter.convert(flat, *frame.frame));
  PixelBuffer shortRows = picture.buffer;
  shortRows.bytesPerRow = 16 * 4 - 1;
  EXPECT_FALSE(converter.convert(shortRows, *frame.frame));
  AVFrame* unallocated = av_frame_alloc();
  unallocated->format = AV_PIX_FMT_NV12;
  unallocated->width = unallocated->height = 16;
  EXPECT_FALSE(converter.convert(picture.buffer, *unallocated)) << "a frame without planes";
  av_frame_free(&unallocated);
  EXPECT_TRUE(converter.convert(picture.buffer, *frame.frame));
}

}  // namespace
}  // namespace qs

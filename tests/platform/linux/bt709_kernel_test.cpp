#include "platform/linux/bt709_kernel.h"

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/platform/linux/bgr0_picture.h"

namespace qs {
namespace {

using Level = Bt709Kernel::Level;

const Level levels[] = {Level::portable, Level::ssse3, Level::avx2};

const char* levelName(Level level) {
  return level == Level::avx2 ? "avx2" : level == Level::ssse3 ? "ssse3" : "portable";
}

// A 4:2:0 picture in three planes of exactly its size (chroma rounded up).
struct Yuv {
  Yuv(int w, int h)
      : width(w), height(h), chromaWidth((w + 1) / 2), chromaHeight((h + 1) / 2),
        y(static_cast<std::size_t>(w) * h), u(static_cast<std::size_t>(chromaWidth) * chromaHeight),
        v(u.size()) {}
  int width, height, chromaWidth, chromaHeight;
  std::vector<std::uint8_t> y, u, v;
  friend bool operator==(const Yuv&, const Yuv&) = default;
};

// The oracle: libswscale converting the whole picture in one piece, BT.709 from full to limited range.
Yuv byLibswscale(const PixelBuffer& picture) {
  Yuv out(picture.width, picture.height);
  SwsContext* context = sws_getContext(picture.width, picture.height, AV_PIX_FMT_BGR0, picture.width, picture.height,
                                       AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  EXPECT_NE(context, nullptr);
  if (context == nullptr) return out;
  sws_setColorspaceDetails(context, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);
  const std::uint8_t* source[1] = {picture.data};
  const int sourceStride[1] = {static_cast<int>(picture.bytesPerRow)};
  std::uint8_t* planes[3] = {out.y.data(), out.u.data(), out.v.data()};
  const int strides[3] = {out.width, out.chromaWidth, out.chromaWidth};
  sws_scale(context, source, sourceStride, 0, picture.height, planes, strides);
  sws_freeContext(context);
  return out;
}

// The kernel into YUV420P, or into NV12 taken apart into the same three planes. With `splits`, the
// ranges of chroma rows between them are converted apart, the later ones first.
Yuv byKernel(const PixelBuffer& picture, Level level, bool nv12, const std::vector<int>& splits = {}) {
  Yuv out(picture.width, picture.height);
  std::vector<std::uint8_t> interleaved(out.u.size() * 2);
  Bt709Kernel::Planes planes;
  planes.interleaved = nv12;
  planes.y = out.y.data();
  planes.yStride = out.width;
  planes.u = nv12 ? interleaved.data() : out.u.data();
  planes.uStride = nv12 ? 2 * out.chromaWidth : out.chromaWidth;
  planes.v = nv12 ? nullptr : out.v.data();
  planes.vStride = out.chromaWidth;
  std::vector<int> edges = {0};
  edges.insert(edges.end(), splits.begin(), splits.end());
  edges.push_back(Bt709Kernel::chromaRows(picture.height));
  for (std::size_t i = edges.size() - 1; i > 0; --i) {
    Bt709Kernel::convert(picture, planes, edges[i - 1], edges[i], level);
  }
  if (nv12) {
    for (std::size_t i = 0; i < out.u.size(); ++i) {
      out.u[i] = interleaved[2 * i];
      out.v[i] = interleaved[2 * i + 1];
    }
  }
  return out;
}

struct Largest {
  int luma = 0, chroma = 0;
};

Largest largestDifference(const Yuv& a, const Yuv& b) {
  Largest d;
  for (std::size_t i = 0; i < a.y.size(); ++i) d.luma = std::max(d.luma, std::abs(a.y[i] - b.y[i]));
  for (std::size_t i = 0; i < a.u.size(); ++i) {
    d.chroma = std::max({d.chroma, std::abs(a.u[i] - b.u[i]), std::abs(a.v[i] - b.v[i])});
  }
  return d;
}

enum class Content { noise, smooth };

// libswscale's result, to within 1 level of luma and 2 of chroma, with its chroma siting (the centre
// of each 2×2 block). Noise shows any difference of siting or filter at once. libswscale reads the
// pixel past an odd width, so odd widths repeat the last column in the padding; it resamples an odd
// height's chroma rows rather than halving them (and filters heights below 8 its own way), so those
// are compared on smooth pictures, where the rows it drifts by change chroma by less than a level.
TEST(Bt709Kernel, AgreesWithLibswscale) {
  const struct {
    const char* name;
    int width, height, padding;
    Content content;
  } cases[] = {
      {"a 1080p screen", 1920, 1080, 0, Content::noise},
      {"padded rows", 640, 360, 7, Content::noise},
      {"a width not a multiple of the vector step", 650, 40, 3, Content::noise},
      {"an odd width", 333, 64, 1, Content::noise},
      {"an odd height", 64, 37, 0, Content::smooth},
      {"an odd size, padded", 333, 257, 5, Content::smooth},
      {"fewer rows than the filter", 21, 3, 2, Content::smooth},
      {"one pixel", 1, 1, 1, Content::smooth},
  };
  for (const auto& c : cases) {
    Bgr0Picture picture(c.width, c.height, c.padding);
    if (c.content == Content::noise) {
      picture.noise();
    } else {
      picture.smooth();
    }
    picture.repeatLastColumn();
    const Yuv expected = byLibswscale(picture.buffer);
    for (Level level : levels) {
      if (!Bt709Kernel::supported(level)) continue;
      for (bool nv12 : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + ", " + levelName(level) + (nv12 ? ", NV12" : ", YUV420P"));
        const Largest d = largestDifference(byKernel(picture.buffer, level, nv12), expected);
        EXPECT_LE(d.luma, 1);
        EXPECT_LE(d.chroma, 2);
      }
    }
  }
}

// Pure colours land where libswscale puts them, at any size (BT.601 would put red at 81, green at 145).
TEST(Bt709Kernel, PureColoursAsLibswscale) {
  const struct {
    const char* name;
    std::uint8_t blue, green, red;
  } colours[] = {{"black", 0, 0, 0},       {"white", 255, 255, 255}, {"red", 0, 0, 255},    {"green", 0, 255, 0},
                 {"blue", 255, 0, 0},      {"grey", 128, 128, 128},  {"yellow", 0, 255, 255}, {"a tint", 200, 150, 100}};
  const struct {
    int width, height, padding;
  } sizes[] = {{5, 3, 1}, {641, 301, 3}, {64, 64, 0}};
  for (const auto& colour : colours) {
    for (const auto& size : sizes) {
      Bgr0Picture picture(size.width, size.height, size.padding);
      picture.fill(colour.blue, colour.green, colour.red);
      picture.repeatLastColumn();
      const Yuv expected = byLibswscale(picture.buffer);
      for (Level level : levels) {
        if (!Bt709Kernel::supported(level)) continue;
        SCOPED_TRACE(std::string(colour.name) + " " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                     " " + levelName(level));
        const Yuv got = byKernel(picture.buffer, level, true);
        const Largest d = largestDifference(got, expected);
        EXPECT_LE(d.luma, 1);
        EXPECT_LE(d.chroma, 1);
        // A flat colour is flat: the edges repeat what lies inside.
        EXPECT_EQ(std::count(got.y.begin(), got.y.end(), got.y[0]), static_cast<long>(got.y.size()));
        EXPECT_EQ(std::count(got.u.begin(), got.u.end(), got.u[0]), static_cast<long>(got.u.size()));
      }
    }
  }
}

// Every level gives the portable level's bytes, whatever the padding and fourth bytes hold: nothing
// outside the picture is read as colour. (Under AddressSanitizer, pictures without padding also show
// that nothing past the last row is read.)
TEST(Bt709Kernel, EveryLevelGivesTheSameBytesAndIgnoresPadding) {
  const struct {
    int width, height, padding;
  } shapes[] = {{1920, 1080, 0}, {650, 41, 3}, {333, 257, 0}, {17, 5, 2}, {16, 2, 0}, {15, 1, 1}, {1, 7, 0}};
  for (const auto& s : shapes) {
    Bgr0Picture picture(s.width, s.height, s.padding, 3);
    picture.noise();
    Bgr0Picture otherJunk(s.width, s.height, s.padding, 4);
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) std::copy_n(picture.at(x, y), 3, otherJunk.at(x, y));
    }
    for (bool nv12 : {true, false}) {
      const Yuv portable = byKernel(picture.buffer, Level::portable, nv12);
      for (Level level : levels) {
        if (!Bt709Kernel::supported(level)) continue;
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " " + levelName(level) +
                     (nv12 ? " NV12" : " YUV420P"));
        EXPECT_TRUE(byKernel(picture.buffer, level, nv12) == portable);
        EXPECT_TRUE(byKernel(otherJunk.buffer, level, nv12) == portable);
      }
    }
  }
}

// Ranges of chroma rows converted apart (as the converter's bands are) make the picture converted in
// one piece: each range reads the rows around it and writes only its own.
TEST(Bt709Kernel, RangesOfRowsMakeTheWholePicture) {
  const struct {
    int width, height;
    std::vector<int> splits;
  } cases[] = {{64, 40, {1, 7, 13}}, {33, 17, {4, 8}}, {20, 3, {1}}, {48, 64, {8, 16, 24}}};
  for (const auto& c : cases) {
    Bgr0Picture picture(c.width, c.height, 2, 5);
    picture.noise();
    for (Level level : levels) {
      if (!Bt709Kernel::supported(level)) continue;
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + levelName(level));
      const Yuv whole = byKernel(picture.buffer, level, true);
      const Yuv pieces = byKernel(picture.buffer, level, true, c.splits);
      EXPECT_TRUE(pieces == whole);
    }
  }
}

}  // namespace
}  // namespace qs

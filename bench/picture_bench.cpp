// Received-picture sanitising (check, decode, convert, re-encode) on a 3840 × 2160 screenshot-like
// picture and on a 40-megapixel screenshot-like one, against libpng's own decode plus encode of the same pictures at
// the same (default) zlib level, measured in the same run. The 40 MP time is the margin against the
// sender's 15 s idle limit: the receiver re-encodes after the last block, which is not acknowledged.

#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/rate_reporter.h"
#include "platform/qt/qt_picture_converter.h"

namespace {

using qs::Bytes;

// One test input: rows holds the source pixels, width * 4 bytes each, and png the same pixels
// encoded, which is what both benchmarks read.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Bytes> rows;  // RGBA
  Bytes png;
};

// Encodes 8-bit RGBA rows into memory. No compression level is set, so zlib's default applies; a
// libpng error gives an empty result.
Bytes encodeWithLibpng(std::uint32_t width, std::uint32_t height, const std::vector<Bytes>& rows) {
  Bytes out;
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(writer);
  // libpng reports errors by jumping back here, so the clean-up for a failed write sits in this
  // branch.
  if (setjmp(png_jmpbuf(writer))) {
    png_destroy_write_struct(&writer, &info);
    return {};
  }
  png_set_write_fn(
      writer, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(writer, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer, info);
  for (const Bytes& row : rows) png_write_row(writer, row.data());
  png_write_end(writer, nullptr);
  png_destroy_write_struct(&writer, &info);
  return out;
}

// Decodes without requesting any transformation, so rows keep the file's own layout. For the
// pictures made here that is 8-bit RGBA, which encodeWithLibpng takes back unchanged.
std::vector<Bytes> decodeWithLibpng(const Bytes& png) {
  struct Source {
    const Bytes* bytes;
    std::size_t at = 0;
  } source{&png};
  std::vector<Bytes> rows;
  png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(reader);
  if (setjmp(png_jmpbuf(reader))) {
    png_destroy_read_struct(&reader, &info, nullptr);
    return {};
  }
  png_set_read_fn(reader, &source, [](png_structp p, png_bytep out, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(p));
    // at never passes the size, so the subtraction cannot wrap. png_error does not return: it
    // jumps to the setjmp branch above, and the copy is never reached.
    if (s->bytes->size() - s->at < n) png_error(p, "short");
    std::memcpy(out, s->bytes->data() + s->at, n);
    s->at += n;
  });
  png_read_info(reader, info);
  // Needs the header read just before: an 8000 × 5000 picture gives 5000 rows of 32000 bytes.
  rows.assign(png_get_image_height(reader, info), Bytes(png_get_rowbytes(reader, info)));
  for (Bytes& row : rows) png_read_row(reader, row.data(), nullptr);
  png_read_end(reader, nullptr);
  png_destroy_read_struct(&reader, &info, nullptr);
  return rows;
}

// Flat panels, text-like runs of dark pixels and a few gradients, as a desktop screenshot has.
Picture screenshot(std::uint32_t width, std::uint32_t height) {
  Picture p{width, height, {}, {}};
  // A fixed seed makes the same picture in every run, so results stay comparable.
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    Bytes row(width * 4);
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = &row[x * 4];
      // Cells of 480 × 270 pixels, every third one along a row darker: x = 960, y = 270 gives 2 +
      // 1 = 3, a panel.
      const bool panel = (x / 480 + y / 270) % 3 == 0;
      std::uint8_t v = panel ? 236 : 250;
      // Text covers 14 of every 24 lines and 420 of every 600 columns; about one pixel in five
      // there turns dark. The generator steps only inside this area, and its higher bits are used
      // because the low ones repeat quickly.
      if (y % 24 < 14 && x % 600 < 420) {
        seed = seed * 1103515245 + 12345;
        if ((seed >> 16) % 5 == 0) v = 30;
      }
      px[0] = v;
      // Only columns 480 to 959 lose 40 in green. A dark pixel there wraps: 30 - 40 becomes 246.
      px[1] = static_cast<std::uint8_t>(v - (x / 480 == 1 ? 40 : 0));
      px[2] = static_cast<std::uint8_t>(x % 480 < 4 ? 120 : v);
      px[3] = 255;
    }
    p.rows.push_back(std::move(row));
  }
  p.png = encodeWithLibpng(width, height, p.rows);
  return p;
}

// Builds each picture on first use and keeps it, so both benchmarks share one input. References
// stay valid because map nodes do not move and nothing is erased. Any name but screenshot4k gives
// the 8000 × 5000 picture.
const Picture& picture(const std::string& name) {
  static std::map<std::string, Picture> pictures;
  auto it = pictures.find(name);
  if (it == pictures.end()) {
    // The 40 MP picture must still fit the 16 MiB limit as PNG, so it is screenshot-like too.
    it = pictures.emplace(name, name == "screenshot4k" ? screenshot(3840, 2160) : screenshot(8000, 5000)).first;
  }
  return it->second;
}

// The value is per iteration, 8.2944 for 3840 × 2160; the library multiplies it by the iteration
// count and divides by the time.
void setRate(benchmark::State& state, const Picture& p) {
  state.counters["MP/s"] = benchmark::Counter(double(p.width) * p.height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void ours(benchmark::State& state, const std::string& name) {
  static const qs::QtPictureConverter converter;
  // Fetched before the loop, so making the picture is not timed.
  const Picture& p = picture(name);
  for (auto _ : state) {
    auto out = converter.sanitised(p.png, p.width, p.height, nullptr);
    if (!out) state.SkipWithError("sanitised refused the picture");
    benchmark::DoNotOptimize(out);
  }
  setRate(state, p);
}

void raw(benchmark::State& state, const std::string& name) {
  const Picture& p = picture(name);
  for (auto _ : state) {
    const auto rows = decodeWithLibpng(p.png);
    auto out = encodeWithLibpng(p.width, p.height, rows);
    benchmark::DoNotOptimize(out);
  }
  setRate(state, p);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const char* name : {"screenshot4k", "screen40mp"}) {
    // Fixed counts keep the slow large picture to two passes instead of letting the library
    // choose.
    const int iterations = std::string(name) == "screen40mp" ? 2 : 5;
    benchmark::RegisterBenchmark((std::string(name) + "/ours").c_str(), ours, name)
        ->Unit(benchmark::kMillisecond)->Iterations(iterations);
    benchmark::RegisterBenchmark((std::string(name) + "/raw").c_str(), raw, name)
        ->Unit(benchmark::kMillisecond)->Iterations(iterations);
  }
  qs::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nsanitised (check, decode, sRGB, PNG encode) against libpng decode + encode, per CPU second:\n");
  for (const char* name : {"screenshot4k", "screen40mp"}) {
    double ourRate = 0;
    double rawRate = 0;
    for (const auto& [run, rate] : reporter.rates) {
      // Compares only the start of the name, since the library appends the iteration count to it.
      if (run.rfind(std::string(name) + "/ours", 0) == 0) ourRate = rate;
      if (run.rfind(std::string(name) + "/raw", 0) == 0) rawRate = rate;
    }
    // A run left out by a filter keeps rate 0 and prints as 0 instead of dividing by it. A ratio
    // below 1 means ours is slower.
    std::printf("  %-14s ours %.3f s, libpng %.3f s, ratio %.3f\n", name, ourRate > 0 ? 1 / ourRate : 0.0,
                rawRate > 0 ? 1 / rawRate : 0.0, rawRate > 0 ? ourRate / rawRate : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}

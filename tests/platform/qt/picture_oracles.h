#pragma once
// Independent oracles for the picture tests: libpng reads the PNGs the tests give and get, lcms2's
// transicc says what a colour becomes in sRGB.

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/platform/picture_converter.h"
#include "kit/base/bytes.h"
#include "tests/support/png_builder.h"

namespace qs {

struct LibpngImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bitDepth = 0;
  int colourType = 0;
  // Rows as stored after libpng's decoding, without transformations.
  std::vector<Bytes> rows;
  bool hasAlpha() const { return (colourType & PNG_COLOR_MASK_ALPHA) != 0; }
  std::size_t channels() const { return colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : colourType == PNG_COLOR_TYPE_RGB ? 3 : 1; }
};

// The whole picture as libpng reads it, through IEND; absent on any error, and when strict also on
// any benign error (libpng's default reading only warns about those).
inline std::optional<LibpngImage> decodeWithLibpng(ByteView png, bool strict = true) {
  struct Source {
    ByteView bytes;
    std::size_t at = 0;
  } source{png};
  png_structp reader = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, nullptr,
      [](png_structp p, png_const_charp) { std::longjmp(png_jmpbuf(p), 1); }, [](png_structp, png_const_charp) {});
  png_infop info = png_create_info_struct(reader);
  LibpngImage image;
  std::vector<png_bytep> pointers;
  if (setjmp(png_jmpbuf(reader))) {
    png_destroy_read_struct(&reader, &info, nullptr);
    return std::nullopt;
  }
  if (strict) png_set_benign_errors(reader, 0);
  png_set_read_fn(reader, &source, [](png_structp p, png_bytep out, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(p));
    if (s->bytes.size() - s->at < n) png_error(p, "read past the end");
    std::memcpy(out, s->bytes.data() + s->at, n);
    s->at += n;
  });
  png_read_info(reader, info);
  image.width = png_get_image_width(reader, info);
  image.height = png_get_image_height(reader, info);
  image.bitDepth = png_get_bit_depth(reader, info);
  image.colourType = png_get_color_type(reader, info);
  const std::size_t rowBytes = png_get_rowbytes(reader, info);
  image.rows.assign(image.height, Bytes(rowBytes));
  for (auto& row : image.rows) pointers.push_back(row.data());
  png_read_image(reader, pointers.data());
  png_read_end(reader, nullptr);
  png_destroy_read_struct(&reader, &info, nullptr);
  return image;
}

// What transicc makes of one colour ("200 100 50", or one grey value) from the profile at
// `profilePath` into sRGB, relative colorimetric; empty when it cannot run.
inline std::vector<double> transicc(const std::string& profilePath, const std::string& colour) {
  const std::string command =
      "echo '" + colour + "' | transicc -v0 -t1 -q -i'" + profilePath + "' -o'*sRGB' 2>/dev/null | tail -n 1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  if (::pclose(pipe) != 0) return {};
  std::istringstream in(output);
  std::vector<double> values;
  for (double v; in >> v;) values.push_back(v);
  return values;
}

// The data of an iCCP chunk carrying `profile`.
inline Bytes iccpChunkData(const Bytes& profile) {
  Bytes data = {'I', 'C', 'C', 0, 0};
  const Bytes compressed = PngBuilder::deflate(profile);
  data.insert(data.end(), compressed.begin(), compressed.end());
  return data;
}

// The decoded output, checked to be what every picture we hand out must be.
inline LibpngImage checkedOutput(const PictureConverter::Picture& picture) {
  const auto image = decodeWithLibpng(picture.png);
  EXPECT_TRUE(image.has_value()) << "libpng cannot read our PNG";
  if (!image) return {};
  EXPECT_EQ(image->bitDepth, 8);
  EXPECT_TRUE(image->colourType == PNG_COLOR_TYPE_RGB || image->colourType == PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(image->width, picture.width);
  EXPECT_EQ(image->height, picture.height);
  return *image;
}

}  // namespace qs

#pragma once
// Builds PNG files chunk by chunk with zlib, so tests can make valid pictures and damage them in
// exactly one place. Header-only: users link zlib (the transfer library brings it).

#include <zlib.h>

#include <cstdint>
#include <string_view>

#include "kit/base/bytes.h"

namespace qs {

class PngBuilder {
 public:
  PngBuilder() { out_.assign({137, 80, 78, 71, 13, 10, 26, 10}); }

  // colourType: 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA.
  PngBuilder& ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t bitDepth = 8,
                   std::uint8_t colourType = 6) {
    Bytes data;
    put32(data, width);
    put32(data, height);
    data.insert(data.end(), {bitDepth, colourType, 0, 0, 0});
    return chunk("IHDR", data);
  }

  PngBuilder& chunk(std::string_view type, ByteView data) {
    put32(out_, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = out_.size();
    out_.insert(out_.end(), type.begin(), type.end());
    out_.insert(out_.end(), data.begin(), data.end());
    const auto crc = crc32_z(0L, out_.data() + typeAt, out_.size() - typeAt);
    put32(out_, static_cast<std::uint32_t>(crc));
    return *this;
  }

  // Compresses `scanlines` (each row led by its filter byte) into one IDAT.
  PngBuilder& idat(ByteView scanlines, int level = Z_DEFAULT_COMPRESSION) {
    return chunk("IDAT", deflate(scanlines, level));
  }

  PngBuilder& iend() { return chunk("IEND", {}); }

  const Bytes& bytes() const { return out_; }

  static Bytes deflate(ByteView raw, int level = Z_DEFAULT_COMPRESSION) {
    uLongf size = compressBound(raw.size());
    Bytes out(size);
    compress2(out.data(), &size, raw.data(), raw.size(), level);
    out.resize(size);
    return out;
  }

  // Rows of `pixel` repeated, each led by filter byte 0.
  static Bytes solidScanlines(std::uint32_t width, std::uint32_t height, ByteView pixel) {
    Bytes rows;
    rows.reserve((1 + width * pixel.size()) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
      rows.push_back(0);
      for (std::uint32_t x = 0; x < width; ++x) rows.insert(rows.end(), pixel.begin(), pixel.end());
    }
    return rows;
  }

  // A complete 8-bit picture of one colour; the pixel's length picks grey, grey + alpha, RGB or RGBA.
  static Bytes solid(std::uint32_t width, std::uint32_t height, ByteView pixel) {
    static constexpr std::uint8_t colourTypes[] = {0, 0, 4, 2, 6};
    PngBuilder png;
    png.ihdr(width, height, 8, colourTypes[pixel.size()]).idat(solidScanlines(width, height, pixel)).iend();
    return png.bytes();
  }

  static void put32(Bytes& out, std::uint32_t value) {
    out.insert(out.end(), {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
                           std::uint8_t(value)});
  }

 private:
  Bytes out_;
};

}  // namespace qs

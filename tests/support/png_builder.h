#pragma once
// Builds PNG files chunk by chunk with zlib, so tests can make valid pictures and damage them in
// exactly one place. Header-only: users link zlib (the transfer library brings it).

#include <zlib.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "kit/base/bytes.h"

namespace qs {

class PngBuilder {
 public:
  PngBuilder() { out_.assign({137, 80, 78, 71, 13, 10, 26, 10}); }

  // colourType: 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA; interlace 1: Adam7.
  PngBuilder& ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t bitDepth = 8,
                   std::uint8_t colourType = 6, std::uint8_t interlace = 0) {
    Bytes data;
    put32(data, width);
    put32(data, height);
    data.insert(data.end(), {bitDepth, colourType, 0, 0, interlace});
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

  // The compressed image data of a picture of one colour (`pixel` holds one pixel's bytes), made
  // and deflated a row at a time: a picture at the size limits is hundreds of megabytes before
  // compression. Interlaced: the rows of the seven Adam7 passes in turn.
  static Bytes solidImageData(std::uint32_t width, std::uint32_t height, ByteView pixel, bool interlaced = false,
                              int level = 1) {
    struct Pass {
      std::uint32_t x0, y0, dx, dy;
    };
    static constexpr Pass adam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    static constexpr Pass whole[] = {{0, 0, 1, 1}};
    z_stream stream{};
    deflateInit(&stream, level);
    Bytes out;
    Bytes buffer(1 << 16);
    const auto feed = [&](ByteView data, int flush) {
      stream.next_in = const_cast<Bytef*>(data.data());
      stream.avail_in = static_cast<uInt>(data.size());
      do {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        ::deflate(&stream, flush);
        out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - stream.avail_out));
      } while (stream.avail_out == 0);
    };
    for (const Pass& pass : interlaced ? std::span<const Pass>(adam7) : std::span<const Pass>(whole)) {
      const std::uint32_t columns = width > pass.x0 ? (width - pass.x0 + pass.dx - 1) / pass.dx : 0;
      const std::uint32_t rows = height > pass.y0 ? (height - pass.y0 + pass.dy - 1) / pass.dy : 0;
      if (columns == 0 || rows == 0) continue;
      Bytes row{0};
      for (std::uint32_t x = 0; x < columns; ++x) row.insert(row.end(), pixel.begin(), pixel.end());
      for (std::uint32_t y = 0; y < rows; ++y) feed(row, Z_NO_FLUSH);
    }
    feed({}, Z_FINISH);
    deflateEnd(&stream);
    return out;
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

#pragma once
// BGR0 test pictures as the capturer hands them over: rows padded past the picture's width (as X11
// images are), each pixel's fourth byte undefined. The padding and fourth bytes hold junk a
// converter must not read as colour, unless a test asks for the padding to repeat the last column.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "host/platform/capturer.h"

namespace qs {

struct Bgr0Picture {
  Bgr0Picture(int width, int height, int paddingPixels, std::uint32_t seed = 1)
      : memory(static_cast<std::size_t>(width + paddingPixels) * 4 * static_cast<std::size_t>(height)),
        random(seed) {
    buffer.width = width;
    buffer.height = height;
    buffer.bytesPerRow = static_cast<std::size_t>(width + paddingPixels) * 4;
    buffer.data = memory.data();
    for (auto& b : memory) b = static_cast<std::uint8_t>(random());
  }
  std::uint8_t* at(int x, int y) { return memory.data() + static_cast<std::size_t>(y) * buffer.bytesPerRow + x * 4; }

  // Noise over a gradient.
  void noise() {
    paint([&](int x, int y, int c) { return (x * 3 + y * 5 + c * 80) / 2 + static_cast<int>(random() % 64); });
  }
  // Colours changing by a few levels from pixel to pixel, each channel its own way.
  void smooth() {
    const auto triangle = [](int t) { return t % 512 < 256 ? t % 512 : 511 - t % 512; };
    paint([&](int x, int y, int c) {
      return c == 0 ? triangle(x * 2 + y) : c == 1 ? triangle(x + y + 40) : triangle(x + y * 2 + 90);
    });
  }
  void fill(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    paint([&](int, int, int c) { return c == 0 ? blue : c == 1 ? green : red; });
  }
  // The padding pixels repeat the last column (libswscale reads one pixel past an odd width).
  void repeatLastColumn() {
    const int padding = static_cast<int>(buffer.bytesPerRow / 4) - buffer.width;
    for (int y = 0; y < buffer.height; ++y) {
      for (int x = buffer.width; x < buffer.width + padding; ++x) {
        for (int c = 0; c < 4; ++c) at(x, y)[c] = at(buffer.width - 1, y)[c];
      }
    }
  }

  std::vector<std::uint8_t> memory;
  PixelBuffer buffer;
  std::mt19937 random;

 private:
  template <typename Colour>
  void paint(Colour colour) {
    for (int y = 0; y < buffer.height; ++y) {
      for (int x = 0; x < buffer.width; ++x) {
        for (int c = 0; c < 3; ++c) at(x, y)[c] = static_cast<std::uint8_t>(colour(x, y, c));
      }
    }
  }
};

}  // namespace qs

#pragma once
// The conversion of a BGR0 screen picture into 8-bit 4:2:0 (NV12 or YUV420P) at the same size, with
// BT.709 coefficients from full-range RGB to limited-range YUV: luma per pixel, and chroma sited where
// libswscale puts it for an RGB source, at the centre of each 2×2 block (the mean of a pixel pair
// across, rows weighted 1, 3, 3, 1 down). Edges repeat the last column and row; nothing outside
// the picture's width × height is read, so row padding may hold anything.
//
// Fixed point throughout (luma coefficients at 2^8, within half a level of the exact value; chroma
// coefficients at 2^15, carried between rows with 5 fraction bits), the same integer steps at every
// level, so the vector levels give the portable level's bytes. Levels are chosen at run time from
// what the processor supports.
//
// Converting disjoint ranges of chroma rows from several threads at once is safe: each range reads
// the source rows it needs and writes only its own luma and chroma rows.

#include <cstddef>
#include <cstdint>

#include "host/platform/capturer.h"

namespace qs {

struct Bt709Kernel {
  enum class Level { portable, ssse3, avx2 };

  // Where the frame's planes are. NV12: `u` is the interleaved Cb/Cr plane and `v` is unused;
  // YUV420P: separate Cb and Cr planes.
  struct Planes {
    bool interleaved = false;
    std::uint8_t* y = nullptr;
    std::ptrdiff_t yStride = 0;
    std::uint8_t* u = nullptr;
    std::ptrdiff_t uStride = 0;
    std::uint8_t* v = nullptr;
    std::ptrdiff_t vStride = 0;
  };

  // The best level this processor runs.
  static Level best();
  // Whether this processor runs the level.
  static bool supported(Level level);
  // Chroma rows of a picture: (height + 1) / 2.
  static int chromaRows(int height) { return (height + 1) / 2; }

  // Converts chroma rows [firstChromaRow, endChromaRow) with the luma rows they cover. The picture
  // must have at least one pixel and rows of at least width × 4 bytes; the planes must hold the
  // picture's size (chroma rounded up).
  static void convert(const PixelBuffer& picture, const Planes& planes, int firstChromaRow, int endChromaRow,
                      Level level);
};

}  // namespace qs

#include "platform/linux/bt709_kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

namespace qs {

namespace {

// Luma coefficients at 2^8 (green's split in two, so that each byte pair's products stay within 16
// bits), chroma coefficients at 2^15. Chroma rows are kept between the horizontal and the vertical step as 16-bit
// values with 5 fraction bits; the 1, 3, 3, 1 weights add 3 more, taken off with rounding at the end.
constexpr int coefficientBits = 15;
constexpr int chromaFractionBits = 5;
// A pixel pair's sum is halved on the way: one more bit off.
constexpr int chromaRowShift = coefficientBits + 1 - chromaFractionBits;
constexpr int chromaRowRounding = 1 << (chromaRowShift - 1);
constexpr int verticalShift = chromaFractionBits + 3;
constexpr int verticalRounding = 1 << (verticalShift - 1);

constexpr int rounded(double v) { return v < 0 ? -static_cast<int>(-v + 0.5) : static_cast<int>(v + 0.5); }

constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
// Full-range RGB to limited range: luma spans 219 levels above 16, chroma 224 around 128.
constexpr int lumaBits = 8;
constexpr double lumaScale = 219.0 / 255 * (1 << lumaBits);
constexpr double chromaScale = 224.0 / 255 * (1 << coefficientBits);
constexpr int yR = rounded(kr * lumaScale), yG = rounded(kg * lumaScale), yB = rounded(kb * lumaScale);
constexpr int yG1 = (yG + 1) / 2, yG2 = yG / 2;
// Each chroma row's coefficients sum to exactly 0, so every grey lands on 128.
constexpr int uB = rounded(0.5 * chromaScale), uR = rounded(-kr / (2 * (1 - kb)) * chromaScale), uG = -(uB + uR);
constexpr int vR = rounded(0.5 * chromaScale), vB = rounded(-kb / (2 * (1 - kr)) * chromaScale), vG = -(vR + vB);
constexpr int lumaOffset = (16 << lumaBits) + (1 << (lumaBits - 1));
constexpr int chromaOffset = 128;

// Luma weights are signed bytes whose byte pairs (B and G, R and G) stay below 2^15 for any pixel,
// and a pixel's luma with its offset below 2^16; chroma weights fit 16 bits.
static_assert(yB + yG1 < 128 && yR + yG2 < 128 && (yB + yG + yR) * 255 + lumaOffset < (1 << 16));
static_assert(uB < (1 << coefficientBits) && vR < (1 << coefficientBits));

// One source row: luma of pixels [x, width) into `luma` (when given) and the chroma of their pairs
// into u and v at x / 2 (x even). The last pixel of an odd width pairs with itself.
void rowPortable(const std::uint8_t* source, int width, int x, std::uint8_t* luma, std::int16_t* u,
                 std::int16_t* v) {
  for (; x < width; x += 2) {
    const std::uint8_t* p = source + static_cast<std::ptrdiff_t>(x) * 4;
    const std::uint8_t* q = x + 1 < width ? p + 4 : p;
    if (luma != nullptr) {
      luma[x] = static_cast<std::uint8_t>((yB * p[0] + yG * p[1] + yR * p[2] + lumaOffset) >> lumaBits);
      if (x + 1 < width) {
        luma[x + 1] = static_cast<std::uint8_t>((yB * q[0] + yG * q[1] + yR * q[2] + lumaOffset) >> lumaBits);
      }
    }
    const int b = p[0] + q[0], g = p[1] + q[1], r = p[2] + q[2];
    u[x / 2] = static_cast<std::int16_t>((uB * b + uG * g + uR * r + chromaRowRounding) >> chromaRowShift);
    v[x / 2] = static_cast<std::int16_t>((vB * b + vG * g + vR * r + chromaRowRounding) >> chromaRowShift);
  }
}

std::uint8_t chromaSample(int a, int b, int c, int d) {
  const int sum = a + 3 * (b + c) + d;
  return static_cast<std::uint8_t>(std::clamp(((sum + verticalRounding) >> verticalShift) + chromaOffset, 0, 255));
}

// Chroma samples [i, count) of one output row from the four source rows' chroma around it.
void verticalPortable(const std::int16_t* const rows[4], int i, int count, std::uint8_t* out, int step) {
  for (; i < count; ++i) out[i * step] = chromaSample(rows[0][i], rows[1][i], rows[2][i], rows[3][i]);
}

using RowFunction = void (*)(const std::uint8_t*, int, std::uint8_t*, std::int16_t*, std::int16_t*);
// Both chroma rows of one output row: u and v each from its four source rows.
using VerticalFunction = void (*)(const std::int16_t* const u[4], const std::int16_t* const v[4], int count,
                                  std::uint8_t* uOut, std::uint8_t* vOut, bool interleaved);

void rowAllPortable(const std::uint8_t* source, int width, std::uint8_t* luma, std::int16_t* u, std::int16_t* v) {
  rowPortable(source, width, 0, luma, u, v);
}

// Both chroma rows' samples [i, count): the portable level, and the vector levels' tails.
void verticalRest(const std::int16_t* const u[4], const std::int16_t* const v[4], int i, int count, std::uint8_t* uOut,
                  std::uint8_t* vOut, bool interleaved) {
  if (interleaved) {
    verticalPortable(u, i, count, uOut, 2);
    verticalPortable(v, i, count, uOut + 1, 2);
  } else {
    verticalPortable(u, i, count, uOut, 1);
    verticalPortable(v, i, count, vOut, 1);
  }
}

void verticalAllPortable(const std::int16_t* const u[4], const std::int16_t* const v[4], int count, std::uint8_t* uOut,
                         std::uint8_t* vOut, bool interleaved) {
  verticalRest(u, v, 0, count, uOut, vOut, interleaved);
}

// ---- SSSE3: eight pixels a step ----

// Helpers are inlined into their level's loops: a call per eight pixels costs more than their work.
#define QS_VECTOR_HELPER(level) inline __attribute__((always_inline, target(level)))

// Bytes of four pixels as [B G R G] each, for the luma coefficients [yB, yG1, yR, yG2].
#define QS_LUMA_ORDER 0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13
// Bytes of two pixel pairs as [B B' G G' R R' X X'] each, for sums of a pair's channels.
#define QS_PAIR_ORDER 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15
#define QS_LUMA_WEIGHTS yB, yG1, yR, yG2, yB, yG1, yR, yG2, yB, yG1, yR, yG2, yB, yG1, yR, yG2
#define QS_PAIR_WEIGHTS 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0

// Four pixels' luma halves: [B·yB + G·yG1, R·yR + G·yG2] each, as 16-bit.
QS_VECTOR_HELPER("ssse3") __m128i lumaHalvesSsse3(__m128i pixels) {
  return _mm_maddubs_epi16(_mm_shuffle_epi8(pixels, _mm_setr_epi8(QS_LUMA_ORDER)), _mm_setr_epi8(QS_LUMA_WEIGHTS));
}

// Two pixel pairs as [Cb of pair 0, Cb of pair 1, Cr of pair 0, Cr of pair 1].
QS_VECTOR_HELPER("ssse3") __m128i chromaOf4Ssse3(__m128i pixels, __m128i uCoefficients, __m128i vCoefficients,
                                                        __m128i rounding) {
  const __m128i sums =
      _mm_maddubs_epi16(_mm_shuffle_epi8(pixels, _mm_setr_epi8(QS_PAIR_ORDER)), _mm_setr_epi8(QS_PAIR_WEIGHTS));
  const __m128i both = _mm_hadd_epi32(_mm_madd_epi16(sums, uCoefficients), _mm_madd_epi16(sums, vCoefficients));
  return _mm_srai_epi32(_mm_add_epi32(both, rounding), chromaRowShift);
}

__attribute__((target("ssse3"))) void rowSsse3(const std::uint8_t* source, int width, std::uint8_t* luma,
                                               std::int16_t* u, std::int16_t* v) {
  const __m128i uCoefficients = _mm_setr_epi16(uB, uG, uR, 0, uB, uG, uR, 0);
  const __m128i vCoefficients = _mm_setr_epi16(vB, vG, vR, 0, vB, vG, vR, 0);
  const __m128i offset = _mm_set1_epi16(static_cast<short>(lumaOffset));
  const __m128i rounding = _mm_set1_epi32(chromaRowRounding);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const std::uint8_t* at = source + static_cast<std::ptrdiff_t>(x) * 4;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
    if (luma != nullptr) {
      // The halves' sum wraps past 32767; it is read back as unsigned.
      const __m128i scaled = _mm_add_epi16(_mm_hadd_epi16(lumaHalvesSsse3(a), lumaHalvesSsse3(b)), offset);
      const __m128i y16 = _mm_srli_epi16(scaled, lumaBits);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(luma + x), _mm_packus_epi16(y16, y16));
    }
    const __m128i ca = chromaOf4Ssse3(a, uCoefficients, vCoefficients, rounding);
    const __m128i cb = chromaOf4Ssse3(b, uCoefficients, vCoefficients, rounding);
    const __m128i uv = _mm_packs_epi32(_mm_unpacklo_epi64(ca, cb), _mm_unpackhi_epi64(ca, cb));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(uv, 8));
  }
  rowPortable(source, width, x, luma, u, v);
}

QS_VECTOR_HELPER("ssse3") __m128i verticalOf8Ssse3(const std::int16_t* const rows[4], int i) {
  const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + i));
  const __m128i upper = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[1] + i));
  const __m128i lower = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2] + i));
  const __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[3] + i));
  const __m128i middle = _mm_add_epi16(upper, lower);
  const __m128i sum = _mm_add_epi16(_mm_add_epi16(top, bottom), _mm_add_epi16(middle, _mm_add_epi16(middle, middle)));
  const __m128i scaled = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(verticalRounding)), verticalShift);
  return _mm_add_epi16(scaled, _mm_set1_epi16(chromaOffset));
}

__attribute__((target("ssse3"))) void verticalSsse3(const std::int16_t* const u[4], const std::int16_t* const v[4],
                                                    int count, std::uint8_t* uOut, std::uint8_t* vOut,
                                                    bool interleaved) {
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i u8 = _mm_packus_epi16(verticalOf8Ssse3(u, i), verticalOf8Ssse3(u, i + 8));
    const __m128i v8 = _mm_packus_epi16(verticalOf8Ssse3(v, i), verticalOf8Ssse3(v, i + 8));
    if (interleaved) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(uOut + 2 * i), _mm_unpacklo_epi8(u8, v8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(uOut + 2 * i + 16), _mm_unpackhi_epi8(u8, v8));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(uOut + i), u8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(vOut + i), v8);
    }
  }
  verticalRest(u, v, i, count, uOut, vOut, interleaved);
}

// ---- AVX2: sixteen pixels a step, in two 128-bit lanes of four pixels per register ----

QS_VECTOR_HELPER("avx2") __m256i lumaHalvesAvx2(__m256i pixels) {
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(pixels, _mm256_setr_epi8(QS_LUMA_ORDER, QS_LUMA_ORDER)),
                              _mm256_setr_epi8(QS_LUMA_WEIGHTS, QS_LUMA_WEIGHTS));
}

// Eight pixels as [Cb of their four pairs, Cr of their four pairs].
QS_VECTOR_HELPER("avx2") __m256i chromaOf8Avx2(__m256i pixels, __m256i uCoefficients, __m256i vCoefficients,
                                                      __m256i rounding) {
  const __m256i sums = _mm256_maddubs_epi16(_mm256_shuffle_epi8(pixels, _mm256_setr_epi8(QS_PAIR_ORDER, QS_PAIR_ORDER)),
                                            _mm256_setr_epi8(QS_PAIR_WEIGHTS, QS_PAIR_WEIGHTS));
  const __m256i both =
      _mm256_hadd_epi32(_mm256_madd_epi16(sums, uCoefficients), _mm256_madd_epi16(sums, vCoefficients));
  const __m256i shifted = _mm256_srai_epi32(_mm256_add_epi32(both, rounding), chromaRowShift);
  // Per lane [Cb, Cb, Cr, Cr] → the four Cb first, then the four Cr.
  return _mm256_permutevar8x32_epi32(shifted, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

__attribute__((target("avx2"))) void rowAvx2(const std::uint8_t* source, int width, std::uint8_t* luma,
                                             std::int16_t* u, std::int16_t* v) {
  const __m256i uCoefficients = _mm256_setr_epi16(uB, uG, uR, 0, uB, uG, uR, 0, uB, uG, uR, 0, uB, uG, uR, 0);
  const __m256i vCoefficients = _mm256_setr_epi16(vB, vG, vR, 0, vB, vG, vR, 0, vB, vG, vR, 0, vB, vG, vR, 0);
  const __m256i offset = _mm256_set1_epi16(static_cast<short>(lumaOffset));
  const __m256i rounding = _mm256_set1_epi32(chromaRowRounding);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const std::uint8_t* at = source + static_cast<std::ptrdiff_t>(x) * 4;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
    if (luma != nullptr) {
      // Lanes hold pixels 0-3, 8-11 | 4-7, 12-15 after the hadd; the permute puts them in order.
      const __m256i scaled = _mm256_add_epi16(_mm256_hadd_epi16(lumaHalvesAvx2(a), lumaHalvesAvx2(b)), offset);
      const __m256i y16 = _mm256_permute4x64_epi64(_mm256_srli_epi16(scaled, lumaBits), _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(luma + x),
                       _mm_packus_epi16(_mm256_castsi256_si128(y16), _mm256_extracti128_si256(y16, 1)));
    }
    // [Cb 0-3, Cb 4-7 | Cr 0-3, Cr 4-7] as 16-bit.
    const __m256i uv = _mm256_packs_epi32(chromaOf8Avx2(a, uCoefficients, vCoefficients, rounding),
                                          chromaOf8Avx2(b, uCoefficients, vCoefficients, rounding));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  rowPortable(source, width, x, luma, u, v);
}

#undef QS_LUMA_ORDER
#undef QS_PAIR_ORDER
#undef QS_LUMA_WEIGHTS
#undef QS_PAIR_WEIGHTS

QS_VECTOR_HELPER("avx2") __m256i verticalOf16Avx2(const std::int16_t* const rows[4], int i) {
  const __m256i top = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[0] + i));
  const __m256i upper = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[1] + i));
  const __m256i lower = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2] + i));
  const __m256i bottom = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[3] + i));
  const __m256i middle = _mm256_add_epi16(upper, lower);
  const __m256i sum =
      _mm256_add_epi16(_mm256_add_epi16(top, bottom), _mm256_add_epi16(middle, _mm256_add_epi16(middle, middle)));
  const __m256i scaled = _mm256_srai_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(verticalRounding)), verticalShift);
  return _mm256_add_epi16(scaled, _mm256_set1_epi16(chromaOffset));
}

__attribute__((target("avx2"))) void verticalAvx2(const std::int16_t* const u[4], const std::int16_t* const v[4],
                                                  int count, std::uint8_t* uOut, std::uint8_t* vOut, bool interleaved) {
  // Per lane [Cb 0-7, Cr 0-7] bytes after the pack, Cb 8-15 and Cr 8-15 in the upper lane.
  const __m256i pairs = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,  //
                                         0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i packed = _mm256_packus_epi16(verticalOf16Avx2(u, i), verticalOf16Avx2(v, i));
    if (interleaved) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(uOut + 2 * i), _mm256_shuffle_epi8(packed, pairs));
    } else {
      const __m256i planar = _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(uOut + i), _mm256_castsi256_si128(planar));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(vOut + i), _mm256_extracti128_si256(planar, 1));
    }
  }
  verticalRest(u, v, i, count, uOut, vOut, interleaved);
}

#undef QS_VECTOR_HELPER

struct Functions {
  RowFunction row;
  VerticalFunction vertical;
};

Functions functionsFor(Bt709Kernel::Level level) {
  switch (level) {
    case Bt709Kernel::Level::avx2:
      return {rowAvx2, verticalAvx2};
    case Bt709Kernel::Level::ssse3:
      return {rowSsse3, verticalSsse3};
    case Bt709Kernel::Level::portable:
      break;
  }
  return {rowAllPortable, verticalAllPortable};
}

}  // namespace

bool Bt709Kernel::supported(Level level) {
  __builtin_cpu_init();
  switch (level) {
    case Level::avx2:
      return __builtin_cpu_supports("avx2");
    case Level::ssse3:
      return __builtin_cpu_supports("ssse3");
    case Level::portable:
      return true;
  }
  return false;
}

Bt709Kernel::Level Bt709Kernel::best() {
  static const Level level = supported(Level::avx2)    ? Level::avx2
                             : supported(Level::ssse3) ? Level::ssse3
                                                       : Level::portable;
  return level;
}

void Bt709Kernel::convert(const PixelBuffer& picture, const Planes& planes, int firstChromaRow, int endChromaRow,
                          Level level) {
  const int width = picture.width, height = picture.height;
  const int chromaWidth = (width + 1) / 2;
  endChromaRow = std::min(endChromaRow, chromaRows(height));
  if (width < 1 || height < 1 || firstChromaRow >= endChromaRow) return;
  const Functions f = functionsFor(supported(level) ? level : Level::portable);

  // The chroma of source rows 2c - 1 to 2c + 2 around output row c; the last two become the first
  // two of the next row.
  std::vector<std::int16_t> scratch(static_cast<std::size_t>(chromaWidth) * 8);
  std::int16_t* u[4];
  std::int16_t* v[4];
  for (std::size_t k = 0; k < 4; ++k) {
    u[k] = scratch.data() + k * 2 * static_cast<std::size_t>(chromaWidth);
    v[k] = u[k] + chromaWidth;
  }
  const auto source = [&](int row) {
    return picture.data + static_cast<std::ptrdiff_t>(std::clamp(row, 0, height - 1)) *
                              static_cast<std::ptrdiff_t>(picture.bytesPerRow);
  };
  const auto lumaRow = [&](int row) { return planes.y + static_cast<std::ptrdiff_t>(row) * planes.yStride; };

  const int first = 2 * firstChromaRow;
  f.row(source(first - 1), width, nullptr, u[0], v[0]);
  f.row(source(first), width, lumaRow(first), u[1], v[1]);
  for (int c = firstChromaRow; c < endChromaRow; ++c) {
    const int below = 2 * c + 1, next = 2 * c + 2;
    f.row(source(below), width, below < height ? lumaRow(below) : nullptr, u[2], v[2]);
    // The next output row's top luma row is written here unless that row belongs to another range.
    f.row(source(next), width, next < height && c + 1 < endChromaRow ? lumaRow(next) : nullptr, u[3], v[3]);
    std::uint8_t* uOut = planes.u + static_cast<std::ptrdiff_t>(c) * planes.uStride;
    std::uint8_t* vOut = planes.interleaved ? nullptr : planes.v + static_cast<std::ptrdiff_t>(c) * planes.vStride;
    f.vertical(u, v, chromaWidth, uOut, vOut, planes.interleaved);
    std::swap(u[0], u[2]);
    std::swap(u[1], u[3]);
    std::swap(v[0], v[2]);
    std::swap(v[1], v[3]);
  }
}

}  // namespace qs

#pragma once
// Reads a PNG's pixel size from its header and walks its chunks to decide whether the bytes are one
// complete, undamaged PNG: signature, IHDR first, every chunk's CRC right, at least one IDAT, and an
// empty IEND that ends the bytes exactly. Never decodes pixel data. Pure and total: any thread, any
// input; reads nothing outside the bytes given and copies no chunk data.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kit/base/bytes.h"

namespace qs::PngHeader {

inline constexpr std::array<std::uint8_t, 8> signature = {137, 80, 78, 71, 13, 10, 26, 10};

struct Size {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The IHDR width and height; absent unless the bytes hold at least ClipImage::minBytes, start with
// the signature and an IHDR of 13 bytes, and both sides are in 1 ... 2^31 - 1.
std::optional<Size> dimensions(ByteView png);

bool isWellFormed(ByteView png);

// Whether a well-formed PNG holds a chunk of the four-letter `type` (for instance "acTL", which marks
// an animated picture). False for bytes that are not well-formed.
bool containsChunk(ByteView png, std::string_view type);

}  // namespace qs::PngHeader

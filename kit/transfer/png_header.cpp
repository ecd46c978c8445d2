/*
 * Checks PNG bytes without inflating them. dimensions() tests the signature and the IHDR fields;
 * walkChunks() starts with it, then steps from chunk to chunk verifying bounds, CRC and order.
 * isWellFormed() and containsChunk() are that walk with different visitors.
 */
#include "kit/transfer/png_header.h"

#include <algorithm>
#include <string_view>

#include "kit/base/byte_reader.h"
#include "kit/transfer/clip_image.h"
#include "kit/transfer/crc32.h"

namespace qs::PngHeader {

namespace {

constexpr std::uint32_t chunkType(std::string_view name) {
  // Packs four characters big-endian, as ByteReader's u32 delivers a type: "IHDR" becomes
  // 0x49484452. The uint8_t casts keep a negative char from spreading its sign bits.
  return (std::uint32_t(std::uint8_t(name[0])) << 24) | (std::uint32_t(std::uint8_t(name[1])) << 16) |
         (std::uint32_t(std::uint8_t(name[2])) << 8) | std::uint32_t(std::uint8_t(name[3]));
}

constexpr std::uint32_t ihdr = chunkType("IHDR");
constexpr std::uint32_t idat = chunkType("IDAT");
constexpr std::uint32_t iend = chunkType("IEND");
constexpr std::uint32_t ihdrLength = 13;
// Length, type and CRC around each chunk's data.
constexpr std::uint64_t chunkFraming = 12;
constexpr std::int64_t largestSide = 2'147'483'647;

}  // namespace

std::optional<Size> dimensions(ByteView png) {
  // Must precede the signature comparison, which has no bound of its own on png.
  if (png.size() < ClipImage::minBytes) return std::nullopt;
  if (!std::equal(signature.begin(), signature.end(), png.begin())) return std::nullopt;
  ByteReader reader(png.subspan(signature.size()));
  const auto length = reader.u32();
  const auto type = reader.u32();
  const auto width = reader.u32();
  const auto height = reader.u32();
  if (!length || !type || !width || !height) return std::nullopt;
  if (*length != ihdrLength || *type != ihdr) return std::nullopt;
  if (*width < 1 || *width > largestSide || *height < 1 || *height > largestSide) return std::nullopt;
  return Size{*width, *height};
}

namespace {

// Walks the chunks after the signature, handing each chunk's type to `visit`; true when the bytes
// are well-formed.
template <typename Visit>
bool walkChunks(ByteView png, Visit visit) {
  if (!dimensions(png)) return false;
  std::uint64_t position = signature.size();
  bool first = true;
  bool seenIDAT = false;
  for (;;) {
    const std::uint64_t remaining = png.size() - position;
    // Twelve bytes left make the unchecked reads of length and type valid. Bytes that run out
    // before an IEND also end here, with 0 remaining.
    if (remaining < chunkFraming) return false;
    ByteReader header(png.subspan(position, 8));
    const std::uint64_t length = *header.u32();
    const std::uint32_t type = *header.u32();
    // 64-bit comparison: a length near 2^32 must not wrap past the end.
    if (length > remaining - chunkFraming) return false;
    // The CRC covers type and data but not the length field.
    const ByteView covered = png.subspan(position + 4, 4 + length);
    ByteReader crcReader(png.subspan(position + 8 + length, 4));
    if (Crc32::checksum(covered) != *crcReader.u32()) return false;
    // With a 13-byte IHDR at position 8, the next chunk starts at 8 + 12 + 13 = 33. Position never
    // passes png.size(), so the subtraction above cannot wrap.
    const std::uint64_t end = position + chunkFraming + length;
    // Runs before the order checks, so a visitor may see chunks of bytes that are refused later.
    visit(type);
    if (first) {
      if (type != ihdr) return false;
    } else if (type == idat) {
      seenIDAT = true;
    } else if (type == iend) {
      if (length != 0 || !seenIDAT) return false;
      return end == png.size();
    }
    position = end;
    first = false;
  }
}

}  // namespace

bool isWellFormed(ByteView png) {
  return walkChunks(png, [](std::uint32_t) {});
}

bool containsChunk(ByteView png, std::string_view type) {
  // chunkType() reads exactly four characters, so other lengths must stop here.
  if (type.size() != 4) return false;
  const std::uint32_t wanted = chunkType(type);
  bool found = false;
  const bool wellFormed = walkChunks(png, [&](std::uint32_t seen) { found = found || seen == wanted; });
  return wellFormed && found;
}

}  // namespace qs::PngHeader

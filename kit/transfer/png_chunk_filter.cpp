#include "kit/transfer/png_chunk_filter.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "kit/base/byte_reader.h"
#include "kit/transfer/png_header.h"

namespace qs::PngChunkFilter {

namespace {

// Length, type and CRC around each chunk's data.
constexpr std::size_t chunkFraming = 12;
constexpr std::array<std::string_view, 9> keptTypes = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS",
                                                       "cHRM", "gAMA", "sRGB", "sBIT"};
constexpr std::string_view profileType = "iCCP";
// Profile name (1 to 79 bytes) and its terminating zero, then the compression method byte.
constexpr std::size_t longestProfileName = 79;
constexpr std::uint8_t deflateMethod = 0;

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Bit 5 of the first letter clear (upper case): a decoder must understand the chunk to show the picture.
bool isCritical(std::string_view type) { return type[0] >= 'A' && type[0] <= 'Z'; }

// Whether the zlib stream inflates completely to at most maxProfileBytes. Counts the output in a
// small scratch buffer, so checking costs no more memory than the scratch.
bool inflatesWithinBound(ByteView compressed) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  std::array<Bytef, 16384> scratch{};
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::uint64_t produced = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = scratch.data();
    stream.avail_out = static_cast<uInt>(scratch.size());
    status = inflate(&stream, Z_NO_FLUSH);
    produced += scratch.size() - stream.avail_out;
    if (produced > maxProfileBytes) status = Z_BUF_ERROR;
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END;
}

bool isBoundedProfile(ByteView data) {
  const auto nameEnd = std::find(data.begin(), data.begin() + std::min(data.size(), longestProfileName + 1), 0);
  const auto nameLength = static_cast<std::size_t>(nameEnd - data.begin());
  if (nameLength == 0 || nameLength > longestProfileName || nameLength + 2 > data.size()) return false;
  if (data[nameLength + 1] != deflateMethod) return false;
  return inflatesWithinBound(data.subspan(nameLength + 2));
}

}  // namespace

std::optional<Bytes> filtered(ByteView png) {
  if (!PngHeader::isWellFormed(png)) return std::nullopt;
  Bytes out(PngHeader::signature.begin(), PngHeader::signature.end());
  out.reserve(png.size());
  bool keptProfile = false;
  std::size_t position = PngHeader::signature.size();
  // The walk above proved every length fits and IEND ends the bytes.
  while (position < png.size()) {
    ByteReader header(png.subspan(position, 8));
    const std::size_t length = *header.u32();
    const auto* typeBytes = reinterpret_cast<const char*>(png.data() + position + 4);
    const std::string_view type(typeBytes, 4);
    const std::size_t end = position + chunkFraming + length;
    if (!std::all_of(type.begin(), type.end(), isLetter)) return std::nullopt;
    bool keep = std::find(keptTypes.begin(), keptTypes.end(), type) != keptTypes.end();
    if (type == profileType && !keptProfile) {
      keep = keptProfile = isBoundedProfile(png.subspan(position + 8, length));
    }
    if (!keep && isCritical(type)) return std::nullopt;
    if (keep) out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(position), png.begin() + static_cast<std::ptrdiff_t>(end));
    position = end;
  }
  return out;
}

}  // namespace qs::PngChunkFilter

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

enum class Profile { kept, dropped, overBudget };

// Whether the zlib stream inflates completely within `budget` bytes (kept), ends early or is damaged
// (dropped), or would inflate past it (overBudget). Counts the output in a small scratch buffer, so
// checking costs no more memory than the scratch, and stops at the budget.
Profile inflatesWithin(ByteView compressed, std::uint64_t budget) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return Profile::dropped;
  std::array<Bytef, 16384> scratch{};
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::uint64_t produced = 0;
  int status = Z_OK;
  while (status == Z_OK && produced <= budget) {
    stream.next_out = scratch.data();
    stream.avail_out = static_cast<uInt>(scratch.size());
    status = inflate(&stream, Z_NO_FLUSH);
    produced += scratch.size() - stream.avail_out;
  }
  inflateEnd(&stream);
  if (produced > budget) return Profile::overBudget;
  return status == Z_STREAM_END ? Profile::kept : Profile::dropped;
}

Profile checkedProfile(ByteView data, std::uint64_t budget) {
  const auto nameEnd = std::find(data.begin(), data.begin() + std::min(data.size(), longestProfileName + 1), 0);
  const auto nameLength = static_cast<std::size_t>(nameEnd - data.begin());
  if (nameLength == 0 || nameLength > longestProfileName || nameLength + 2 > data.size()) return Profile::dropped;
  if (data[nameLength + 1] != deflateMethod) return Profile::dropped;
  return inflatesWithin(data.subspan(nameLength + 2), budget);
}

// The chunks after the signature of a well-formed PNG: each one's type and data.
template <typename Visit>
void eachChunk(ByteView png, Visit visit) {
  std::size_t position = PngHeader::signature.size();
  while (position < png.size()) {
    ByteReader header(png.subspan(position, 8));
    const std::size_t length = *header.u32();
    const std::string_view type(reinterpret_cast<const char*>(png.data() + position + 4), 4);
    visit(type, png.subspan(position, chunkFraming + length));
    position += chunkFraming + length;
  }
}

}  // namespace

std::optional<Bytes> filtered(ByteView png) {
  if (!PngHeader::isWellFormed(png)) return std::nullopt;
  // Counted before anything is inflated: a picture of a thousand profiles costs one walk.
  int profiles = 0;
  eachChunk(png, [&profiles](std::string_view type, ByteView) { profiles += type == profileType ? 1 : 0; });
  if (profiles > 1) return std::nullopt;

  Bytes out(PngHeader::signature.begin(), PngHeader::signature.end());
  out.reserve(png.size());
  bool refused = false;
  eachChunk(png, [&](std::string_view type, ByteView chunk) {
    if (refused) return;
    if (!std::all_of(type.begin(), type.end(), isLetter)) {
      refused = true;
      return;
    }
    bool keep = std::find(keptTypes.begin(), keptTypes.end(), type) != keptTypes.end();
    if (type == profileType) {
      const Profile profile = checkedProfile(chunk.subspan(8, chunk.size() - chunkFraming), inflateBudget);
      refused = profile == Profile::overBudget;
      keep = profile == Profile::kept;
    }
    refused = refused || (!keep && isCritical(type));
    if (keep && !refused) out.insert(out.end(), chunk.begin(), chunk.end());
  });
  if (refused) return std::nullopt;
  return out;
}

}  // namespace qs::PngChunkFilter

#pragma once
// Rewrites a PNG so that it holds only the chunks that define its pixels and colour, before any
// decoder sees it. Decoders expand text and other ancillary chunks (a zTXt of a few kilobytes can
// inflate to megabytes, and a picture may carry a thousand of them), so the bytes a device sends or
// the clipboard holds must not reach one unfiltered. Pure and total: any thread, any input.

#include <cstdint>
#include <optional>

#include "kit/base/bytes.h"

namespace qs::PngChunkFilter {

// What all the chunks of one picture that are inflated to be checked (its one colour profile) may
// inflate to together. Display and printer profiles in use stay well below it (the larger printer
// profiles with lookup tables are 1 to 3 MB), and it is a small share of the memory a picture at the
// size limits needs for its pixels; a check costs at most this much inflating, whatever the picture.
inline constexpr std::uint64_t inflateBudget = 4 * 1024 * 1024;

// The well-formed PNG with only IHDR, PLTE, IDAT, IEND, tRNS, cHRM, gAMA, sRGB, sBIT and its iCCP, in
// their order and unchanged; every other ancillary chunk is dropped, and so is a profile that cannot
// be read (no name, another compression, a damaged stream). Absent when the bytes are not a
// well-formed PNG (PngHeader), hold a chunk that cannot be dropped (a critical chunk not in that list,
// or a type that is not four letters), hold more than one iCCP (a PNG has at most one), or hold a
// profile that would inflate past inflateBudget.
std::optional<Bytes> filtered(ByteView png);

}  // namespace qs::PngChunkFilter

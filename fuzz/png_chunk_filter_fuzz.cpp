// Feeds arbitrary bytes to the chunk filter that runs before any picture decoder. Whatever it lets
// through is a well-formed PNG of the same size, no longer than the input, holding only chunk types
// that define pixels and colour, and one colour profile at most.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "kit/base/byte_reader.h"
#include "kit/transfer/png_chunk_filter.h"
#include "kit/transfer/png_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qs::ByteView png(data, size);
  const auto filtered = qs::PngChunkFilter::filtered(png);
  qs::fuzzCheck(!filtered || qs::PngHeader::isWellFormed(png));
  if (!filtered) return 0;
  qs::fuzzCheck(qs::PngHeader::isWellFormed(*filtered));
  qs::fuzzCheck(filtered->size() <= size);
  qs::fuzzCheck(qs::PngHeader::dimensions(*filtered) == qs::PngHeader::dimensions(png));
  constexpr std::string_view kept = "IHDR PLTE IDAT IEND tRNS cHRM gAMA sRGB sBIT iCCP";
  std::size_t position = qs::PngHeader::signature.size();
  int profiles = 0;
  while (position < filtered->size()) {
    qs::ByteReader header(qs::ByteView(*filtered).subspan(position, 4));
    const std::size_t length = *header.u32();
    const std::string_view type(reinterpret_cast<const char*>(filtered->data() + position + 4), 4);
    qs::fuzzCheck(kept.find(type) != std::string_view::npos);
    profiles += type == "iCCP" ? 1 : 0;
    position += 12 + length;
  }
  qs::fuzzCheck(profiles <= 1);
  return 0;
}

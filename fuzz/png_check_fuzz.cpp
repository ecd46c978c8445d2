// Feeds arbitrary bytes to the PNG header reader, the chunk walk and the picture limits, with the
// announced size the input itself carries.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "kit/transfer/clip_image.h"
#include "kit/transfer/png_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qs::ByteView png(data, size);
  const auto dimensions = qs::PngHeader::dimensions(png);
  const bool wellFormed = qs::PngHeader::isWellFormed(png);
  qs::fuzzCheck(!wellFormed || dimensions.has_value());
  if (dimensions) {
    qs::fuzzCheck(dimensions->width >= 1 && dimensions->height >= 1);
    const auto reason = qs::ClipImage::check(size, dimensions->width, dimensions->height);
    qs::fuzzCheck(!reason || *reason == qs::ClipImage::Reason::tooLarge);
  }
  // Peer-announced sizes of any range, taken from the input's first bytes.
  qs::FuzzInput input(data, size);
  std::uint64_t fields[3] = {};
  for (auto& field : fields) {
    for (int i = 0; i < 8; ++i) field = (field << 8) | input.byte();
  }
  const auto reason = qs::ClipImage::check(fields[0], static_cast<std::int64_t>(fields[1]),
                                           static_cast<std::int64_t>(fields[2]));
  if (!reason) qs::fuzzCheck(fields[0] <= qs::ClipImage::maxBytes && fields[1] * fields[2] <= 40'000'000u);
  return 0;
}

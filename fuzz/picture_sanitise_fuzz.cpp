// Feeds arbitrary bytes, announced with the size their own header gives (or a size taken from the
// input), to the Qt picture converter's check of received pictures. Whatever it accepts comes out as
// a well-formed PNG of exactly the announced size.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "kit/transfer/png_header.h"
#include "platform/qt/qt_picture_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qs::QtPictureConverter converter;
  if (size < 1) return 0;
  const qs::ByteView png(data + 1, size - 1);
  std::int64_t width = 1 + data[0] % 16;
  std::int64_t height = 1 + data[0] / 16;
  if (const auto header = qs::PngHeader::dimensions(png); header && (data[0] & 0x80) == 0) {
    width = header->width;
    height = header->height;
  }
  const auto picture = converter.sanitised(png, width, height, nullptr);
  if (picture) {
    qs::fuzzCheck(picture->width == width && picture->height == height);
    const auto out = qs::PngHeader::dimensions(picture->png);
    qs::fuzzCheck(out && out->width == width && out->height == height);
    qs::fuzzCheck(qs::PngHeader::isWellFormed(picture->png));
  }
  return 0;
}

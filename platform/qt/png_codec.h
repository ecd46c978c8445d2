#pragma once
// PNG decoding and encoding over libpng at 8 bits per channel, for the picture conversion. A picture
// is decoded straight into one 8-bit RGB or RGBA bitmap: libpng's own transforms expand palettes,
// grey and transparency and scale 16-bit samples down while the rows are read, so no wider or second
// bitmap is ever made, whatever the file holds. A picture is encoded row by row from whatever hands
// the rows over, into at most a given number of bytes. Both ask `giveWay` between rows and stop as
// soon as it says the work is no longer wanted. Pure over their inputs: any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/platform/picture_converter.h"
#include "kit/base/bytes.h"
#include "kit/base/result.h"
#include "kit/transfer/clip_image.h"

namespace qs::PngCodec {

// What a PNG says of its colours. Each is absent when the file has no such chunk, or libpng refused
// it as unusable.
struct Colour {
  struct Chromaticities {
    double whiteX = 0, whiteY = 0, redX = 0, redY = 0, greenX = 0, greenY = 0, blueX = 0, blueY = 0;
  };
  bool srgb = false;
  Bytes iccProfile;  // the inflated profile; empty when none
  std::optional<double> gamma;  // the file's encoding gamma (0.45455 for 1/2.2)
  std::optional<Chromaticities> chromaticities;
};

struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;  // 3: red, green, blue; 4: and alpha, not premultiplied
  std::unique_ptr<std::uint8_t[]> pixels;  // rows of width × channels bytes, top to bottom
  Colour colour;

  std::size_t rowBytes() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels); }
  const std::uint8_t* row(std::uint32_t y) const { return pixels.get() + rowBytes() * y; }
};

enum class DecodeFailure {
  unreadable,  // libpng cannot read it whole, or the bitmap cannot be allocated
  gaveWay,
};

// One complete picture through IEND, in 8-bit RGB (opaque pictures) or RGBA (those with an alpha
// channel or transparency). Damage libpng only warns about (extra data after the last row) is read
// past, as its own default reading does.
Result<Bitmap, DecodeFailure> decode(ByteView png, const PictureConverter::GiveWay& giveWay);

// Row y of the picture to encode (width × channels bytes), valid until the next call; null stops
// the encoding as failed. Rows are asked for in order, each once.
using RowSource = std::function<const std::uint8_t*(std::uint32_t y)>;

// An 8-bit RGB or RGBA PNG, not interlaced, marked as sRGB. tooLarge as soon as it would grow past
// maxBytes; failed when it gave way; notAnImage for any other failure.
Result<Bytes, ClipImage::Reason> encode(std::uint32_t width, std::uint32_t height, int channels, const RowSource& rows,
                                        std::size_t maxBytes, const PictureConverter::GiveWay& giveWay);

}  // namespace qs::PngCodec

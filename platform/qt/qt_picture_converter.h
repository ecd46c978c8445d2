#pragma once
// The PictureConverter on libpng for PNG and on Qt's image readers (QImageReader) for the other
// types, with QColorSpace for colour. Reads PNG, JPEG, BMP and GIF, and TIFF and WebP where Qt's
// image-format plugins are installed; other types (HEIC among them) are notAnImage. Needs no
// QGuiApplication.
//
// Memory: a PNG is decoded by libpng straight to 8 bits per channel, whatever its depth; a picture of
// another type is decoded by Qt (refused when it would need more than the largest 8-bit bitmap the
// limits allow). Colour conversion, orientation and the pixel layout the encoder wants are then done
// a band of rows at a time while the PNG is written, so a conversion holds that one bitmap, one band
// and the PNG it writes (at most ClipImage::maxBytes), and nothing else of its size.

#include "host/platform/picture_converter.h"

namespace qs {

class QtPictureConverter final : public PictureConverter {
 public:
  // Sets Qt's process-wide allocation limit for decoded pictures once (see the source).
  QtPictureConverter();

  Result<Picture, ClipImage::Reason> picture(ByteView imageData, const GiveWay& giveWay) const override;
  std::optional<Picture> sanitised(ByteView png, std::int64_t width, std::int64_t height,
                                   const GiveWay& giveWay) const override;
};

}  // namespace qs

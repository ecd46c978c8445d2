#pragma once
// The PictureConverter on Qt's image readers and writers (QImageReader, QImage, QColorSpace,
// QImageWriter). Reads PNG, JPEG, BMP and GIF, and TIFF and WebP where Qt's image-format plugins are
// installed; other types (HEIC among them) are notAnImage. Needs no QGuiApplication.

#include "host/platform/picture_converter.h"

namespace qs {

class QtPictureConverter final : public PictureConverter {
 public:
  // Raises Qt's process-wide allocation limit once so that the largest picture our own limits allow
  // (40 MP, also at 16 bits per channel) can be decoded; our limits stay the real bound.
  QtPictureConverter();

  Result<Picture, ClipImage::Reason> picture(ByteView imageData) const override;
  std::optional<Picture> sanitised(ByteView png, std::int64_t width, std::int64_t height) const override;
};

}  // namespace qs

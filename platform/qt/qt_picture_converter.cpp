#include "platform/qt/qt_picture_converter.h"

#include <QBuffer>
#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <mutex>
#include <optional>

#include "kit/transfer/png_chunk_filter.h"
#include "kit/transfer/png_header.h"

namespace qs {

namespace {

using Reason = ClipImage::Reason;

// Megabytes; a 40 MP picture at 16 bits per channel with alpha needs 320 MB.
constexpr int allocationLimitMB = 400;
// Marks an animated PNG; Qt's reader reports no image count for PNG, so the chunk decides.
constexpr const char* animationChunk = "acTL";

// The side and pixel limits alone: the byte limit of the wire does not apply to what we decode.
std::optional<Reason> sideLimits(std::int64_t width, std::int64_t height) {
  return ClipImage::check(ClipImage::minBytes, width, height);
}

QByteArray viewOf(ByteView bytes) {
  return QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// The upright 8-bit sRGB PNG of a decoded image.
Result<PictureConverter::Picture, Reason> encodedPicture(QImage image) {
  if (image.isNull() || image.width() < 1 || image.height() < 1) return Reason::notAnImage;
  if (const auto reason = sideLimits(image.width(), image.height())) return *reason;
  // Untagged pictures are sRGB already; Qt gives a null image when asked to convert them.
  if (image.colorSpace().isValid()) {
    image = image.convertedToColorSpace(QColorSpace::SRgb);
    if (image.isNull()) return Reason::notAnImage;
  }
  image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
  if (image.isNull()) return Reason::notAnImage;

  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly)) return Reason::notAnImage;
  QImageWriter writer(&buffer, "png");
  if (!writer.write(image)) return Reason::notAnImage;
  buffer.close();
  if (static_cast<std::uint64_t>(png.size()) > ClipImage::maxBytes) return Reason::tooLarge;
  const auto* data = reinterpret_cast<const std::uint8_t*>(png.constData());
  return PictureConverter::Picture{Bytes(data, data + png.size()), image.width(), image.height()};
}

}  // namespace

QtPictureConverter::QtPictureConverter() {
  static std::once_flag once;
  std::call_once(once, [] { QImageReader::setAllocationLimit(allocationLimitMB); });
}

Result<PictureConverter::Picture, Reason> QtPictureConverter::picture(ByteView imageData) const {
  // A PNG reaches the reader only without the chunks it would expand (text and the like).
  std::optional<Bytes> filteredPng;
  if (imageData.size() >= PngHeader::signature.size() &&
      std::equal(PngHeader::signature.begin(), PngHeader::signature.end(), imageData.begin())) {
    // Sizes before format: a huge picture is tooLarge whatever its chunks hold.
    const auto size = PngHeader::dimensions(imageData);
    if (!size) return Reason::notAnImage;
    if (const auto reason = sideLimits(size->width, size->height)) return *reason;
    filteredPng = PngChunkFilter::filtered(imageData);
    if (!filteredPng) return Reason::notAnImage;
    imageData = *filteredPng;
  }
  QByteArray bytes = viewOf(imageData);
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return Reason::notAnImage;
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  if (!reader.canRead()) return Reason::notAnImage;

  // The declared size, read from the header alone, decides before anything is decoded; a rotation
  // keeps the product, so the unrotated size serves.
  std::int64_t width = 0;
  std::int64_t height = 0;
  if (reader.format() == "png") {
    const auto size = PngHeader::dimensions(imageData);
    if (!size) return Reason::notAnImage;
    width = size->width;
    height = size->height;
  } else {
    const QSize size = reader.size();
    if (!size.isValid()) return Reason::notAnImage;
    width = size.width();
    height = size.height();
  }
  if (width < 1 || height < 1) return Reason::notAnImage;
  if (const auto reason = sideLimits(width, height)) return *reason;

  QImage image;
  if (!reader.read(&image)) return Reason::notAnImage;
  return encodedPicture(std::move(image));
}

std::optional<PictureConverter::Picture> QtPictureConverter::sanitised(ByteView png, std::int64_t width,
                                                                       std::int64_t height) const {
  if (ClipImage::check(png.size(), width, height)) return std::nullopt;
  const auto size = PngHeader::dimensions(png);
  if (!size || size->width != width || size->height != height) return std::nullopt;
  if (!PngHeader::isWellFormed(png) || PngHeader::containsChunk(png, animationChunk)) return std::nullopt;

  const auto filtered = PngChunkFilter::filtered(png);
  if (!filtered) return std::nullopt;
  QByteArray bytes = viewOf(*filtered);
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer, "png");
  reader.setDecideFormatFromContent(false);
  QImage image;
  // read() fails on incomplete image data ("Not enough image data") as well as on damage.
  if (!reader.read(&image)) return std::nullopt;
  if (image.width() != width || image.height() != height) return std::nullopt;

  auto picture = encodedPicture(std::move(image));
  if (!picture || picture->width != width || picture->height != height) return std::nullopt;
  return std::move(picture).value();
}

}  // namespace qs

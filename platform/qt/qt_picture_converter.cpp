#include "platform/qt/qt_picture_converter.h"

#include <QBuffer>
#include <QByteArray>
#include <QColorSpace>
#include <QColorTransform>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QPointF>
#include <QTransform>

#include <algorithm>
#include <mutex>
#include <optional>

#include "kit/transfer/png_chunk_filter.h"
#include "kit/transfer/png_header.h"
#include "platform/qt/png_codec.h"

namespace qs {

namespace {

using Reason = ClipImage::Reason;

// Megabytes Qt may allocate for one decoded picture: the largest 8-bit RGBA bitmap the limits allow
// (40 MP × 4 bytes = 160 MB) and a little room. A picture Qt would decode wider (16 bits per channel
// near the limits) is refused as too large rather than held at twice the memory.
constexpr int allocationLimitMB = 170;
// Rows converted at a time while the PNG is written: a band of the widest picture is 1 MB.
constexpr std::uint32_t bandRows = 16;
// Marks an animated PNG; the first frame alone would be a different picture from the one sent.
constexpr const char* animationChunk = "acTL";

// The side and pixel limits alone: the byte limit of the wire does not apply to what we decode.
std::optional<Reason> sideLimits(std::int64_t width, std::int64_t height) {
  return ClipImage::check(ClipImage::minBytes, width, height);
}

bool startsAsPng(ByteView bytes) {
  return bytes.size() >= PngHeader::signature.size() &&
         std::equal(PngHeader::signature.begin(), PngHeader::signature.end(), bytes.begin());
}

bool gaveWay(const PictureConverter::GiveWay& giveWay) { return giveWay && giveWay(); }

// The colours a PNG declares, by the precedence PNG gives them: sRGB, an ICC profile, gamma with
// chromaticities, gamma alone. Invalid (no conversion) for sRGB and for pictures that declare nothing.
QColorSpace declaredSpace(const PngCodec::Colour& colour) {
  if (colour.srgb) return {};
  if (!colour.iccProfile.empty()) {
    const QColorSpace profile = QColorSpace::fromIccProfile(QByteArray::fromRawData(
        reinterpret_cast<const char*>(colour.iccProfile.data()), static_cast<qsizetype>(colour.iccProfile.size())));
    if (profile.isValid()) return profile;
  }
  if (!colour.gamma) return {};
  const auto decoding = static_cast<float>(1.0 / *colour.gamma);
  if (const auto& c = colour.chromaticities) {
    const QColorSpace primaries(QPointF(c->whiteX, c->whiteY), QPointF(c->redX, c->redY), QPointF(c->greenX, c->greenY),
                                QPointF(c->blueX, c->blueY), QColorSpace::TransferFunction::Gamma, decoding);
    if (primaries.isValid()) return primaries;
  }
  return QColorSpace(QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::Gamma, decoding);
}

std::optional<QColorTransform> toSrgb(const QColorSpace& space) {
  if (!space.isValid() || space == QColorSpace(QColorSpace::SRgb)) return std::nullopt;
  return space.transformationToColorSpace(QColorSpace::SRgb);
}

// The rows of a picture as the encoder takes them (8-bit RGB or RGBA, upright, sRGB), made a band at
// a time from the decoded picture: each band is copied out, turned, converted to sRGB and laid out on
// its own, so no second picture-sized bitmap is ever made. Rows the source already holds in that form
// are handed over as they are.
class Bands {
 public:
  Bands(const QImage& source, QImageIOHandler::Transformations orientation, std::optional<QColorTransform> colour)
      : source_(source),
        orientation_(orientation),
        colour_(std::move(colour)),
        alpha_(source.hasAlphaChannel()),
        layout_(alpha_ ? QImage::Format_RGBA8888 : QImage::Format_RGB888) {}

  bool turned() const { return orientation_.testFlag(QImageIOHandler::TransformationRotate90); }
  std::uint32_t width() const { return static_cast<std::uint32_t>(turned() ? source_.height() : source_.width()); }
  std::uint32_t height() const { return static_cast<std::uint32_t>(turned() ? source_.width() : source_.height()); }
  int channels() const { return alpha_ ? 4 : 3; }

  const std::uint8_t* row(std::uint32_t y) {
    if (orientation_ == QImageIOHandler::TransformationNone && !colour_ && source_.format() == layout_) {
      return source_.constScanLine(static_cast<int>(y));
    }
    if (band_.isNull() || y < first_ || y >= first_ + static_cast<std::uint32_t>(band_.height())) {
      if (!makeBand(y)) return nullptr;
    }
    return band_.constScanLine(static_cast<int>(y - first_));
  }

 private:
  // The output rows from `first` on, as far as one band goes.
  bool makeBand(std::uint32_t first) {
    const int count = static_cast<int>(std::min(bandRows, height() - first));
    const int at = static_cast<int>(first);
    const bool mirror = orientation_.testFlag(QImageIOHandler::TransformationMirror);
    const bool flip = orientation_.testFlag(QImageIOHandler::TransformationFlip);
    // Mirrored and flipped first, then turned a quarter clockwise: output rows are source columns.
    QImage part;
    if (turned()) {
      part = source_.copy(mirror ? source_.width() - at - count : at, 0, count, source_.height());
    } else {
      part = source_.copy(0, flip ? source_.height() - at - count : at, source_.width(), count);
    }
    if (mirror || flip) part = std::move(part).mirrored(mirror, flip);
    if (turned()) part = part.transformed(QTransform().rotate(90));
    if (colour_) {
      part.convertTo(alpha_ ? QImage::Format_ARGB32 : QImage::Format_RGB32);
      part.applyColorTransform(*colour_);
    }
    part.convertTo(layout_);
    if (part.isNull() || part.height() != count || part.width() != static_cast<int>(width())) return false;
    band_ = std::move(part);
    first_ = first;
    return true;
  }

  const QImage& source_;
  QImageIOHandler::Transformations orientation_;
  std::optional<QColorTransform> colour_;
  bool alpha_;
  QImage::Format layout_;
  QImage band_;
  std::uint32_t first_ = 0;
};

// The upright 8-bit sRGB PNG of a decoded picture.
Result<PictureConverter::Picture, Reason> encodedPicture(const QImage& image,
                                                          QImageIOHandler::Transformations orientation,
                                                          std::optional<QColorTransform> colour,
                                                          const PictureConverter::GiveWay& giveWay) {
  if (image.isNull() || image.width() < 1 || image.height() < 1) return Reason::notAnImage;
  if (const auto reason = sideLimits(image.width(), image.height())) return *reason;
  Bands bands(image, orientation, std::move(colour));
  auto png = PngCodec::encode(
      bands.width(), bands.height(), bands.channels(), [&bands](std::uint32_t y) { return bands.row(y); },
      ClipImage::maxBytes, giveWay);
  if (!png) return png.failure();
  return PictureConverter::Picture{std::move(png).value(), bands.width(), bands.height()};
}

// A PNG whose chunks passed the filter, decoded by libpng at 8 bits per channel.
Result<PictureConverter::Picture, Reason> convertedPng(ByteView filtered, const PictureConverter::GiveWay& giveWay) {
  const auto bitmap = PngCodec::decode(filtered, giveWay);
  if (!bitmap) return bitmap.failure() == PngCodec::DecodeFailure::gaveWay ? Reason::failed : Reason::notAnImage;
  const QImage image(bitmap->pixels.get(), static_cast<int>(bitmap->width), static_cast<int>(bitmap->height),
                     static_cast<qsizetype>(bitmap->rowBytes()),
                     bitmap->channels == 4 ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
  return encodedPicture(image, QImageIOHandler::TransformationNone, toSrgb(declaredSpace(bitmap->colour)), giveWay);
}

}  // namespace

QtPictureConverter::QtPictureConverter() {
  static std::once_flag once;
  std::call_once(once, [] { QImageReader::setAllocationLimit(allocationLimitMB); });
}

Result<PictureConverter::Picture, Reason> QtPictureConverter::picture(ByteView imageData, const GiveWay& giveWay) const {
  if (startsAsPng(imageData)) {
    // Sizes before format: a huge picture is tooLarge whatever its chunks hold.
    const auto size = PngHeader::dimensions(imageData);
    if (!size) return Reason::notAnImage;
    if (const auto reason = sideLimits(size->width, size->height)) return *reason;
    // The reader gets the picture only without the chunks it would expand (text and the like).
    const auto filtered = PngChunkFilter::filtered(imageData);
    if (!filtered) return Reason::notAnImage;
    return convertedPng(*filtered, giveWay);
  }

  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(imageData.data()),
                                             static_cast<qsizetype>(imageData.size()));
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return Reason::notAnImage;
  QImageReader reader(&buffer);
  // The orientation is applied band by band while encoding, not by turning a second whole picture.
  reader.setAutoTransform(false);
  if (!reader.canRead()) return Reason::notAnImage;
  // The declared size, read from the header alone, decides before anything is decoded; a rotation
  // keeps the product, so the unturned size serves.
  const QSize size = reader.size();
  if (!size.isValid() || size.width() < 1 || size.height() < 1) return Reason::notAnImage;
  if (const auto reason = sideLimits(size.width(), size.height())) return *reason;
  const QImage::Format format = reader.imageFormat();
  if (format != QImage::Format_Invalid) {
    const std::int64_t bytesNeeded = std::int64_t{size.width()} * size.height() * QImage::toPixelFormat(format).bitsPerPixel() / 8;
    if (bytesNeeded > std::int64_t{allocationLimitMB} * 1024 * 1024) return Reason::tooLarge;
  }
  if (gaveWay(giveWay)) return Reason::failed;

  QImage image;
  if (!reader.read(&image)) return Reason::notAnImage;
  std::optional<QColorTransform> colour;
  // Untagged pictures are sRGB already.
  if (image.colorSpace().isValid()) colour = toSrgb(image.colorSpace());
  return encodedPicture(image, reader.transformation(), std::move(colour), giveWay);
}

std::optional<PictureConverter::Picture> QtPictureConverter::sanitised(ByteView png, std::int64_t width,
                                                                       std::int64_t height, const GiveWay& giveWay) const {
  if (ClipImage::check(png.size(), width, height)) return std::nullopt;
  const auto size = PngHeader::dimensions(png);
  if (!size || size->width != width || size->height != height) return std::nullopt;
  if (!PngHeader::isWellFormed(png) || PngHeader::containsChunk(png, animationChunk)) return std::nullopt;

  const auto filtered = PngChunkFilter::filtered(png);
  if (!filtered) return std::nullopt;
  auto picture = convertedPng(*filtered, giveWay);
  if (!picture || picture->width != width || picture->height != height) return std::nullopt;
  return std::move(picture).value();
}

}  // namespace qs

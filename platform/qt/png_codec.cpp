/*
 * Moves pictures between PNG bytes and 8-bit RGB or RGBA rows held in memory. Decoding goes from
 * the in-memory source through readHeader, which fixes the row layout, to readRows, which fills a
 * bitmap of that layout, and then colourOf. Encoding pulls rows from the caller in writeRows and
 * collects the output in a Sink with a byte limit. The steps turn a libpng error into a status, so
 * decode and encode get control back and can destroy the libpng structs they created.
 */
#include "platform/qt/png_codec.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>

#include "kit/transfer/png_chunk_filter.h"

// libpng reports errors by longjmp back to the setjmp of the call. So no automatic object with a
// destructor lives in a function between its setjmp and a libpng call that may jump: the steps
// below keep plain values there, and everything with a destructor is made before or after them.

namespace qs::PngCodec {

namespace {

constexpr int maxSide = static_cast<int>(ClipImage::maxSide);
// libpng allocates each chunk's data whole (the inflated profile among them): no more than the
// filter lets through, and room for the few small chunks beside it.
constexpr png_alloc_size_t chunkAllocationLimit = PngChunkFilter::inflateBudget + 64 * 1024;

// libpng does not expect its error handler to return. The 1 makes the step's setjmp return a
// second time as true, which takes its failure branch.
void onError(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
// Keeps libpng from printing its warnings to stderr, as it does when no handler is given.
void onWarning(png_structp, png_const_charp) {}

// ---- decoding

struct Source {
  ByteView bytes;
  // Stays at or below bytes.size(), so the subtraction in readBytes cannot wrap.
  std::size_t at = 0;
};

void readBytes(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  // With 100 bytes, at = 90 and count = 20, only 10 are left, so the read ends in an error and
  // copies nothing.
  if (source->bytes.size() - source->at < count) png_error(png, "read past the end");
  std::memcpy(out, source->bytes.data() + source->at, count);
  source->at += count;
}

// What the header says, after the transforms to 8-bit RGB or RGBA are set.
struct Shape {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int channels = 0;
  int passes = 1;
  png_size_t rowBytes = 0;
};

// Reads the header and everything up to the first IDAT, and sets the transforms.
bool readHeader(png_structp png, png_infop info, Shape& shape) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  const int colourType = png_get_color_type(png, info);
  const int bitDepth = png_get_bit_depth(png, info);
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // The transforms add up: a 4-bit grey picture with tRNS is expanded to 8 bits, gains alpha, then
  // becomes RGB, which makes 4 channels.
  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (transparency) png_set_tRNS_to_alpha(png);
  if (bitDepth == 16) png_set_scale_16(png);
  // Palette pictures carry the colour bit too, so just grey and grey with alpha come here.
  if ((colourType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  // 7 passes for an interlaced file, otherwise 1. It has to be asked for before the update below.
  shape.passes = png_set_interlace_handling(png);
  // From here the getters describe the transformed rows, not the file's: an 8-bit palette picture
  // 10 pixels wide goes from 10 to 30 bytes a row.
  png_read_update_info(png, info);
  shape.width = png_get_image_width(png, info);
  shape.height = png_get_image_height(png, info);
  shape.channels = png_get_channels(png, info);
  shape.rowBytes = png_get_rowbytes(png, info);
  return png_get_bit_depth(png, info) == 8;
}

enum class Read { done, failed, gaveWay };

// Reads every row of every pass into the bitmap, then the chunks through IEND; stops between rows
// when asked to give way.
Read readRows(png_structp png, png_infop info, const Shape& shape, std::uint8_t* pixels,
              const PictureConverter::GiveWay* giveWay) {
  if (setjmp(png_jmpbuf(png))) return Read::failed;
  // Each pass of an interlaced picture goes over all rows again and adds its pixels to what
  // earlier passes left there, so the bitmap must stay untouched between passes.
  for (int pass = 0; pass < shape.passes; ++pass) {
    for (png_uint_32 y = 0; y < shape.height; ++y) {
      if (*giveWay && (*giveWay)()) return Read::gaveWay;
      png_read_row(png, pixels + shape.rowBytes * y, nullptr);
    }
  }
  // An error in the chunks after the pixels still fails the whole picture.
  png_read_end(png, info);
  return Read::done;
}

Colour colourOf(png_structp png, png_infop info) {
  Colour colour;
  colour.srgb = png_get_valid(png, info, PNG_INFO_sRGB) != 0;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileLength = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileLength) != 0 && profile != nullptr) {
    // The profile belongs to the info struct, so it is copied before decode destroys that.
    colour.iccProfile.assign(profile, profile + profileLength);
  }
  double gamma = 0;
  // A gamma of zero counts as absent, since users of the value divide by it.
  if (png_get_gAMA(png, info, &gamma) != 0 && gamma > 0) colour.gamma = gamma;
  Colour::Chromaticities c;
  if (png_get_cHRM(png, info, &c.whiteX, &c.whiteY, &c.redX, &c.redY, &c.greenX, &c.greenY, &c.blueX, &c.blueY) != 0) {
    colour.chromaticities = c;
  }
  return colour;
}

// ---- encoding

struct Sink {
  Bytes* out = nullptr;
  std::size_t maxBytes = 0;
  // Tells the size limit apart from other errors, which come back through the same jump.
  bool tooLarge = false;
};

void writeBytes(png_structp png, png_bytep data, png_size_t count) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  // With maxBytes 1000 and 990 bytes held, 10 more still fit; 20 more set the flag and append
  // nothing.
  if (sink->out->size() + count > sink->maxBytes) {
    sink->tooLarge = true;
    png_error(png, "too large");
  }
  sink->out->insert(sink->out->end(), data, data + count);
}

// Given no flush function, libpng would use its default, which treats the Sink pointer as a FILE.
void flushNothing(png_structp) {}

enum class Written { done, failed, gaveWay };

Written writeRows(png_structp png, png_infop info, png_uint_32 width, png_uint_32 height, int channels,
                  const RowSource* rows, const PictureConverter::GiveWay* giveWay) {
  if (setjmp(png_jmpbuf(png))) return Written::failed;
  png_set_IHDR(png, info, width, height, 8, channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // This just labels the picture; the rows must already be sRGB. It has to precede png_write_info,
  // which writes the chunk.
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  for (png_uint_32 y = 0; y < height; ++y) {
    if (*giveWay && (*giveWay)()) return Written::gaveWay;
    const std::uint8_t* row = (*rows)(y);
    if (row == nullptr) return Written::failed;
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  return Written::done;
}

}  // namespace

Result<Bitmap, DecodeFailure> decode(ByteView png, const PictureConverter::GiveWay& giveWay) {
  png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (reader == nullptr) return DecodeFailure::unreadable;
  png_infop info = png_create_info_struct(reader);
  if (info == nullptr) {
    png_destroy_read_struct(&reader, nullptr, nullptr);
    return DecodeFailure::unreadable;
  }
  png_set_user_limits(reader, maxSide, maxSide);
  png_set_chunk_malloc_max(reader, chunkAllocationLimit);
  Source source{png};
  png_set_read_fn(reader, &source, readBytes);

  // The answer for each path below that sets no other.
  Result<Bitmap, DecodeFailure> out = DecodeFailure::unreadable;
  Shape shape;
  // Bitmap::row() computes offsets as width × channels, so rows of another length are refused: 100
  // RGBA pixels must take exactly 400 bytes.
  if (readHeader(reader, info, shape) && (shape.channels == 3 || shape.channels == 4) &&
      shape.rowBytes == static_cast<png_size_t>(shape.width) * static_cast<png_size_t>(shape.channels)) {
    Bitmap bitmap;
    bitmap.width = shape.width;
    bitmap.height = shape.height;
    bitmap.channels = shape.channels;
    // A failed allocation gives null here instead of an exception, which would skip the destroy
    // call below.
    bitmap.pixels.reset(new (std::nothrow) std::uint8_t[shape.rowBytes * shape.height]);
    const Read read = bitmap.pixels ? readRows(reader, info, shape, bitmap.pixels.get(), &giveWay) : Read::failed;
    if (read == Read::done) {
      bitmap.colour = colourOf(reader, info);
      out = std::move(bitmap);
    } else if (read == Read::gaveWay) {
      out = DecodeFailure::gaveWay;
    }
  }
  png_destroy_read_struct(&reader, &info, nullptr);
  return out;
}

Result<Bytes, ClipImage::Reason> encode(std::uint32_t width, std::uint32_t height, int channels, const RowSource& rows,
                                        std::size_t maxBytes, const PictureConverter::GiveWay& giveWay) {
  if ((channels != 3 && channels != 4) || width < 1 || height < 1) return ClipImage::Reason::notAnImage;
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (writer == nullptr) return ClipImage::Reason::notAnImage;
  png_infop info = png_create_info_struct(writer);
  if (info == nullptr) {
    png_destroy_write_struct(&writer, nullptr);
    return ClipImage::Reason::notAnImage;
  }
  Bytes out;
  Sink sink{&out, maxBytes};
  png_set_write_fn(writer, &sink, writeBytes, flushNothing);
  const Written written = writeRows(writer, info, width, height, channels, &rows, &giveWay);
  png_destroy_write_struct(&writer, &info);
  // Checked first, because passing the limit also makes writeRows return failed.
  if (sink.tooLarge) return ClipImage::Reason::tooLarge;
  if (written == Written::gaveWay) return ClipImage::Reason::failed;
  if (written != Written::done) return ClipImage::Reason::notAnImage;
  // Appending may leave spare capacity, which the caller would otherwise keep holding.
  out.shrink_to_fit();
  return out;
}

}  // namespace qs::PngCodec

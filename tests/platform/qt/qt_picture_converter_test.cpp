#include "platform/qt/qt_picture_converter.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QColorSpace>
#include <QImage>
#include <QImageWriter>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kit/transfer/png_chunk_filter.h"
#include "kit/transfer/png_header.h"
#include "tests/platform/qt/picture_oracles.h"
#include "tests/support/png_builder.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

using Reason = ClipImage::Reason;

const QtPictureConverter converter;

Bytes toBytes(const QByteArray& a) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(a.constData());
  return Bytes(p, p + a.size());
}

Bytes encoded(const QImage& image, const char* format) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  EXPECT_TRUE(writer.write(image)) << format << ": " << writer.errorString().toStdString();
  return toBytes(out);
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

const Bytes rgba = {200, 100, 50, 255};

// ---- sanitised against libpng ----------------------------------------------------------------------

struct ReceivedCase {
  const char* name;
  std::function<Bytes()> make;
  // Extra image data after the last row is a warning in libpng's own default reading, and so in
  // Qt's; only there is the strict reading not the oracle.
  bool strictOracle = true;
};

class ReceivedPictures : public ::testing::TestWithParam<ReceivedCase> {};

// For pictures that pass the chunk walk, our decoder and libpng agree on whether the picture data is
// complete and sound.
TEST_P(ReceivedPictures, AreSanitisedExactlyWhenLibpngDecodesThem) {
  const Bytes png = GetParam().make();
  const auto size = PngHeader::dimensions(png);
  ASSERT_TRUE(size && PngHeader::isWellFormed(png));
  const auto picture = converter.sanitised(png, size->width, size->height);
  EXPECT_EQ(picture.has_value(), decodeWithLibpng(png, GetParam().strictOracle).has_value());
  if (picture) {
    checkedOutput(*picture);
    EXPECT_NE(picture->png, png);
  }
}

Bytes withRows(std::uint32_t rows, std::uint32_t declared) {
  PngBuilder png;
  png.ihdr(6, declared).idat(PngBuilder::solidScanlines(6, rows, rgba)).iend();
  return png.bytes();
}

Bytes truncatedZlib() {
  const Bytes full = PngBuilder::deflate(PngBuilder::solidScanlines(64, 64, Bytes{1, 2, 3, 4}), 0);
  PngBuilder png;
  png.ihdr(64, 64).chunk("IDAT", Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2))).iend();
  return png.bytes();
}

Bytes badFilter() {
  Bytes rows = PngBuilder::solidScanlines(6, 4, rgba);
  rows[0] = 9;
  PngBuilder png;
  png.ihdr(6, 4).idat(rows).iend();
  return png.bytes();
}

Bytes badAdler() {
  Bytes z = PngBuilder::deflate(PngBuilder::solidScanlines(6, 4, rgba));
  z.back() ^= 0xFF;
  PngBuilder png;
  png.ihdr(6, 4).chunk("IDAT", z).iend();
  return png.bytes();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceivedPictures,
    ::testing::Values(ReceivedCase{"valid", [] { return withRows(4, 4); }},
                      ReceivedCase{"tooFewRows", [] { return withRows(3, 4); }},
                      ReceivedCase{"tooManyRows", [] { return withRows(5, 4); }, false},
                      ReceivedCase{"truncatedZlibValidCrcs", truncatedZlib},
                      ReceivedCase{"badFilterByte", badFilter}, ReceivedCase{"badAdler32", badAdler},
                      ReceivedCase{"emptyIdat",
                                   [] {
                                     PngBuilder png;
                                     return png.ihdr(6, 4).chunk("IDAT", {}).iend().bytes();
                                   }}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(QtPictureConverterSanitised, RefusesWhatIsNotOneCompletePictureOfTheAnnouncedSize) {
  const Bytes valid = withRows(4, 4);
  Bytes twice = valid;
  twice.insert(twice.end(), valid.begin(), valid.end());
  const Bytes actl = {0, 0, 0, 1, 0, 0, 0, 0};
  PngBuilder animated;
  animated.ihdr(6, 4).chunk("acTL", actl).idat(PngBuilder::solidScanlines(6, 4, rgba)).iend();
  struct Case {
    const char* name;
    Bytes png;
    std::int64_t width;
    std::int64_t height;
  };
  const Case cases[] = {
      {"ihdrDiffersFromAnnounced", valid, 6, 5},
      {"twoPicturesConcatenated", twice, 6, 4},
      {"animated", animated.bytes(), 6, 4},
      {"jpegAnnouncedAsPng", encoded(QImage(6, 4, QImage::Format_RGB32), "jpeg"), 6, 4},
      {"truncatedZlib", truncatedZlib(), 64, 64},
      {"overTheSideLimit", valid, 16'385, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(converter.sanitised(c.png, c.width, c.height), std::nullopt) << c.name;
  EXPECT_TRUE(converter.sanitised(valid, 6, 4).has_value());
}

TEST(QtPictureConverterSanitised, DecodesTheLargestPictureTheLimitsAllow) {
  PngBuilder png;
  png.ihdr(16'384, 2'441).idat(PngBuilder::solidScanlines(16'384, 2'441, Bytes{9, 8, 7, 6}), 1).iend();
  const auto picture = converter.sanitised(png.bytes(), 16'384, 2'441);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 16'384);
  EXPECT_EQ(picture->height, 2'441);
}

// ---- Pictures built to exhaust the decoder ---------------------------------------------------------

// zTXt data of `keyword` that inflates to just under libpng's largest chunk (8,000,000 bytes).
Bytes bombText(const std::string& keyword) {
  static const Bytes compressed = PngBuilder::deflate(Bytes(7'900'000, 0), 9);
  Bytes data(keyword.begin(), keyword.end());
  data.insert(data.end(), {0, 0});
  data.insert(data.end(), compressed.begin(), compressed.end());
  return data;
}

Bytes withTextBombs(int count) {
  PngBuilder png;
  png.ihdr(1, 1).chunk("tEXt", Bytes{'T', 'i', 't', 'l', 'e', 0, 'x'});
  for (int i = 0; i < count; ++i) png.chunk("zTXt", bombText("Comment" + std::to_string(i)));
  png.idat(PngBuilder::solidScanlines(1, 1, rgba)).iend();
  return png.bytes();
}

// A /proc/self/status field in bytes ("VmSize", "VmRSS", "VmHWM").
std::uint64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

constexpr std::uint64_t allowance = 512ull * 1024 * 1024;
// What decoding the largest picture the limits allow needs for its pixels; a picture of a few pixels
// must stay far below it whatever its chunks say (unfiltered, 60 zTXt chunks reach about 300 MB).
constexpr std::uint64_t decodeBound = 160ull * 1000 * 1000;

struct ChildRun {
  bool finished = false;  // the child ran `work` to its end
  bool result = false;
  std::uint64_t residentGrowth = 0;  // peak resident bytes beyond those held at the fork
};

// Runs `work` in a child process that may map 512 MB beyond what it holds at the fork (the
// sanitizers' shadow mappings, already there, are not counted against the picture). The sanitizers'
// allocator serves most requests from space it reserved at start, out of the limit's reach, so the
// child's peak resident growth is measured too.
ChildRun inBoundedChild(const std::function<bool()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::uint64_t resident = statusBytes("VmRSS");
    const rlim_t limit = statusBytes("VmSize") + allowance;
    const rlimit bounded{limit, limit};
    if (::setrlimit(RLIMIT_AS, &bounded) != 0) ::_exit(3);
    const std::uint64_t report[2] = {work() ? 1u : 0u, statusBytes("VmHWM") - resident};
    const bool written = ::write(fds[1], report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::_exit(written ? 0 : 4);
  }
  ::close(fds[1]);
  std::uint64_t report[2] = {};
  const bool read = ::read(fds[0], report, sizeof report) == static_cast<ssize_t>(sizeof report);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {true, report[0] == 1, report[1]};
}

void expectBounded(const ChildRun& run, const std::string& what) {
  EXPECT_TRUE(run.finished) << what << ": the child ran out of memory";
  EXPECT_TRUE(run.result) << what;
  EXPECT_LT(run.residentGrowth, decodeBound) << what;
}

TEST(QtPictureConverterHostile, TextChunksAreNeverExpanded) {
  for (const int count : {8, 60, 1'000}) {
    const Bytes png = withTextBombs(count);
    ASSERT_LE(png.size(), ClipImage::maxBytes);
    ASSERT_TRUE(PngHeader::isWellFormed(png));
    expectBounded(inBoundedChild([&] {
                    const auto picture = converter.sanitised(png, 1, 1);
                    return picture && picture->width == 1 && PngHeader::isWellFormed(picture->png);
                  }),
                  std::to_string(count) + " zTXt chunks, received");
    // The same picture read from the local clipboard.
    expectBounded(inBoundedChild([&] {
                    const auto picture = converter.picture(png);
                    return picture.ok() && picture->width == 1 && !PngHeader::containsChunk(picture->png, "zTXt");
                  }),
                  std::to_string(count) + " zTXt chunks, from the clipboard");
  }
}

TEST(QtPictureConverterHostile, AProfileInflatingPastTheBoundIsDroppedAndThePictureKept) {
  PngBuilder png;
  png.ihdr(2, 2, 8, 2)
      .chunk("iCCP", iccpChunkData(Bytes(PngChunkFilter::maxProfileBytes * 8, 0)))
      .idat(PngBuilder::solidScanlines(2, 2, Bytes{200, 100, 50}))
      .iend();
  expectBounded(inBoundedChild([&] {
    const auto picture = converter.sanitised(png.bytes(), 2, 2);
    if (!picture) return false;
    const auto image = decodeWithLibpng(picture->png);
    return image && image->rows.at(0).size() >= 3 && Bytes(image->rows[0].begin(), image->rows[0].begin() + 3) == Bytes{200, 100, 50};
  }), "oversized profile");
}

TEST(QtPictureConverterHostile, AnUnknownCriticalChunkIsRefused) {
  PngBuilder png;
  png.ihdr(2, 2).chunk("QsZZ", Bytes{1}).idat(PngBuilder::solidScanlines(2, 2, rgba)).iend();
  EXPECT_EQ(converter.sanitised(png.bytes(), 2, 2), std::nullopt);
  const auto picture = converter.picture(png.bytes());
  ASSERT_FALSE(picture.ok());
  EXPECT_EQ(picture.failure(), Reason::notAnImage);
}

// ---- Colour and layout -------------------------------------------------------------------------------

struct Rgb {
  int r, g, b;
};

Rgb firstPixel(const LibpngImage& image) {
  const Bytes& row = image.rows.at(0);
  return {row[0], row[1], row[2]};
}

TEST(QtPictureConverterColour, ConvertsDisplayP3ToSrgbAsLcmsDoes) {
  const TempFolder folder;
  const std::string profilePath = folder.path() + "/p3.icc";
  const Bytes profile = toBytes(QColorSpace(QColorSpace::DisplayP3).iccProfile());
  std::ofstream(profilePath, std::ios::binary).write(reinterpret_cast<const char*>(profile.data()),
                                                     static_cast<std::streamsize>(profile.size()));
  const auto expected = transicc(profilePath, "200 100 50");
  ASSERT_EQ(expected.size(), 3u);

  PngBuilder png;
  png.ihdr(5, 5, 8, 2).chunk("iCCP", iccpChunkData(profile)).idat(PngBuilder::solidScanlines(5, 5, Bytes{200, 100, 50})).iend();
  for (const bool received : {false, true}) {
    const auto picture = received ? converter.sanitised(png.bytes(), 5, 5)
                                  : std::optional(converter.picture(png.bytes()).value());
    ASSERT_TRUE(picture.has_value());
    const Rgb pixel = firstPixel(checkedOutput(*picture));
    EXPECT_NEAR(pixel.r, expected[0], 1);
    EXPECT_NEAR(pixel.g, expected[1], 1);
    EXPECT_NEAR(pixel.b, expected[2], 1);
    EXPECT_NE(pixel.r, 200);  // converted, not merely re-tagged
  }
}

TEST(QtPictureConverterColour, GreyPicturesBecomeRgb) {
  const std::string grayProfilePath = "/usr/share/color/icc/Gray.icc";
  const Bytes grayProfile = readFile(grayProfilePath);
  ASSERT_FALSE(grayProfile.empty()) << "icc-profiles-free is missing";
  const auto expected = transicc(grayProfilePath, "128");
  ASSERT_EQ(expected.size(), 3u);

  PngBuilder untagged;
  untagged.ihdr(4, 4, 8, 0).idat(PngBuilder::solidScanlines(4, 4, Bytes{77})).iend();
  PngBuilder tagged;
  tagged.ihdr(4, 4, 8, 0).chunk("iCCP", iccpChunkData(grayProfile)).idat(PngBuilder::solidScanlines(4, 4, Bytes{128})).iend();

  const auto plain = converter.sanitised(untagged.bytes(), 4, 4);
  ASSERT_TRUE(plain.has_value());
  const LibpngImage plainImage = checkedOutput(*plain);
  EXPECT_EQ(plainImage.colourType, PNG_COLOR_TYPE_RGB);
  const Rgb grey = firstPixel(plainImage);
  EXPECT_EQ(grey.r, 77);
  EXPECT_EQ(grey.g, 77);
  EXPECT_EQ(grey.b, 77);

  const auto converted = converter.sanitised(tagged.bytes(), 4, 4);
  ASSERT_TRUE(converted.has_value());
  const Rgb pixel = firstPixel(checkedOutput(*converted));
  EXPECT_NEAR(pixel.r, expected[0], 1);
  EXPECT_NEAR(pixel.g, expected[1], 1);
  EXPECT_NEAR(pixel.b, expected[2], 1);
}

TEST(QtPictureConverterColour, AlphaIsKeptExactlyWhenTheInputHasAnAlphaChannel) {
  const Bytes palette = {255, 0, 0, 0, 0, 255};
  const Bytes transparency = {0};
  PngBuilder paletted;
  paletted.ihdr(4, 2, 8, 3).chunk("PLTE", palette).chunk("tRNS", transparency)
      .idat(PngBuilder::solidScanlines(4, 2, Bytes{0})).iend();
  PngBuilder sixteen;
  sixteen.ihdr(3, 2, 16, 6).idat(PngBuilder::solidScanlines(3, 2, Bytes{0xFF, 0xFF, 0x80, 0x00, 0, 0, 0x80, 0x80})).iend();
  struct Case {
    const char* name;
    Bytes png;
    int colourType;
    std::vector<int> firstPixel;
  };
  const Case cases[] = {
      {"opaqueRgba", PngBuilder::solid(3, 2, rgba), PNG_COLOR_TYPE_RGB_ALPHA, {200, 100, 50, 255}},
      {"rgb", PngBuilder::solid(3, 2, Bytes{200, 100, 50}), PNG_COLOR_TYPE_RGB, {200, 100, 50}},
      {"paletteWithTrns", paletted.bytes(), PNG_COLOR_TYPE_RGB_ALPHA, {255, 0, 0, 0}},
      {"sixteenBitRgba", sixteen.bytes(), PNG_COLOR_TYPE_RGB_ALPHA, {255, 128, 0, 128}},
  };
  for (const Case& c : cases) {
    const auto size = PngHeader::dimensions(c.png);
    const auto picture = converter.sanitised(c.png, size->width, size->height);
    ASSERT_TRUE(picture.has_value()) << c.name;
    const LibpngImage image = checkedOutput(*picture);
    EXPECT_EQ(image.colourType, c.colourType) << c.name;
    const Bytes& row = image.rows.at(0);
    // Transparent pixels may carry any colour; compare their alpha only.
    const bool transparent = c.firstPixel.size() == 4 && c.firstPixel[3] == 0;
    for (std::size_t i = transparent ? 3 : 0; i < c.firstPixel.size(); ++i) {
      EXPECT_NEAR(row[i], c.firstPixel[i], 1) << c.name << " channel " << i;
    }
  }
}

// ---- Pictures from the clipboard -----------------------------------------------------------------------

// A JPEG with an APP1 Exif segment that says "rotate 90° clockwise to view" (orientation 6).
Bytes withOrientationSix(const Bytes& jpeg) {
  const Bytes exif = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,
                      'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,     // TIFF header, IFD at 8
                      0x00, 0x01,                                        // one entry
                      0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,  // Orientation, SHORT, 1
                      0x00, 0x06, 0x00, 0x00,                          // value 6
                      0x00, 0x00, 0x00, 0x00};                         // no next IFD
  Bytes out(jpeg.begin(), jpeg.begin() + 2);  // SOI
  out.insert(out.end(), exif.begin(), exif.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

TEST(QtPictureConverterPicture, TurnsAnExifRotatedJpegUpright) {
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) image.setPixelColor(x, y, Qt::red);
  const auto picture = converter.picture(withOrientationSix(encoded(image, "jpeg")));
  ASSERT_TRUE(picture.ok());
  EXPECT_EQ(picture->width, 30);
  EXPECT_EQ(picture->height, 40);
  const LibpngImage out = checkedOutput(picture.value());
  // The stored top-left corner is the upright picture's top-right corner.
  const std::size_t channels = out.channels();
  const Bytes& top = out.rows.at(2);
  EXPECT_GT(top[27 * channels], 200);
  EXPECT_LT(top[27 * channels + 1], 80);
  EXPECT_GT(top[2 * channels + 1], 200);  // top-left is white
}

Bytes hugePngWithGarbage() {
  PngBuilder png;
  png.ihdr(20'000, 20'000).chunk("IDAT", Bytes(64, 0xEE)).iend();
  return png.bytes();
}

TEST(QtPictureConverterPicture, ReadsEveryFormatQtOffersAndRefusesTheRest) {
  QImage image(7, 5, QImage::Format_ARGB32);
  image.fill(QColor(10, 200, 30, 255));
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 255, 0, 0, 0, 0, 0,
                     0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3B};
  const Bytes heic = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0,
                      'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
  struct Case {
    const char* name;
    Bytes data;
    std::optional<Reason> failure;
    std::int64_t width;
    std::int64_t height;
  };
  const Case cases[] = {
      {"png", encoded(image, "png"), std::nullopt, 7, 5},
      {"jpeg", encoded(image, "jpeg"), std::nullopt, 7, 5},
      {"bmp", encoded(image, "bmp"), std::nullopt, 7, 5},
      {"tiff", encoded(image, "tiff"), std::nullopt, 7, 5},
      {"webp", encoded(image, "webp"), std::nullopt, 7, 5},
      {"gif", gif, std::nullopt, 1, 1},
      {"heic", heic, Reason::notAnImage, 0, 0},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, Reason::notAnImage, 0, 0},
      {"empty", Bytes{}, Reason::notAnImage, 0, 0},
      {"pngSidesOverLimitNothingDecoded", hugePngWithGarbage(), Reason::tooLarge, 0, 0},
      {"tiffTooWide", encoded(QImage(20'000, 100, QImage::Format_Mono), "tiff"), Reason::tooLarge, 0, 0},
  };
  for (const Case& c : cases) {
    const auto picture = converter.picture(c.data);
    if (c.failure) {
      ASSERT_FALSE(picture.ok()) << c.name;
      EXPECT_EQ(picture.failure(), *c.failure) << c.name;
      continue;
    }
    ASSERT_TRUE(picture.ok()) << c.name;
    EXPECT_EQ(picture->width, c.width) << c.name;
    EXPECT_EQ(picture->height, c.height) << c.name;
    checkedOutput(picture.value());
    // What we send passes the receiver's checks.
    EXPECT_TRUE(converter.sanitised(picture->png, c.width, c.height).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace qs

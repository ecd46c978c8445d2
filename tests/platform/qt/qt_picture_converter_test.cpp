/*
 * Checks QtPictureConverter on its two roads: sanitised, for a PNG received with an announced
 * size, and picture, for whatever the clipboard holds. PngBuilder makes the inputs chunk by chunk,
 * broken ones included, and libpng and transicc judge the results independently of Qt. Tests of
 * memory run the conversion in another process, either a forked child with limited address space
 * or the separate probe program, so that its peak can be told apart from this program's. The rest
 * covers refusals, giving way, colour, alpha and the clipboard's image formats.
 */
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

#include <chrono>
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

// One converter serves every test, so no test may count on a fresh one; forked children work on
// their copy of it.
const QtPictureConverter converter;

Bytes toBytes(const QByteArray& a) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(a.constData());
  return Bytes(p, p + a.size());
}

// Encodes with Qt's own writer for the named format. A missing format plugin shows up as a failed
// expectation with the writer's message, and the caller gets whatever was written.
Bytes encoded(const QImage& image, const char* format) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  EXPECT_TRUE(writer.write(image)) << format << ": " << writer.errorString().toStdString();
  return toBytes(out);
}

// A file that cannot be opened gives empty bytes, which the caller has to check for.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

const Bytes rgba = {200, 100, 50, 255};

// ---- sanitised against libpng ----------------------------------------------------------------------

struct ReceivedCase {
  // Becomes the suffix of the test's name, where gtest takes only letters, digits and underscores.
  const char* name;
  // A function rather than the bytes, so a picture is built inside its own test and not while the
  // table is registered.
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
  // Every case must get past the chunk walk; otherwise a refusal would say nothing about how the
  // image data is judged.
  ASSERT_TRUE(size && PngHeader::isWellFormed(png));
  const auto picture = converter.sanitised(png, size->width, size->height, nullptr);
  EXPECT_EQ(picture.has_value(), decodeWithLibpng(png, GetParam().strictOracle).has_value());
  if (picture) {
    checkedOutput(*picture);
    // Even a sound picture must come out as a new file; handing the received bytes through would
    // fail here.
    EXPECT_NE(picture->png, png);
  }
}

// Puts `rows` rows of data under a header that declares `declared`. With 3 and 4 the data ends one
// row early, with 5 and 4 one row is left over.
Bytes withRows(std::uint32_t rows, std::uint32_t declared) {
  PngBuilder png;
  png.ihdr(6, declared).idat(PngBuilder::solidScanlines(6, rows, rgba)).iend();
  return png.bytes();
}

// Level 0 stores the data without compressing it, so half of the stream is about half of the
// picture: 64 rows of 1 + 64 × 4 = 257 bytes, of which about 32 remain. The cut is made before the
// chunk is built, so the chunk itself is whole and only the zlib stream inside it ends early.
Bytes truncatedZlib() {
  const Bytes full = PngBuilder::deflate(PngBuilder::solidScanlines(64, 64, Bytes{1, 2, 3, 4}), 0);
  PngBuilder png;
  png.ihdr(64, 64).chunk("IDAT", Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2))).iend();
  return png.bytes();
}

Bytes badFilter() {
  Bytes rows = PngBuilder::solidScanlines(6, 4, rgba);
  // The first byte of a scanline names its filter, and PNG defines only 0 to 4.
  rows[0] = 9;
  PngBuilder png;
  png.ihdr(6, 4).idat(rows).iend();
  return png.bytes();
}

Bytes badAdler() {
  Bytes z = PngBuilder::deflate(PngBuilder::solidScanlines(6, 4, rgba));
  // A zlib stream ends with its Adler-32 checksum. Flipping the last byte leaves all pixel data
  // inflatable and only the checksum wrong.
  z.back() ^= 0xFF;
  PngBuilder png;
  png.ihdr(6, 4).chunk("IDAT", z).iend();
  return png.bytes();
}

// The false in tooManyRows turns off the strict reading for that case alone; there libpng and the
// converter are both expected to accept the picture.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceivedPictures,
    ::testing::Values(ReceivedCase{"valid", [] { return withRows(4, 4); }},
                      ReceivedCase{"tooFewRows", [] { return withRows(3, 4); }},
                      ReceivedCase{"tooManyRows", [] { return withRows(5, 4); }, false},
                      ReceivedCase{"truncatedZlibValidCrcs", truncatedZlib},
                      ReceivedCase{"badFilterByte", badFilter}, ReceivedCase{"badAdler32", badAdler},
                      ReceivedCase{"emptyIdat",
                                   [] {
                                     // A chunk of length zero: image data is present by name, but
                                     // there is not even a zlib header in it.
                                     PngBuilder png;
                                     return png.ihdr(6, 4).chunk("IDAT", {}).iend().bytes();
                                   }}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(QtPictureConverterSanitised, RefusesWhatIsNotOneCompletePictureOfTheAnnouncedSize) {
  const Bytes valid = withRows(4, 4);
  // A complete second PNG after the first one's IEND.
  Bytes twice = valid;
  twice.insert(twice.end(), valid.begin(), valid.end());
  // One frame, repeated without end: an animation chunk is refused even when it announces a single
  // frame.
  const Bytes actl = {0, 0, 0, 1, 0, 0, 0, 0};
  PngBuilder animated;
  animated.ihdr(6, 4).chunk("acTL", actl).idat(PngBuilder::solidScanlines(6, 4, rgba)).iend();
  struct Case {
    const char* name;
    Bytes png;
    std::int64_t width;
    std::int64_t height;
  };
  // The sizes are the announced ones. The valid picture's header says 6 by 4, so announcing 6 by 5
  // must be refused although the file itself is sound.
  const Case cases[] = {
      {"ihdrDiffersFromAnnounced", valid, 6, 5},
      {"twoPicturesConcatenated", twice, 6, 4},
      {"animated", animated.bytes(), 6, 4},
      {"jpegAnnouncedAsPng", encoded(QImage(6, 4, QImage::Format_RGB32), "jpeg"), 6, 4},
      {"truncatedZlib", truncatedZlib(), 64, 64},
      {"overTheSideLimit", valid, 16'385, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(converter.sanitised(c.png, c.width, c.height, nullptr), std::nullopt) << c.name;
  // The control: the same bytes with the right size are accepted, so the refusals above are not a
  // general failure.
  EXPECT_TRUE(converter.sanitised(valid, 6, 4, nullptr).has_value());
}

TEST(QtPictureConverterSanitised, DecodesTheLargestPictureTheLimitsAllow) {
  PngBuilder png;
  // 16,384 × 2,441 is 39,993,344 pixels, just under 40 million; one more row would make
  // 40,009,728. The width is at the side limit at the same time.
  png.ihdr(16'384, 2'441).chunk("IDAT", PngBuilder::solidImageData(16'384, 2'441, Bytes{9, 8, 7, 6})).iend();
  const auto picture = converter.sanitised(png.bytes(), 16'384, 2'441, nullptr);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 16'384);
  EXPECT_EQ(picture->height, 2'441);
}

// ---- Pictures built to exhaust the decoder ---------------------------------------------------------

// zTXt data of `keyword` that inflates to just under libpng's largest chunk (8,000,000 bytes).
Bytes bombText(const std::string& keyword) {
  // Compressed once and shared by all chunks, since only the keyword differs between them.
  static const Bytes compressed = PngBuilder::deflate(Bytes(7'900'000, 0), 9);
  Bytes data(keyword.begin(), keyword.end());
  // The first zero ends the keyword, the second is the compression method, deflate.
  data.insert(data.end(), {0, 0});
  data.insert(data.end(), compressed.begin(), compressed.end());
  return data;
}

Bytes withTextBombs(int count) {
  PngBuilder png;
  png.ihdr(1, 1).chunk("tEXt", Bytes{'T', 'i', 't', 'l', 'e', 0, 'x'});
  // Each chunk gets a keyword of its own. Together 8 chunks would inflate to about 63 MB, 60 to
  // 474 MB and 1,000 to 7.9 GB.
  for (int i = 0; i < count; ++i) png.chunk("zTXt", bombText("Comment" + std::to_string(i)));
  png.idat(PngBuilder::solidScanlines(1, 1, rgba)).iend();
  return png.bytes();
}

// A /proc/self/status field in bytes ("VmSize", "VmRSS", "VmHWM").
std::uint64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel writes these fields in kB, hence the factor. stoull skips the blanks before the
    // number and stops at the unit. A field that is not found gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Address space the child may map on top of what it inherited, not resident memory; the resident
// growth has its own, lower bound below.
constexpr std::uint64_t allowance = 512ull * 1024 * 1024;
// What decoding the largest picture the limits allow needs for its pixels; a picture of a few pixels
// must stay far below it whatever its chunks say (unfiltered, 60 zTXt chunks reach about 300 MB).
constexpr std::uint64_t decodeBound = 160ull * 1000 * 1000;

// The default value means the run did not finish, and every failure path returns it.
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
    // Read before the work, so that pages inherited from the parent are subtracted from the
    // child's peak.
    const std::uint64_t resident = statusBytes("VmRSS");
    const rlim_t limit = statusBytes("VmSize") + allowance;
    // Soft and hard limit alike, so the child cannot raise it again.
    const rlimit bounded{limit, limit};
    if (::setrlimit(RLIMIT_AS, &bounded) != 0) ::_exit(3);
    // The elements of a braced list are evaluated from left to right, so the work is over before
    // the peak is read.
    const std::uint64_t report[2] = {work() ? 1u : 0u, statusBytes("VmHWM") - resident};
    // Sixteen bytes fit into the empty pipe, so the write does not wait for the parent. The child
    // leaves with _exit, which skips exit handlers and does not flush output buffers copied from
    // the parent a second time.
    const bool written = ::write(fds[1], report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::_exit(written ? 0 : 4);
  }
  ::close(fds[1]);
  std::uint64_t report[2] = {};
  // The parent has closed its own writing end by now, so a child that dies without reporting gives
  // end of file here instead of a wait without end.
  const bool read = ::read(fds[0], report, sizeof report) == static_cast<ssize_t>(sizeof report);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // No report, death by a signal or an exit code other than 0 all count as not finished.
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {true, report[0] == 1, report[1]};
}

// Three separate questions: whether the child survived its address limit, whether the conversion
// gave the expected picture, and whether it stayed below the bound for resident memory.
void expectBounded(const ChildRun& run, const std::string& what) {
  EXPECT_TRUE(run.finished) << what << ": the child ran out of memory";
  EXPECT_TRUE(run.result) << what;
  EXPECT_LT(run.residentGrowth, decodeBound) << what;
}

TEST(QtPictureConverterHostile, TextChunksAreNeverExpanded) {
  for (const int count : {8, 60, 1'000}) {
    const Bytes png = withTextBombs(count);
    // The picture must be acceptable by size and structure, so that its text chunks are really
    // what the converter has to cope with.
    ASSERT_LE(png.size(), ClipImage::maxBytes);
    ASSERT_TRUE(PngHeader::isWellFormed(png));
    expectBounded(inBoundedChild([&] {
                    const auto picture = converter.sanitised(png, 1, 1, nullptr);
                    return picture && picture->width == 1 && PngHeader::isWellFormed(picture->png);
                  }),
                  std::to_string(count) + " zTXt chunks, received");
    // The same picture read from the local clipboard.
    expectBounded(inBoundedChild([&] {
                    // On this road the output is also searched for zTXt: the text must be gone
                    // from it, not merely left compressed.
                    const auto picture = converter.picture(png, nullptr);
                    return picture.ok() && picture->width == 1 && !PngHeader::containsChunk(picture->png, "zTXt");
                  }),
                  std::to_string(count) + " zTXt chunks, from the clipboard");
  }
}

// A PNG has one colour profile at most, and what it inflates to is bounded: pictures beyond either
// are refused at once, from the device and from the clipboard alike. The many-profile picture is the
// one that once kept the shared pictures queue busy for a minute, each profile inflated to 4 MiB.
TEST(QtPictureConverterHostile, ProfilesBeyondOneOrBeyondTheBudgetAreRefusedAtOnce) {
  // One byte more than the budget, so each of these profiles is over it by itself.
  const Bytes bomb = iccpChunkData(Bytes(PngChunkFilter::inflateBudget + 1, 0));
  PngBuilder one;
  one.ihdr(2, 2, 8, 2).chunk("iCCP", iccpChunkData(Bytes(PngChunkFilter::inflateBudget * 8, 0)));
  one.idat(PngBuilder::solidScanlines(2, 2, Bytes{200, 100, 50})).iend();
  PngBuilder many;
  // The 64 bytes leave room for the chunk's own framing and for the small IDAT and IEND that
  // follow, which keeps the file under the size limit checked below.
  many.ihdr(1, 1, 8, 2);
  while (many.bytes().size() + bomb.size() + 64 < ClipImage::maxBytes) many.chunk("iCCP", bomb);
  many.idat(PngBuilder::solidScanlines(1, 1, Bytes{200, 100, 50})).iend();
  struct Case {
    const char* name;
    Bytes png;
  };
  const Case cases[] = {{"oneProfileOverTheBudget", one.bytes()}, {"thousandsOfProfiles", many.bytes()}};
  for (const Case& c : cases) {
    ASSERT_LE(c.png.size(), ClipImage::maxBytes) << c.name;
    // The picture's own size is announced, so a wrong size cannot be the reason for the refusal.
    const auto size = PngHeader::dimensions(c.png);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(converter.sanitised(c.png, size->width, size->height, nullptr), std::nullopt) << c.name;
    const auto picture = converter.picture(c.png, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(picture.ok()) << c.name;
    EXPECT_EQ(picture.failure(), Reason::notAnImage) << c.name;
    // Both refusals together, on a loaded machine under the sanitizers: far from a minute.
    EXPECT_LT(seconds, 5.0) << c.name;
    std::printf("%s (%zu bytes): refused twice in %.3f s\n", c.name, c.png.size(), seconds);
  }
}

// A conversion asks whether it is still wanted between rows, while decoding and while encoding, and
// stops at the first no.
TEST(QtPictureConverterHostile, AConversionGivesWayBetweenRows) {
  constexpr std::uint32_t side = 1'000;
  PngBuilder png;
  // 0xB18F is 45,455, a gamma of 0.45455 in PNG's unit of 1/100,000.
  png.ihdr(side, side, 16, 6).chunk("gAMA", Bytes{0, 0, 0xB1, 0x8F});
  png.chunk("IDAT", PngBuilder::solidImageData(side, side, Bytes{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xFF, 0xFF})).iend();
  // The control: without a callback the picture converts, so a refusal below comes from giving
  // way.
  ASSERT_TRUE(converter.sanitised(png.bytes(), side, side, nullptr).has_value());
  struct Case {
    const char* name;
    int askedBeforeNo;
  };
  // With one question per row, questions 1 to 1,000 fall into decoding and the next 1,000 into
  // encoding. So 500 lands in the middle of the first and 1,500 in the middle of the second.
  const Case cases[] = {{"beforeAnything", 0}, {"whileDecoding", 500}, {"whileEncoding", side + 500}};
  for (const Case& c : cases) {
    int asked = 0;
    // Says no once it has been asked askedBeforeNo times. For 500, the first 500 questions get
    // false and the 501st true, which leaves `asked` at 501 if nobody asks again.
    const PictureConverter::GiveWay giveWay = [&] { return asked++ >= c.askedBeforeNo; };
    EXPECT_EQ(converter.sanitised(png.bytes(), side, side, giveWay), std::nullopt) << c.name;
    EXPECT_EQ(asked, c.askedBeforeNo + 1) << c.name << ": asked again after it was told no";
    asked = 0;
    const auto picture = converter.picture(png.bytes(), giveWay);
    ASSERT_FALSE(picture.ok()) << c.name;
    // The picture itself is sound, so the reason is `failed` and not `notAnImage`.
    EXPECT_EQ(picture.failure(), Reason::failed) << c.name;
    EXPECT_EQ(asked, c.askedBeforeNo + 1) << c.name;
  }
}

// ---- Memory: the worst pictures the limits accept -------------------------------------------------

// A conversion of a picture at the size limits holds its one 8-bit bitmap (160 MB for 40 MP with
// alpha) and a little more, whatever the picture's depth, colour chunks or interlacing.
constexpr std::uint64_t peakBound = 200ull * 1000 * 1000;

// `ran` tells a probe that could not do its job from one that refused the picture; only the latter
// reports a size.
struct Peak {
  bool ran = false;
  bool converted = false;
  std::uint64_t bytes = 0;
};

// The probe's run on one picture file: the conversion in a process of its own, its peak resident
// size as the kernel kept it.
Peak peakOf(const std::string& arguments) {
  const std::string command = std::string(QS_PICTURE_PEAK_PROBE) + " " + arguments;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char outcome[32] = {};
  unsigned long long bytes = 0;
  // The blank in the format also matches the line break between the probe's two lines. 31
  // characters and the terminator fill `outcome` exactly.
  const bool read = std::fscanf(pipe, "%31s peak %llu", outcome, &bytes) == 2;
  // pclose stands first so that the process is reaped even when its output could not be read.
  if (::pclose(pipe) != 0 || !read) return {};
  return {true, std::string(outcome) == "converted", bytes};
}

TEST(QtPictureConverterMemory, TheWorstPicturesTheLimitsAcceptPeakAtOneBitmap) {
  // The same 39,993,344 pixels as above. At 4 bytes each they take 160 MB, at 8 bytes 320 MB, so a
  // conversion that held the whole picture at 16 bits would break the 200 MB bound.
  constexpr std::uint32_t width = 16'384;
  constexpr std::uint32_t height = 2'441;
  const Bytes gamma = {0, 0, 0xB1, 0x8F};
  // Display P3's white point and primaries, as cHRM stores them (× 100,000).
  Bytes chromaticities;
  // Order matters: cHRM holds x and y of the white point, then of red, green and blue. 31270
  // stands for 0.3127.
  for (const std::uint32_t v : {31270u, 32900u, 68000u, 32000u, 26500u, 69000u, 15000u, 6000u}) PngBuilder::put32(chromaticities, v);
  const Bytes wide = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xFF, 0xFF};
  const Bytes narrow = {200, 100, 50, 255};
  struct Case {
    const char* name;
    std::uint8_t bitDepth;
    Bytes pixel;
    bool withGamma;
    bool withChromaticities;
    bool interlaced;
  };
  // The interlaced case matters because its rows are complete only after the last pass, so the
  // decoder cannot finish them one after another. The 8-bit case shows the peak without any
  // reduction of depth.
  const Case cases[] = {
      {"sixteenBitRgbaWithGamma", 16, wide, true, false, false},
      {"sixteenBitRgbaWithGammaAndChromaticities", 16, wide, true, true, false},
      {"sixteenBitRgbaInterlacedWithGamma", 16, wide, true, false, true},
      {"eightBitRgba", 8, narrow, false, false, false},
  };
  const TempFolder folder;
  for (const Case& c : cases) {
    PngBuilder png;
    png.ihdr(width, height, c.bitDepth, 6, c.interlaced ? 1 : 0);
    if (c.withGamma) png.chunk("gAMA", gamma);
    if (c.withChromaticities) png.chunk("cHRM", chromaticities);
    png.chunk("IDAT", PngBuilder::solidImageData(width, height, c.pixel, c.interlaced)).iend();
    ASSERT_LE(png.bytes().size(), ClipImage::maxBytes) << c.name;
    const std::string path = folder.path() + "/" + c.name + ".png";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the probe opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.bytes().data()), static_cast<std::streamsize>(png.bytes().size()));

    // Each road gets its own process; in a shared one the second peak could never read lower than
    // the first.
    const Peak received = peakOf("received '" + path + "' " + std::to_string(width) + " " + std::to_string(height));
    const Peak copied = peakOf("clipboard '" + path + "'");
    for (const auto& [road, peak] : {std::pair{"received", received}, std::pair{"from the clipboard", copied}}) {
      ASSERT_TRUE(peak.ran) << c.name << ", " << road << ": the probe did not run";
      EXPECT_TRUE(peak.converted) << c.name << ", " << road;
      EXPECT_LT(peak.bytes, peakBound) << c.name << ", " << road;
      std::printf("%s (%zu bytes), %s: peak %.1f MB\n", c.name, png.bytes().size(), road,
                  static_cast<double>(peak.bytes) / 1e6);
    }
  }
}

TEST(QtPictureConverterHostile, AnUnknownCriticalChunkIsRefused) {
  PngBuilder png;
  // In PNG an upper-case first letter marks a chunk as critical: a reader that does not know it
  // may not skip it.
  png.ihdr(2, 2).chunk("QsZZ", Bytes{1}).idat(PngBuilder::solidScanlines(2, 2, rgba)).iend();
  EXPECT_EQ(converter.sanitised(png.bytes(), 2, 2, nullptr), std::nullopt);
  const auto picture = converter.picture(png.bytes(), nullptr);
  ASSERT_FALSE(picture.ok());
  EXPECT_EQ(picture.failure(), Reason::notAnImage);
}

// ---- Colour and layout -------------------------------------------------------------------------------

struct Rgb {
  int r, g, b;
};

// Reads the first three bytes of the first row, which fits 8-bit RGB and RGBA alike. at() throws
// on a picture without rows, so a failed decode ends the test here.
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
  // Both roads must give the same colours for the same file.
  for (const bool received : {false, true}) {
    const auto picture = received ? converter.sanitised(png.bytes(), 5, 5, nullptr)
                                  : std::optional(converter.picture(png.bytes(), nullptr).value());
    ASSERT_TRUE(picture.has_value());
    const Rgb pixel = firstPixel(checkedOutput(*picture));
    EXPECT_NEAR(pixel.r, expected[0], 1);
    EXPECT_NEAR(pixel.g, expected[1], 1);
    EXPECT_NEAR(pixel.b, expected[2], 1);
    // An sRGB label on the old pixels would leave red at 200.
    EXPECT_NE(pixel.r, 200);  // converted, not merely re-tagged
  }
}

TEST(QtPictureConverterColour, GreyPicturesBecomeRgb) {
  const std::string grayProfilePath = "/usr/share/color/icc/Gray.icc";
  const Bytes grayProfile = readFile(grayProfilePath);
  // The profile comes from a system package, so its absence is reported as such and not as a
  // colour error.
  ASSERT_FALSE(grayProfile.empty()) << "icc-profiles-free is missing";
  // A grey profile takes one value, while the sRGB side still answers with three.
  const auto expected = transicc(grayProfilePath, "128");
  ASSERT_EQ(expected.size(), 3u);

  PngBuilder untagged;
  untagged.ihdr(4, 4, 8, 0).idat(PngBuilder::solidScanlines(4, 4, Bytes{77})).iend();
  PngBuilder tagged;
  tagged.ihdr(4, 4, 8, 0).chunk("iCCP", iccpChunkData(grayProfile)).idat(PngBuilder::solidScanlines(4, 4, Bytes{128})).iend();

  const auto plain = converter.sanitised(untagged.bytes(), 4, 4, nullptr);
  ASSERT_TRUE(plain.has_value());
  const LibpngImage plainImage = checkedOutput(*plain);
  EXPECT_EQ(plainImage.colourType, PNG_COLOR_TYPE_RGB);
  const Rgb grey = firstPixel(plainImage);
  // Without a profile the grey value is taken as it is and repeated in all three channels.
  EXPECT_EQ(grey.r, 77);
  EXPECT_EQ(grey.g, 77);
  EXPECT_EQ(grey.b, 77);

  const auto converted = converter.sanitised(tagged.bytes(), 4, 4, nullptr);
  ASSERT_TRUE(converted.has_value());
  const Rgb pixel = firstPixel(checkedOutput(*converted));
  EXPECT_NEAR(pixel.r, expected[0], 1);
  EXPECT_NEAR(pixel.g, expected[1], 1);
  EXPECT_NEAR(pixel.b, expected[2], 1);
}

TEST(QtPictureConverterColour, AlphaIsKeptExactlyWhenTheInputHasAnAlphaChannel) {
  // Two entries, red and blue.
  const Bytes palette = {255, 0, 0, 0, 0, 255};
  // Shorter than the palette, which PNG allows: entry 0 becomes fully transparent and entry 1
  // stays opaque. The pixels all use entry 0.
  const Bytes transparency = {0};
  PngBuilder paletted;
  paletted.ihdr(4, 2, 8, 3).chunk("PLTE", palette).chunk("tRNS", transparency)
      .idat(PngBuilder::solidScanlines(4, 2, Bytes{0})).iend();
  PngBuilder sixteen;
  // Two bytes per channel, high byte first: 0xFFFF, 0x8000, 0 and 0x8080 become 255, 128, 0 and
  // 128 in 8 bits.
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
    const auto picture = converter.sanitised(c.png, size->width, size->height, nullptr);
    ASSERT_TRUE(picture.has_value()) << c.name;
    const LibpngImage image = checkedOutput(*picture);
    EXPECT_EQ(image.colourType, c.colourType) << c.name;
    const Bytes& row = image.rows.at(0);
    // Transparent pixels may carry any colour; compare their alpha only.
    const bool transparent = c.firstPixel.size() == 4 && c.firstPixel[3] == 0;
    // For {255, 0, 0, 0} the loop starts at index 3 and compares only the alpha; the other cases
    // start at 0.
    for (std::size_t i = transparent ? 3 : 0; i < c.firstPixel.size(); ++i) {
      EXPECT_NEAR(row[i], c.firstPixel[i], 1) << c.name << " channel " << i;
    }
  }
}

// ---- Pictures from the clipboard -----------------------------------------------------------------------

// A JPEG with an APP1 Exif segment that says "rotate 90° clockwise to view" (orientation 6).
Bytes withOrientationSix(const Bytes& jpeg) {
  // The length 0x0022 is 34 and counts itself but not the marker: 2 for the length, 6 for the Exif
  // name, 8 for the TIFF header, 2 for the entry count, 12 for the entry and 4 for the next IFD.
  // Any change to the entries has to change it too. MM makes the numbers big-endian.
  const Bytes exif = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,
                      'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,     // TIFF header, IFD at 8
                      0x00, 0x01,                                        // one entry
                      0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,  // Orientation, SHORT, 1
                      0x00, 0x06, 0x00, 0x00,                          // value 6
                      0x00, 0x00, 0x00, 0x00};                         // no next IFD
  // The segment goes straight after the two-byte start marker, ahead of everything the encoder
  // wrote.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);  // SOI
  out.insert(out.end(), exif.begin(), exif.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

TEST(QtPictureConverterPicture, TurnsAnExifRotatedJpegUpright) {
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(Qt::white);
  // A red 8 by 8 patch in one corner of a white picture makes the direction of the turn visible.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) image.setPixelColor(x, y, Qt::red);
  const auto picture = converter.picture(withOrientationSix(encoded(image, "jpeg")), nullptr);
  ASSERT_TRUE(picture.ok());
  EXPECT_EQ(picture->width, 30);
  EXPECT_EQ(picture->height, 40);
  const LibpngImage out = checkedOutput(picture.value());
  // The stored top-left corner is the upright picture's top-right corner.
  const std::size_t channels = out.channels();
  // Stored pixel (x, y) moves to (29 - y, x), so the patch covers columns 22 to 29 of rows 0 to 7.
  // Column 27 of row 2 was stored at (2, 2), well inside the patch, where JPEG's blurring at edges
  // matters little; the thresholds leave room for its losses.
  const Bytes& top = out.rows.at(2);
  EXPECT_GT(top[27 * channels], 200);
  EXPECT_LT(top[27 * channels + 1], 80);
  EXPECT_GT(top[2 * channels + 1], 200);  // top-left is white
}

Bytes hugePngWithGarbage() {
  PngBuilder png;
  // The sides are over the limit and the image data is no zlib stream. Getting `tooLarge` and not
  // `notAnImage` shows that the size in the header is judged before any decoding.
  png.ihdr(20'000, 20'000).chunk("IDAT", Bytes(64, 0xEE)).iend();
  return png.bytes();
}

TEST(QtPictureConverterPicture, ReadsEveryFormatQtOffersAndRefusesTheRest) {
  QImage image(7, 5, QImage::Format_ARGB32);
  image.fill(QColor(10, 200, 30, 255));
  // Written out by hand because Qt reads GIF but has no writer for it.
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 255, 0, 0, 0, 0, 0,
                     0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3B};
  // Just the 24-byte file type box that names the format, with no picture behind it.
  const Bytes heic = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0,
                      'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
  struct Case {
    const char* name;
    Bytes data;
    // Empty means the conversion must succeed; only then are width and height compared.
    std::optional<Reason> failure;
    std::int64_t width;
    std::int64_t height;
  };
  // The wide TIFF has only 2 million pixels, so it is its side of 20,000 that is too large and not
  // its area.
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
    const auto picture = converter.picture(c.data, nullptr);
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
    EXPECT_TRUE(converter.sanitised(picture->png, c.width, c.height, nullptr).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace qs

/*
 * Checks how PngHeader reads a picture's size, judges its chunk structure and looks up chunks. The
 * inputs start from a valid 3 x 2 picture or from a builder that already holds the IHDR, and each
 * helper then breaks or varies one aspect. Two parameterized suites run the tables: one for the
 * range of the sides, one for the walk over the chunks. The size needs just a sound start of the
 * file, whereas isWellFormed and containsChunk depend on the whole of it.
 */
#include "kit/transfer/png_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "kit/transfer/clip_image.h"
#include "tests/support/png_builder.h"

namespace qs {
namespace {

const Bytes redPixel = {255, 0, 0, 255};

// The sides differ, so a mix-up of width and height would show.
Bytes validPng() { return PngBuilder::solid(3, 2, redPixel); }

// Returns the builder with its IHDR in place, so that callers append the chunks they want to test.
PngBuilder startedPng(std::uint32_t width = 3, std::uint32_t height = 2) {
  PngBuilder png;
  png.ihdr(width, height);
  return png;
}

const Bytes scanlines = PngBuilder::solidScanlines(3, 2, redPixel);

TEST(PngHeader, ReadsTheSizeOfAValidPicture) {
  const Bytes png = validPng();
  EXPECT_EQ(PngHeader::dimensions(png), (PngHeader::Size{3, 2}));
  EXPECT_TRUE(PngHeader::isWellFormed(png));
}

TEST(PngHeader, ThirtyTwoBytesOfAValidStartHaveNoSize) {
  Bytes png = validPng();
  // The signature takes 8 bytes and the IHDR chunk 25, so 32 bytes lack the last byte of the
  // IHDR's CRC. Width and height are already there, yet no size may be reported.
  png.resize(32);
  EXPECT_EQ(PngHeader::dimensions(png), std::nullopt);
  EXPECT_FALSE(PngHeader::isWellFormed(png));
  EXPECT_EQ(ClipImage::check(png.size(), 3, 2), ClipImage::Reason::notAnImage);
}

struct SideCase {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  bool hasSize;
};

class PngHeaderSides : public ::testing::TestWithParam<SideCase> {};

TEST_P(PngHeaderSides, AcceptOnlyOneToTwoToThe31MinusOne) {
  const SideCase& c = GetParam();
  PngBuilder png = startedPng(c.width, c.height);
  // The pixel data stays that of a 3 x 2 picture whatever the IHDR claims, so this suite asks for
  // the size and not for well-formedness.
  png.idat(scanlines).iend();
  const auto size = PngHeader::dimensions(png.bytes());
  EXPECT_EQ(size.has_value(), c.hasSize);
  if (size) {
    EXPECT_EQ(*size, (PngHeader::Size{c.width, c.height}));
  }
}

// A side must lie between 1 and 2^31 - 1: 2'147'483'648 is the first value with the top bit set
// and is refused, one less is accepted. GoogleTest makes the names part of the test names, so they
// must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Ranges, PngHeaderSides,
                         ::testing::Values(SideCase{"widthZero", 0, 2, false}, SideCase{"heightZero", 3, 0, false},
                                           SideCase{"widthTopBit", 2'147'483'648u, 2, false},
                                           SideCase{"heightAllOnes", 3, 0xFFFFFFFFu, false},
                                           SideCase{"largestSides", 2'147'483'647u, 2'147'483'647u, true}),
                         [](const auto& c) { return std::string(c.param.name); });

struct WalkCase {
  const char* name;
  // Holds a function instead of the bytes, so each picture is built inside the test that uses it.
  std::function<Bytes()> make;
  bool wellFormed;
};

class PngHeaderWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(PngHeaderWalk, DecidesWellFormedness) {
  EXPECT_EQ(PngHeader::isWellFormed(GetParam().make()), GetParam().wellFormed);
}

// Lengths and types still parse after this change, but the stored CRC no longer fits the data.
Bytes withIdatByteChanged() {
  Bytes png = validPng();
  // Signature, IHDR (25 bytes), then the IDAT's length and type: its first data byte.
  png[8 + 25 + 8] ^= 0x01;
  return png;
}

Bytes withByteAfterIend() {
  Bytes png = validPng();
  png.push_back(0);
  return png;
}

Bytes withoutIdat() { return startedPng().iend().bytes(); }

Bytes withNonEmptyIend() {
  const Bytes one = {0};
  return startedPng().idat(scanlines).chunk("IEND", one).bytes();
}

// The chunks are the usual ones; the fault lies in their order, because IHDR has to come first.
Bytes withTextBeforeIhdr() {
  const std::string text = "Comment\0hello";
  PngBuilder png;
  png.chunk("tEXt", Bytes(text.begin(), text.end())).ihdr(3, 2).idat(scanlines).iend();
  return png.bytes();
}

// Unknown ancillary chunks are acceptable on either side of the IDAT, and so is one without data,
// such as zzZz.
Bytes withAncillaryAndPrivateChunks() {
  const std::string text = "Title\0pasted";
  const Bytes gamma = {0, 0, 0xB1, 0x8F};
  const Bytes mine = {1, 2, 3};
  return startedPng()
      .chunk("gAMA", gamma)
      .chunk("tEXt", Bytes(text.begin(), text.end()))
      .chunk("prVt", mine)
      .idat(scanlines)
      .chunk("zzZz", {})
      .iend()
      .bytes();
}

// The length claims far more data than follows. Adding the 12 bytes of framing to 0xFFFFFFFF in 32
// bits would wrap to 11 and let a walk carry on inside the file.
Bytes withHugeChunkLength() {
  Bytes png = startedPng().bytes();
  PngBuilder::put32(png, 0xFFFFFFFFu);
  png.insert(png.end(), {'I', 'D', 'A', 'T', 0, 0, 0, 0, 0, 0, 0, 0});
  return png;
}

Bytes withoutIend() { return startedPng().idat(scanlines).bytes(); }

Bytes withIendCrcWrong() {
  Bytes png = validPng();
  // The file's last byte belongs to the IEND's CRC, which is checked although that chunk has no
  // data.
  png.back() ^= 0xFF;
  return png;
}

Bytes withTwoPictures() {
  Bytes png = validPng();
  const Bytes second = validPng();
  png.insert(png.end(), second.begin(), second.end());
  return png;
}

// Both chunks carry parts of one zlib stream. The cut falls at half its bytes, without regard to
// its inner structure.
Bytes withSplitIdat() {
  const Bytes compressed = PngBuilder::deflate(scanlines);
  const auto half = static_cast<std::ptrdiff_t>(compressed.size() / 2);
  return startedPng()
      .chunk("IDAT", Bytes(compressed.begin(), compressed.begin() + half))
      .chunk("IDAT", Bytes(compressed.begin() + half, compressed.end()))
      .iend()
      .bytes();
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, PngHeaderWalk,
    ::testing::Values(WalkCase{"valid", validPng, true}, WalkCase{"idatByteChanged", withIdatByteChanged, false},
                      WalkCase{"byteAfterIend", withByteAfterIend, false}, WalkCase{"noIdat", withoutIdat, false},
                      WalkCase{"iendWithData", withNonEmptyIend, false},
                      WalkCase{"textBeforeIhdr", withTextBeforeIhdr, false},
                      WalkCase{"ancillaryAndPrivateChunks", withAncillaryAndPrivateChunks, true},
                      WalkCase{"chunkLengthAllOnes", withHugeChunkLength, false},
                      WalkCase{"endsWithoutIend", withoutIend, false},
                      WalkCase{"iendCrcWrong", withIendCrcWrong, false},
                      WalkCase{"twoPicturesConcatenated", withTwoPictures, false},
                      WalkCase{"idatInTwoChunks", withSplitIdat, true}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(PngHeader, TextBeforeIhdrHasNoSizeEither) { EXPECT_EQ(PngHeader::dimensions(withTextBeforeIhdr()), std::nullopt); }

TEST(PngHeader, EveryShortenedPictureIsRefused) {
  const Bytes png = validPng();
  // Runs from the empty view up to one byte short of the full picture, so each possible cut is
  // tried.
  for (std::size_t n = 0; n < png.size(); ++n) {
    EXPECT_FALSE(PngHeader::isWellFormed(ByteView(png.data(), n))) << n;
  }
}

TEST(PngHeader, FindsChunksOnlyInWellFormedPictures) {
  const Bytes animation = {0, 0, 0, 1, 0, 0, 0, 0};
  const Bytes animated = startedPng().chunk("acTL", animation).idat(scanlines).iend().bytes();
  EXPECT_TRUE(PngHeader::containsChunk(animated, "acTL"));
  EXPECT_TRUE(PngHeader::containsChunk(validPng(), "IDAT"));
  EXPECT_FALSE(PngHeader::containsChunk(validPng(), "acTL"));
  Bytes damaged = animated;
  // The acTL chunk is still intact, but one byte after IEND makes the picture malformed. A false
  // result therefore means either that the chunk is absent or that the picture is not well formed.
  damaged.push_back(0);
  EXPECT_FALSE(PngHeader::containsChunk(damaged, "acTL"));
}

}  // namespace
}  // namespace qs

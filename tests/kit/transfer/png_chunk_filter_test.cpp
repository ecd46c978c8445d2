#include "kit/transfer/png_chunk_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/base/byte_reader.h"
#include "kit/transfer/png_header.h"
#include "tests/support/png_builder.h"

namespace qs {
namespace {

const Bytes rgba = {10, 20, 30, 255};
const Bytes rows = PngBuilder::solidScanlines(2, 2, rgba);

// The chunk types of a well-formed PNG, in order.
std::vector<std::string> chunkTypes(const Bytes& png) {
  std::vector<std::string> types;
  std::size_t position = PngHeader::signature.size();
  while (position + 8 <= png.size()) {
    ByteReader header(ByteView(png).subspan(position, 4));
    const std::size_t length = *header.u32();
    types.emplace_back(reinterpret_cast<const char*>(png.data() + position + 4), 4);
    position += 12 + length;
  }
  return types;
}

Bytes textData(const std::string& keyword, std::size_t inflatedBytes) {
  Bytes data(keyword.begin(), keyword.end());
  data.insert(data.end(), {0, 0});
  const Bytes compressed = PngBuilder::deflate(Bytes(inflatedBytes, 'x'), 9);
  data.insert(data.end(), compressed.begin(), compressed.end());
  return data;
}

Bytes profileData(std::size_t inflatedBytes) { return textData("ICC", inflatedBytes); }

TEST(PngChunkFilter, KeepsThePixelAndColourChunksInOrderAndDropsTheRest) {
  PngBuilder png;
  png.ihdr(2, 2, 8, 6)
      .chunk("tEXt", Bytes{'a', 0, 'b'})
      .chunk("gAMA", Bytes{0, 0, 0xB1, 0x8F})
      .chunk("cHRM", Bytes(32, 1))
      .chunk("sBIT", Bytes{8, 8, 8, 8})
      .chunk("sRGB", Bytes{0})
      .chunk("zTXt", textData("Comment", 100'000))
      .chunk("iCCP", profileData(3'000))
      .chunk("pHYs", Bytes(9, 0))
      .chunk("prVt", Bytes{1, 2, 3})
      .chunk("tRNS", Bytes{0, 0, 0, 0, 0, 0})
      .idat(rows)
      .chunk("iTXt", Bytes{'k', 0, 0, 0, 0, 0, 'v'})
      .chunk("tIME", Bytes(7, 1))
      .iend();
  const auto filtered = PngChunkFilter::filtered(png.bytes());
  ASSERT_TRUE(filtered.has_value());
  EXPECT_TRUE(PngHeader::isWellFormed(*filtered));
  EXPECT_EQ(chunkTypes(*filtered), (std::vector<std::string>{"IHDR", "gAMA", "cHRM", "sBIT", "sRGB", "iCCP", "tRNS",
                                                             "IDAT", "IEND"}));
}

TEST(PngChunkFilter, KeepsOnlyAProfileThatInflatesCompletelyWithinTheBound) {
  Bytes truncated = profileData(10'000);
  truncated.resize(truncated.size() - 6);
  Bytes unnamed = profileData(100);
  unnamed.erase(unnamed.begin(), unnamed.begin() + 3);
  Bytes otherMethod = profileData(100);
  otherMethod[4] = 1;
  struct Case {
    const char* name;
    Bytes data;
    bool kept;
  };
  const Case cases[] = {
      {"atTheBound", profileData(PngChunkFilter::maxProfileBytes), true},
      {"oneByteOver", profileData(PngChunkFilter::maxProfileBytes + 1), false},
      {"farOver", profileData(16 * 1024 * 1024), false},
      {"truncatedStream", truncated, false},
      {"noName", unnamed, false},
      {"unknownCompression", otherMethod, false},
      {"nameWithoutEnd", Bytes(90, 'n'), false},
  };
  for (const Case& c : cases) {
    PngBuilder png;
    png.ihdr(2, 2).chunk("iCCP", c.data).idat(rows).iend();
    const auto filtered = PngChunkFilter::filtered(png.bytes());
    ASSERT_TRUE(filtered.has_value()) << c.name;
    const std::vector<std::string> expected =
        c.kept ? std::vector<std::string>{"IHDR", "iCCP", "IDAT", "IEND"} : std::vector<std::string>{"IHDR", "IDAT", "IEND"};
    EXPECT_EQ(chunkTypes(*filtered), expected) << c.name;
  }

  PngBuilder twice;
  twice.ihdr(2, 2).chunk("iCCP", profileData(100)).chunk("iCCP", profileData(100)).idat(rows).iend();
  EXPECT_EQ(chunkTypes(*PngChunkFilter::filtered(twice.bytes())), (std::vector<std::string>{"IHDR", "iCCP", "IDAT", "IEND"}));
}

TEST(PngChunkFilter, RefusesWhatCannotBeDropped) {
  Bytes damaged = PngBuilder::solid(2, 2, rgba);
  damaged[damaged.size() - 20] ^= 1;
  struct Case {
    const char* name;
    Bytes png;
  };
  const Case cases[] = {
      {"unknownCriticalChunk", PngBuilder().ihdr(2, 2).chunk("CrIt", Bytes{1}).idat(rows).iend().bytes()},
      {"typeNotLetters", PngBuilder().ihdr(2, 2).chunk("t3Xt", Bytes{1}).idat(rows).iend().bytes()},
      {"notWellFormed", damaged},
      {"notAPng", Bytes(64, 7)},
  };
  for (const Case& c : cases) EXPECT_EQ(PngChunkFilter::filtered(c.png), std::nullopt) << c.name;
}

TEST(PngChunkFilter, LeavesAPictureOfOnlyKeptChunksUnchanged) {
  const Bytes png = PngBuilder::solid(2, 2, rgba);
  EXPECT_EQ(PngChunkFilter::filtered(png), png);
}

}  // namespace
}  // namespace qs

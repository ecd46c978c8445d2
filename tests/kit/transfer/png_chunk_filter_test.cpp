/*
 * Assembles small PNGs chunk by chunk, passes them through PngChunkFilter::filtered and checks the
 * result. A returned picture may have lost chunks, while an empty optional refuses the picture as
 * a whole. chunkTypes reduces a returned picture to its chunk names for comparison, and textData
 * and profileData make compressed payloads whose inflated size a test can set against
 * inflateBudget.
 */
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
// Has the 2 x 2 size that the ihdr calls below declare. It is computed from rgba during
// initialization, so rgba has to stay declared above it.
const Bytes rows = PngBuilder::solidScanlines(2, 2, rgba);

// The chunk types of a well-formed PNG, in order.
std::vector<std::string> chunkTypes(const Bytes& png) {
  std::vector<std::string> types;
  std::size_t position = PngHeader::signature.size();
  while (position + 8 <= png.size()) {
    ByteReader header(ByteView(png).subspan(position, 4));
    // The loop condition guarantees these four bytes, so the optional can be dereferenced
    // unchecked.
    const std::size_t length = *header.u32();
    types.emplace_back(reinterpret_cast<const char*>(png.data() + position + 4), 4);
    // Length, type and CRC add 12 bytes to the data: a gAMA chunk with 4 data bytes moves the
    // position by 16.
    position += 12 + length;
  }
  return types;
}

Bytes textData(const std::string& keyword, std::size_t inflatedBytes) {
  Bytes data(keyword.begin(), keyword.end());
  // One zero ends the keyword, the other is compression method 0. After "ICC" they land at indexes
  // 3 and 4, which is why tests below change index 4.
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

TEST(PngChunkFilter, KeepsOneReadableProfileWithinTheBudgetAndRefusesOneBeyondIt) {
  Bytes truncated = profileData(10'000);
  // A zlib stream ends in a four-byte checksum, so losing six bytes also cuts into the compressed
  // data.
  truncated.resize(truncated.size() - 6);
  Bytes unnamed = profileData(100);
  unnamed.erase(unnamed.begin(), unnamed.begin() + 3);
  Bytes otherMethod = profileData(100);
  otherMethod[4] = 1;
  enum class Outcome { kept, dropped, refused };
  struct Case {
    const char* name;
    Bytes data;
    Outcome outcome;
  };
  // The budget is inclusive: inflateBudget bytes are kept, one more refuses the picture. An
  // unreadable profile costs just its chunk, as with the 90 letters that contain no zero byte to
  // end the name.
  const Case cases[] = {
      {"atTheBudget", profileData(PngChunkFilter::inflateBudget), Outcome::kept},
      {"oneByteOver", profileData(PngChunkFilter::inflateBudget + 1), Outcome::refused},
      {"farOver", profileData(16 * 1024 * 1024), Outcome::refused},
      {"truncatedStream", truncated, Outcome::dropped},
      {"noName", unnamed, Outcome::dropped},
      {"unknownCompression", otherMethod, Outcome::dropped},
      {"nameWithoutEnd", Bytes(90, 'n'), Outcome::dropped},
  };
  for (const Case& c : cases) {
    PngBuilder png;
    png.ihdr(2, 2).chunk("iCCP", c.data).idat(rows).iend();
    const auto filtered = PngChunkFilter::filtered(png.bytes());
    if (c.outcome == Outcome::refused) {
      EXPECT_EQ(filtered, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(filtered.has_value()) << c.name;
    const std::vector<std::string> expected =
        c.outcome == Outcome::kept ? std::vector<std::string>{"IHDR", "iCCP", "IDAT", "IEND"}
                                   : std::vector<std::string>{"IHDR", "IDAT", "IEND"};
    EXPECT_EQ(chunkTypes(*filtered), expected) << c.name;
  }
}

// A PNG has at most one profile: a second one refuses the picture before anything is inflated,
// whether the first could be read or not, so a picture of thousands of profiles costs one walk.
TEST(PngChunkFilter, RefusesASecondProfile) {
  Bytes unreadable = profileData(100);
  unreadable[4] = 1;
  const Bytes bomb = profileData(PngChunkFilter::inflateBudget + 1);
  struct Case {
    const char* name;
    std::vector<Bytes> profiles;
  };
  // The previous test shows an unreadable profile being dropped when it stands alone, so the
  // second case proves that it still counts towards the limit of one.
  const Case cases[] = {
      {"twoReadable", {profileData(100), profileData(100)}},
      {"unreadableThenReadable", {unreadable, profileData(100)}},
      {"manyOverTheBudget", std::vector<Bytes>(4'000, bomb)},
  };
  for (const Case& c : cases) {
    PngBuilder png;
    png.ihdr(2, 2);
    for (const Bytes& profile : c.profiles) png.chunk("iCCP", profile);
    png.idat(rows).iend();
    EXPECT_EQ(PngChunkFilter::filtered(png.bytes()), std::nullopt) << c.name;
  }
}

TEST(PngChunkFilter, RefusesWhatCannotBeDropped) {
  Bytes damaged = PngBuilder::solid(2, 2, rgba);
  // The last 12 bytes are IEND and the 4 before them the IDAT's CRC, so this flips a bit of IDAT
  // data and that CRC no longer matches.
  damaged[damaged.size() - 20] ^= 1;
  struct Case {
    const char* name;
    Bytes png;
  };
  // An upper-case first letter marks a chunk as critical, so a reader may not ignore CrIt. The
  // type t3Xt starts like an ancillary chunk but contains a digit.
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
  // Whole files are compared, so kept chunks must come through byte for byte, compressed data and
  // CRCs included.
  EXPECT_EQ(PngChunkFilter::filtered(png), png);
}

}  // namespace
}  // namespace qs

/*
 * Checks the CRC-32 and the binary packets that carry file and clipboard data. Both packet kinds
 * share a 17-byte header: a kind byte, a 4-byte id, an 8-byte offset and a 4-byte CRC of the data,
 * with the numbers in big-endian order. Decoding tests the kind and the header's length, while
 * isIntact is the separate step that compares the CRC.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "kit/base/hex.h"
#include "kit/transfer/clip_block.h"
#include "kit/transfer/crc32.h"
#include "kit/transfer/file_block.h"

namespace qs {
namespace {

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Crc32, GivesTheCheckValueAndZeroForNothing) {
  EXPECT_EQ(Crc32::checksum(ascii("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32::checksum({}), 0u);
}

// python's zlib.crc32 is a second caller of the same checksum; a long input shows every byte counts.
TEST(Crc32, MatchesPython) {
  Bytes data(20000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 7919u) >> 3);
  // Two hex digits for each byte make an argument of 40,000 characters.
  const std::string command = "python3 -c 'import sys,zlib; print(zlib.crc32(bytes.fromhex(sys.argv[1])))' " +
                              hexDigits(data) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  // pclose stands first so that it runs even when nothing was read. A missing python3 gives a
  // non-zero status, which skips the test instead of failing it.
  if (::pclose(pipe) != 0 || !read) GTEST_SKIP() << "python3 is not available";
  EXPECT_EQ(std::to_string(Crc32::checksum(data)) + "\n", line);
}

TEST(TransferBlock, EncodesTheLayoutByteForByte) {
  const auto block = ClipBlock::make(3, 5, {0x61, 0x62});
  const std::uint32_t crc = Crc32::checksum(ascii("ab"));
  const Bytes expected{0x02, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 5,
                       static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                       static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc), 0x61, 0x62};
  EXPECT_EQ(block.encoded(), expected);
  EXPECT_EQ(ClipBlock::decode(expected), block);

  // The CRC here is an arbitrary value, not computed from the data: encoding and decoding have to
  // carry it unchanged.
  const FileBlock file{0xFFFFFFFEu, 0x0102030405060708ull, 0xDEADBEEFu, Bytes(32768, 0x5a)};
  const Bytes packet = file.encoded();
  ASSERT_EQ(packet.size(), 17u + 32768u);
  EXPECT_EQ(packet[0], 0x01);
  EXPECT_EQ(FileBlock::decode(packet), file);
}

TEST(TransferBlock, DecodesOnlyItsOwnKindWithAWholeHeader) {
  // Id 9, offset 1 and no data: a bare header is a complete block.
  const Bytes header17{0x01, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  const auto empty = FileBlock::decode(header17);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, 9u);
  EXPECT_EQ(empty->offset, 1u);
  EXPECT_TRUE(empty->data.empty());
  EXPECT_FALSE(FileBlock::decode(ByteView(header17).first(16)));
  EXPECT_FALSE(FileBlock::decode({}));

  const Bytes file = FileBlock::make(1, 0, {1, 2, 3}).encoded();
  const Bytes clip = ClipBlock::make(1, 0, {1, 2, 3}).encoded();
  EXPECT_FALSE(ClipBlock::decode(file));
  EXPECT_FALSE(FileBlock::decode(clip));
  // This JSON text has 21 bytes, enough for a header, so it is the first byte that rules it out.
  EXPECT_FALSE(FileBlock::decode(ascii("{\"fileDone\":{\"id\":1}}")));
}

TEST(TransferBlock, KeepsAMismatchedCrcForTheEngineToJudge) {
  auto block = ClipBlock::make(7, 0, ascii("picture"));
  EXPECT_TRUE(block.isIntact());
  // Damages the stored CRC and leaves the data alone. decode still returns the block, so whoever
  // receives it must call isIntact before using the data.
  block.crc ^= 1;
  const auto decoded = ClipBlock::decode(block.encoded());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, block);
  EXPECT_FALSE(decoded->isIntact());
}

}  // namespace
}  // namespace qs

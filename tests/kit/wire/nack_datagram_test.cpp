/*
 * Checks the request that lists missing indices of a frame, in both directions. The layout is a
 * type byte, a four-byte frame ID, a two-byte count and two bytes per index, all big-endian.
 * Well-formed requests come from encoded(), while plaintext() builds ones whose count disagrees
 * with their content; parse() reads both back.
 */
#include "kit/wire/nack_datagram.h"

#include <gtest/gtest.h>

#include <optional>

#include "kit/base/byte_writer.h"
#include "kit/wire/wire.h"

namespace qs {
namespace {

// Consumes the type byte before calling decode, which starts at the frame ID.
std::optional<NackDatagram> parse(const Bytes& plaintext) {
  ByteReader reader(plaintext);
  if (reader.u8() != rawValue(DatagramType::nack)) return std::nullopt;
  return NackDatagram::decode(reader);
}

// A request announcing `announced` indices but carrying `present` of them (0, 1, 2, ...).
Bytes plaintext(std::uint32_t frameID, std::uint16_t announced, std::size_t present) {
  ByteWriter w;
  // Written by hand rather than through encoded(), which could not produce a count that differs
  // from the indices present.
  w.u8(0x04);
  w.u32(frameID);
  w.u16(announced);
  for (std::size_t i = 0; i < present; ++i) w.u16(static_cast<std::uint16_t>(i));
  return std::move(w).data();
}

std::vector<std::uint16_t> ascending(std::size_t n) {
  std::vector<std::uint16_t> v(n);
  // The cast wraps above 65,535, so in a list of 65,537 the last entry is 0 again.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(i);
  return v;
}

TEST(NackDatagram, EncodesTheLayoutByteForByte) {
  const NackDatagram d{7, {2, 9}};
  EXPECT_EQ(d.encoded(), (Bytes{0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x02, 0x00, 0x02, 0x00, 0x09}));
  EXPECT_EQ(parse(d.encoded()), d);
}

TEST(NackDatagram, ParsesOneToTwoHundredFiftySixIndicesThatAreAllThere) {
  struct Case {
    const char* name;
    std::uint16_t announced;
    std::size_t present;
    bool parses;
  };
  const Case cases[] = {
      {"no indices announced", 0, 0, false},
      {"one index", 1, 1, true},
      {"three announced, two present", 3, 2, false},
      {"the most indices", 256, 256, true},
      {"one above the most", 257, 257, false},
      {"largest count", 0xFFFF, 300, false},
      {"more present than announced", 2, 5, true},
  };
  for (const auto& c : cases) {
    const auto d = parse(plaintext(0xFFFFFFFE, c.announced, c.present));
    ASSERT_EQ(d.has_value(), c.parses) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->frameID, 0xFFFFFFFEu) << c.name;
    // Only the announced indices are read: with 2 announced and 5 present the result is {0, 1}.
    EXPECT_EQ(d->indices, ascending(c.announced)) << c.name;
  }
}

TEST(NackDatagram, NeedsFrameIdAndCount) {
  const Bytes whole = NackDatagram{5, {1}}.encoded();
  // The whole request is 9 bytes. Sizes 1 to 6 cut the header, 7 leaves a count of 1 with no
  // index, and 8 leaves half an index.
  for (std::size_t size = 1; size < whole.size(); ++size) {
    EXPECT_FALSE(parse(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)))) << size << " bytes";
  }
}

TEST(NackDatagram, KeepsTheDevicesOrderAndRepeats) {
  // Order and duplicates must survive, so the indices can't be held in a sorted or unique set.
  const NackDatagram d{1, {9, 2, 9, 0xFFFF, 0}};
  EXPECT_EQ(parse(d.encoded()), d);
}

TEST(NackDatagram, EncoderNeverAnnouncesMoreThanTheHostAccepts) {
  // 65,537 indices would write a count of 1 followed by 131,074 bytes of indices.
  for (const std::size_t listed : {std::size_t{257}, std::size_t{65537}}) {
    const Bytes encoded = NackDatagram{3, ascending(listed)}.encoded();
    // Both lists are cut to the first 256 indices, giving 7 + 2 * 256 = 519 bytes.
    EXPECT_EQ(encoded.size(), NackDatagram::headerSize + 2 * NackDatagram::maxIndices) << listed;
    EXPECT_EQ(parse(encoded), (NackDatagram{3, ascending(NackDatagram::maxIndices)})) << listed;
  }
}

}  // namespace
}  // namespace qs

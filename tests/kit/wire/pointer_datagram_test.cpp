/*
 * Pins down the 13-byte pointer message: a kind byte, a big-endian sequence number and two floats
 * sent as their raw bits. One helper builds plaintexts from bit patterns and another reads the
 * kind byte before handing the reader to decode, so the cases take the same route as received
 * data. The tests cover the exact bytes, clamping, the refusal of non-finite numbers and the
 * handling of short or overlong input.
 */
#include "kit/wire/pointer_datagram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "kit/base/byte_writer.h"
#include "kit/wire/wire.h"

namespace qs {
namespace {

// The host's intake: kind byte first, then the same reader goes to the parser.
std::optional<PointerDatagram> parse(const Bytes& plaintext) {
  ByteReader reader(plaintext);
  if (reader.u8() != rawValue(DatagramType::pointer)) return std::nullopt;
  return PointerDatagram::decode(reader);
}

// A plaintext with the positions given as raw bit patterns, so NaNs and infinities can be written.
Bytes plaintext(std::uint32_t sequence, std::uint32_t xBits, std::uint32_t yBits) {
  ByteWriter w;
  // The kind is a literal, so a changed enum value makes parse refuse these plaintexts instead of
  // both sides shifting together.
  w.u8(0x02);
  w.u32(sequence);
  w.u32(xBits);
  w.u32(yBits);
  return std::move(w).data();
}

// Comparing bits separates what float equality merges, such as 0.0 and -0.0.
constexpr std::uint32_t bitsOf(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(PointerDatagram, EncodesTheLayoutByteForByte) {
  // Four distinct sequence bytes expose any swapped order; 0.5f is 0x3F000000 and 1.0f is
  // 0x3F800000.
  const PointerDatagram d{0x01020304, 0.5f, 1.0f};
  EXPECT_EQ(d.encoded(), (Bytes{0x02, 0x01, 0x02, 0x03, 0x04, 0x3F, 0x00, 0x00, 0x00, 0x3F, 0x80, 0x00, 0x00}));
  EXPECT_EQ(parse(d.encoded()), d);
}

TEST(PointerDatagram, ParsesFiniteValuesClampedIntoTheUnitRange) {
  struct Case {
    const char* name;
    std::uint32_t xBits, yBits;
    std::optional<std::pair<float, float>> expected;
  };
  // Out-of-range finite numbers are clamped, even the largest: 0x7F7FFFFF gives 1 and 0xFF7FFFFF
  // gives 0. Infinities are refused, not clamped, and one bad coordinate drops the whole datagram.
  const Case cases[] = {
      {"inside the range", bitsOf(0.25f), bitsOf(0.75f), std::pair{0.25f, 0.75f}},
      {"edges", bitsOf(0.0f), bitsOf(1.0f), std::pair{0.0f, 1.0f}},
      {"below 0 and above 1", bitsOf(-0.5f), bitsOf(1.7f), std::pair{0.0f, 1.0f}},
      {"largest finite values", 0x7F7FFFFF, 0xFF7FFFFF, std::pair{1.0f, 0.0f}},
      {"smallest subnormal stays", 0x00000001, bitsOf(0.5f), std::pair{std::bit_cast<float>(0x00000001u), 0.5f}},
      {"x NaN", 0x7FC00000, bitsOf(0.5f), std::nullopt},
      {"x NaN with payload", 0x7F800001, bitsOf(0.5f), std::nullopt},
      {"x negative NaN", 0xFFC00000, bitsOf(0.5f), std::nullopt},
      {"y +infinity", bitsOf(0.5f), 0x7F800000, std::nullopt},
      {"x -infinity", 0xFF800000, bitsOf(0.5f), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = parse(plaintext(42, c.xBits, c.yBits));
    // Stops on a mismatch, so the expected pair is known to exist when it is dereferenced below.
    ASSERT_EQ(d.has_value(), c.expected.has_value()) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->sequence, 42u) << c.name;
    EXPECT_EQ(bitsOf(d->x), bitsOf(c.expected->first)) << c.name;
    EXPECT_EQ(bitsOf(d->y), bitsOf(c.expected->second)) << c.name;
  }
}

TEST(PointerDatagram, NegativeZeroBecomesPositiveZero) {
  // 0x80000000 is -0.0, which is not less than 0, so an ordinary clamp would let it through with
  // its sign.
  const auto d = parse(plaintext(1, 0x80000000, 0x80000000));
  ASSERT_TRUE(d);
  EXPECT_FALSE(std::signbit(d->x));
  EXPECT_FALSE(std::signbit(d->y));
}

TEST(PointerDatagram, NeedsAllThirteenBytesAndIgnoresTheRest) {
  const Bytes whole = PointerDatagram{7, 0.1f, 0.9f}.encoded();
  // Starts at 1, the kind byte alone, and ends at 12, one byte short of a whole datagram.
  for (std::size_t size = 1; size < whole.size(); ++size) {
    EXPECT_FALSE(parse(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)))) << size << " bytes";
  }
  Bytes longer = whole;
  longer.resize(20, 0xEE);
  ByteReader reader(longer);
  // The kind byte is taken by hand because parse keeps its reader to itself, and the position is
  // checked afterwards.
  reader.u8();
  EXPECT_EQ(PointerDatagram::decode(reader), (PointerDatagram{7, 0.1f, 0.9f}));
  // 20 bytes minus the 13 used leaves 7: decode must not consume the padding.
  EXPECT_EQ(reader.remaining(), 7u);
}

}  // namespace
}  // namespace qs

/*
 * Pins down the 14-byte scroll message: a kind byte, a sequence number, two float deltas and a
 * phase byte. Plaintexts are assembled from raw bits and parsed after their kind byte is checked.
 * Unlike pointer positions, finite deltas pass through bit for bit, while non-finite ones and
 * unknown phases make decode refuse the datagram.
 */
#include "kit/wire/scroll_datagram.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>

#include "kit/base/byte_writer.h"
#include "kit/wire/wire.h"

namespace qs {
namespace {

std::optional<ScrollDatagram> parse(const Bytes& plaintext) {
  ByteReader reader(plaintext);
  if (reader.u8() != rawValue(DatagramType::scroll)) return std::nullopt;
  return ScrollDatagram::decode(reader);
}

Bytes plaintext(std::uint32_t sequence, std::uint32_t dxBits, std::uint32_t dyBits, std::uint8_t phase) {
  ByteWriter w;
  // Written as a literal so that the wire value itself is tested, not just agreement with the
  // enum.
  w.u8(0x03);
  w.u32(sequence);
  w.u32(dxBits);
  w.u32(dyBits);
  w.u8(phase);
  return std::move(w).data();
}

constexpr std::uint32_t bitsOf(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(ScrollDatagram, EncodesTheLayoutByteForByte) {
  // -1000.0f is 0xC47A0000 and 2.5f is 0x40200000; the last byte, 0x02, is the changed phase.
  const ScrollDatagram d{7, -1000.0f, 2.5f, ScrollPhase::changed};
  EXPECT_EQ(d.encoded(),
            (Bytes{0x03, 0x00, 0x00, 0x00, 0x07, 0xC4, 0x7A, 0x00, 0x00, 0x40, 0x20, 0x00, 0x00, 0x02}));
  EXPECT_EQ(parse(d.encoded()), d);
}

TEST(ScrollDatagram, PhaseBytesMapToTheirPhasesUpToFive) {
  // Listed in wire order, so the raw byte doubles as the index.
  const ScrollPhase phases[] = {ScrollPhase::none,    ScrollPhase::began,    ScrollPhase::changed,
                                ScrollPhase::ended,   ScrollPhase::momentum, ScrollPhase::momentumEnded};
  // The counter is an int because an 8-bit one would wrap from 0xFF to 0 and never end the loop.
  for (int raw = 0; raw <= 0xFF; ++raw) {
    const auto d = parse(plaintext(1, bitsOf(1.0f), bitsOf(-1.0f), static_cast<std::uint8_t>(raw)));
    if (raw <= 5) {
      ASSERT_TRUE(d) << raw;
      EXPECT_EQ(d->phase, phases[raw]);
    } else {
      EXPECT_FALSE(d) << raw;
    }
  }
}

TEST(ScrollDatagram, PassesFiniteDeltasUnclampedAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::uint32_t dxBits, dyBits;
    bool parses;
  };
  // No range applies to deltas, so -1000 and even the largest finite floats survive; the sign of
  // -0.0 does too.
  const Case cases[] = {
      {"large negative delta stays", bitsOf(-1000.0f), bitsOf(0.25f), true},
      {"negative zero stays", 0x80000000, bitsOf(3.0f), true},
      {"largest finite values", 0x7F7FFFFF, 0xFF7FFFFF, true},
      {"dx NaN", 0x7FC00000, bitsOf(1.0f), false},
      {"dy NaN", bitsOf(1.0f), 0xFFC00001, false},
      {"dx +infinity", 0x7F800000, bitsOf(1.0f), false},
      {"dy -infinity", bitsOf(1.0f), 0xFF800000, false},
  };
  for (const auto& c : cases) {
    // Phase byte 4 is momentum, a valid phase, so only the deltas can cause a refusal.
    const auto d = parse(plaintext(9, c.dxBits, c.dyBits, 4));
    ASSERT_EQ(d.has_value(), c.parses) << c.name;
    if (!d) continue;
    EXPECT_EQ(bitsOf(d->dx), c.dxBits) << c.name;
    EXPECT_EQ(bitsOf(d->dy), c.dyBits) << c.name;
    EXPECT_EQ(d->phase, ScrollPhase::momentum) << c.name;
  }
}

TEST(ScrollDatagram, NeedsAllFourteenBytesAndIgnoresTheRest) {
  const ScrollDatagram d{3, 1.5f, -2.5f, ScrollPhase::momentumEnded};
  const Bytes whole = d.encoded();
  // Sizes 1 to 13 are refused; at 13 only the phase byte is missing.
  for (std::size_t size = 1; size < whole.size(); ++size) {
    EXPECT_FALSE(parse(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)))) << size << " bytes";
  }
  Bytes longer = whole;
  // Would be an invalid phase if it were read, but parsing ends at byte 14.
  longer.push_back(0xFF);
  EXPECT_EQ(parse(longer), d);
}

}  // namespace
}  // namespace qs

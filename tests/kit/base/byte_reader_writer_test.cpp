/*
 * Pins the byte layout ByteWriter produces and the way ByteReader takes it apart again. Writes
 * append in call order, so a reader over w.data() must ask for the same widths in the same order.
 * The reader moves a position through its view, and a read that cannot be met gives an empty
 * optional instead of a value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/base/byte_reader.h"
#include "kit/base/byte_writer.h"

namespace qs {
namespace {

TEST(ByteWriter, WritesBigEndianAndFloatBitPatterns) {
  ByteWriter w(32);
  // 47800 is 0xBAB8, so 0xBA comes out first; 1.0f then follows as its IEEE 754 pattern
  // 0x3F800000.
  w.u16(47800);
  w.f32(1.0f);
  w.u8(0xAB);
  w.u32(0x01020304);
  w.u64(0x1122334455667788ull);
  w.bytes(Bytes{0xFE, 0xFF});
  EXPECT_EQ(w.data(), (Bytes{0xBA, 0xB8, 0x3F, 0x80, 0x00, 0x00, 0xAB, 0x01, 0x02, 0x03, 0x04, 0x11, 0x22,
                             0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xFE, 0xFF}));
}

TEST(ByteReader, RoundTripsEveryWidth) {
  ByteWriter w;
  w.u8(0x7F);
  w.u16(0xBEEF);
  w.u32(0xDEADBEEF);
  w.u64(0xFFFFFFFFFFFFFFFEull);
  w.f32(-2.5f);
  ByteReader r(w.data());
  EXPECT_EQ(r.u8(), 0x7F);
  EXPECT_EQ(r.u16(), 0xBEEF);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.u64(), 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(r.f32(), -2.5f);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_FALSE(r.u8().has_value());
}

TEST(ByteReader, ShortReadIsAbsentAndLeavesPositionUnchanged) {
  const Bytes three{1, 2, 3};
  ByteReader r(three);
  // Four bytes are asked of three. Nothing is consumed, so the u16 below still starts at byte 0.
  EXPECT_FALSE(r.u32().has_value());
  EXPECT_EQ(r.offset(), 0u);
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_FALSE(r.u16().has_value());
  EXPECT_FALSE(r.bytes(2).has_value());
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(ByteReader, ReadsASliceOfALargerBuffer) {
  Bytes big(20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  // The slice covers indexes 10 to 13, so the reader must end there although the buffer runs on to
  // index 19.
  ByteReader r(ByteView(big).subspan(10, 4));
  EXPECT_EQ(r.remaining(), 4u);
  EXPECT_EQ(r.u8(), 10);
  EXPECT_EQ(r.rest(), (Bytes{11, 12, 13}));
}

TEST(ByteReader, BytesAndRestAtTheEdges) {
  const Bytes one{9};
  ByteReader r(one);
  EXPECT_EQ(r.bytes(0), Bytes{});
  EXPECT_FALSE(r.bytes(-1).has_value());
  EXPECT_EQ(r.rest(), Bytes{9});
  EXPECT_EQ(r.rest(), Bytes{});
  EXPECT_EQ(r.bytes(0), Bytes{});
  EXPECT_FALSE(r.bytes(std::numeric_limits<std::int64_t>::max()).has_value());
}

TEST(ByteReader, FloatComesBackUnchecked) {
  ByteWriter w;
  w.u32(0x7FC00000);  // quiet NaN
  w.u32(0x7F800000);  // +infinity
  ByteReader r(w.data());
  EXPECT_TRUE(std::isnan(*r.f32()));
  EXPECT_TRUE(std::isinf(*r.f32()));
}

}  // namespace
}  // namespace qs

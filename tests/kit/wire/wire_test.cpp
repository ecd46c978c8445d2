/*
 * Sends all 256 byte values through datagramTypeFromRaw and checks that exactly eight become a
 * kind, each turning back into its own byte.
 */
#include <gtest/gtest.h>

#include "kit/wire/wire.h"

namespace qs {
namespace {

TEST(DatagramType, EveryByteMapsToItsKindOrNothing) {
  const std::pair<std::uint8_t, DatagramType> kinds[] = {
      {0x01, DatagramType::hello}, {0x02, DatagramType::pointer},   {0x03, DatagramType::scroll},
      {0x04, DatagramType::nack},  {0x10, DatagramType::video},     {0x11, DatagramType::videoParity},
      {0x12, DatagramType::audio}, {0x13, DatagramType::helloAck},
  };
  int found = 0;
  for (int raw = 0; raw <= 0xFF; ++raw) {
    const auto t = datagramTypeFromRaw(static_cast<std::uint8_t>(raw));
    if (!t) continue;
    ++found;
    EXPECT_EQ(rawValue(*t), raw);
  }
  // Without the count, a ninth accepted byte that round-trips would go unnoticed.
  EXPECT_EQ(found, 8);
  for (const auto& [raw, kind] : kinds) EXPECT_EQ(datagramTypeFromRaw(raw), kind) << int(raw);
  // Both ends of the byte range and the bytes bordering the two accepted runs.
  for (std::uint8_t absent : {0x00, 0x05, 0x0F, 0x14, 0xFF}) EXPECT_FALSE(datagramTypeFromRaw(absent)) << int(absent);
}

}  // namespace
}  // namespace qs

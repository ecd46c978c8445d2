/*
 * Checks the mapping between numeric key codes and MacKey in both directions, including the codes
 * that have no key.
 */
#include "kit/device/mac_key.h"

#include <gtest/gtest.h>

#include <set>

namespace qs {
namespace {

TEST(MacKey, CodesWithAndWithoutKeys) {
  EXPECT_EQ(macKeyFromRaw(0), MacKey::a);
  EXPECT_EQ(macKeyFromRaw(10), MacKey::isoSection);
  EXPECT_EQ(macKeyFromRaw(12), MacKey::q);
  EXPECT_EQ(macKeyFromRaw(36), MacKey::returnKey);
  EXPECT_EQ(macKeyFromRaw(51), MacKey::deleteKey);
  EXPECT_EQ(macKeyFromRaw(117), MacKey::forwardDelete);
  EXPECT_EQ(macKeyFromRaw(126), MacKey::up);
  const std::set<std::uint16_t> without = {52, 54, 60, 62, 102, 104, 106, 108, 112, 113, 127, 128, 0xFFFF};
  for (std::uint16_t code : without) EXPECT_EQ(macKeyFromRaw(code), std::nullopt) << code;
  for (std::uint16_t code = 64; code <= 95; ++code) EXPECT_EQ(macKeyFromRaw(code), std::nullopt) << code;

  // Every other code up to 126 has exactly its own key.
  std::set<std::uint16_t> seen;
  // insert() reports false for a value already present, so two keys sharing a code would fail
  // here.
  for (MacKey key : allMacKeys) EXPECT_TRUE(seen.insert(rawValue(key)).second) << rawValue(key);
  // Codes 0 to 126 are 127 values; taking away the 32 from 64 to 95 and the ten single gaps up to
  // 126 leaves 85.
  EXPECT_EQ(seen.size(), 85u);
  for (std::uint16_t code = 0; code <= 126; ++code) {
    // 999 stands for a missing key and can't equal a code in this range.
    if (seen.count(code) != 0) EXPECT_EQ(macKeyFromRaw(code).has_value() ? rawValue(*macKeyFromRaw(code)) : 999, code);
    else EXPECT_TRUE(without.count(code) != 0 || (code >= 64 && code <= 95)) << code;
  }
}

}  // namespace
}  // namespace qs

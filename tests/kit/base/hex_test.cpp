/*
 * Checks that hexDigits writes two lower-case digits per byte and that hexDecode reads digit pairs
 * of either case, returning an empty optional for other text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kit/base/hex.h"

namespace qs {
namespace {

TEST(Hex, DigitsAreLowerCasePairs) {
  EXPECT_EQ(hexDigits(Bytes{}), "");
  EXPECT_EQ(hexDigits(Bytes{0x00, 0x0F, 0xA0, 0xFF, 0x5C}), "000fa0ff5c");
}

TEST(Hex, EveryByteRoundTrips) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const std::string text = hexDigits(all);
  EXPECT_EQ(text.size(), 512u);
  EXPECT_EQ(hexDecode(text), all);
}

TEST(Hex, DecodeAcceptsOnlyDigitPairs) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Bytes> expected;
  };
  // Empty text is valid and gives zero bytes, which differs from the empty optional of a refusal.
  // The nul case passes its length explicitly, since a plain literal would end at the nul and test
  // only the odd length.
  const Case cases[] = {
      {"empty", "", Bytes{}},
      {"lower", "00ff7a", Bytes{0x00, 0xFF, 0x7A}},
      {"upper", "00FF7A", Bytes{0x00, 0xFF, 0x7A}},
      {"odd length", "abc", std::nullopt},
      {"single digit", "a", std::nullopt},
      {"letter past f", "0g", std::nullopt},
      {"prefix", "0x00", std::nullopt},
      {"space", "00 ff", std::nullopt},
      {"trailing newline", "00ff\n", std::nullopt},
      {"sign", "-1", std::nullopt},
      {"nul byte", std::string("0\0", 2), std::nullopt},
      {"high byte", "0\xC3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hexDecode(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace qs

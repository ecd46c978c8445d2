/*
 * Checks which byte counts and side lengths ClipImage::check accepts, and that refusal reasons
 * survive the trip to a text code and back. The limits form one table run through a parameterized
 * test, where std::nullopt means the image is accepted. Codes outside the known set go through
 * both parsers to show where they differ.
 */
#include "kit/transfer/clip_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace qs {
namespace {

using ClipImage::Reason;

struct CheckCase {
  const char* name;
  std::uint64_t size;
  std::int64_t width;
  std::int64_t height;
  std::optional<Reason> expected;
};

class ClipImageCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ClipImageCheck, GivesTheReasonOrNothing) {
  const CheckCase& c = GetParam();
  EXPECT_EQ(ClipImage::check(c.size, c.width, c.height), c.expected);
}

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t uint64Max = std::numeric_limits<std::uint64_t>::max();

// Rows sit on both sides of a limit: 16,384 by 2,441 is 39,993,344 pixels and passes, while one
// more row makes 40,009,728 and fails. Two int64Max sides would overflow a signed product, so they
// must be refused before such a product is formed. The last row meets both reasons, and notAnImage
// wins.
INSTANTIATE_TEST_SUITE_P(
    Limits, ClipImageCheck,
    ::testing::Values(
        CheckCase{"smallest", 33, 1, 1, std::nullopt},
        CheckCase{"thirtyTwoBytes", 32, 1, 1, Reason::notAnImage},
        CheckCase{"widthZero", 1000, 0, 10, Reason::notAnImage},
        CheckCase{"heightNegative", 1000, 10, -1, Reason::notAnImage},
        CheckCase{"largestPixelCount", 1000, 16'384, 2'441, std::nullopt},
        CheckCase{"onePixelRowTooMany", 1000, 16'384, 2'442, Reason::tooLarge},
        CheckCase{"widthOverSide", 1000, 16'385, 1, Reason::tooLarge},
        CheckCase{"heightOverSide", 1000, 1, 16'385, Reason::tooLarge},
        CheckCase{"largestBytes", 16'777'216, 100, 100, std::nullopt},
        CheckCase{"oneByteTooMany", 16'777'217, 100, 100, Reason::tooLarge},
        CheckCase{"hugeSidesDoNotOverflow", 1000, int64Max, int64Max, Reason::tooLarge},
        CheckCase{"hugeSizeWithTinySides", uint64Max, 1, 1, Reason::tooLarge},
        CheckCase{"tooLargeAndTooSmallIsNotAnImage", 10, 20'000, 20'000, Reason::notAnImage}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(ClipImageReason, CodesReadBackToTheirCases) {
  // The order must match allReasons, since the loop pairs the two by index.
  const std::string_view codes[] = {"too-large", "not-allowed", "not-an-image", "timeout",
                                    "replaced",  "watch-only",  "failed"};
  ASSERT_EQ(ClipImage::allReasons.size(), std::size(codes));
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    EXPECT_EQ(ClipImage::text(ClipImage::allReasons[i]), codes[i]);
    EXPECT_EQ(ClipImage::reasonFromRaw(codes[i]), ClipImage::allReasons[i]);
    EXPECT_EQ(ClipImage::reasonFromCode(codes[i]), ClipImage::allReasons[i]);
  }
}

TEST(ClipImageReason, UnknownCodesReadAsFailedFromThePeer) {
  for (const std::string_view code : {"", "too_large", "Timeout", "no-space"}) {
    EXPECT_EQ(ClipImage::reasonFromRaw(code), std::nullopt) << code;
    // reasonFromRaw lets the caller see that a code is unknown; reasonFromCode hides that behind
    // failed.
    EXPECT_EQ(ClipImage::reasonFromCode(code), Reason::failed) << code;
  }
}

}  // namespace
}  // namespace qs

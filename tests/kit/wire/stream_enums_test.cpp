/*
 * Fixes the order of the codec and display mode lists and their raw texts, which are matched with
 * exact case when read back.
 */
#include "kit/wire/stream_enums.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(VideoCodec, RawTextsInOrder) {
  ASSERT_EQ(allVideoCodecs.size(), 2u);
  EXPECT_EQ(allVideoCodecs[0], VideoCodec::hevc);
  EXPECT_EQ(allVideoCodecs[1], VideoCodec::h264);
  EXPECT_EQ(rawValue(VideoCodec::hevc), "hevc");
  EXPECT_EQ(rawValue(VideoCodec::h264), "h264");
  EXPECT_EQ(videoCodecFromRaw("h264"), VideoCodec::h264);
  EXPECT_FALSE(videoCodecFromRaw("HEVC").has_value());
  // An unknown name gives no value instead of falling back to a default codec.
  EXPECT_FALSE(videoCodecFromRaw("h265").has_value());
}

TEST(DisplayMode, RawTextsInOrder) {
  const char* raws[] = {"mirrorMain", "matchedVirtual", "extendedVirtual"};
  // Equal sizes keep the loop from reading past the expected texts.
  ASSERT_EQ(allDisplayModes.size(), std::size(raws));
  for (std::size_t i = 0; i < allDisplayModes.size(); ++i) {
    EXPECT_EQ(rawValue(allDisplayModes[i]), raws[i]);
    EXPECT_EQ(displayModeFromRaw(raws[i]), allDisplayModes[i]);
  }
  EXPECT_FALSE(displayModeFromRaw("ExtendedVirtual").has_value());
}

}  // namespace
}  // namespace qs

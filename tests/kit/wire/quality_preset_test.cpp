/*
 * Holds the quality presets to a fixed table and checks the lookups in both directions: from raw
 * text to a preset, and from frame rate, bitrate and density back to the preset they resemble.
 * Text must match exactly, whereas bitrate and density have a small tolerance.
 */
#include "kit/wire/quality_preset.h"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

namespace qs {
namespace {

TEST(QualityPreset, TableInPickerOrder) {
  struct Row {
    QualityPreset preset;
    const char* raw;
    const char* title;
    int fps;
    double bitrate;
    double density;
  };
  const Row rows[] = {
      {QualityPreset::best, "best", "Best quality", 60, 50, 1.0},
      {QualityPreset::balanced, "balanced", "Balanced", 60, 30, 1.0},
      {QualityPreset::fast, "fast", "Fast", 60, 12, 0.8},
  };
  // Stops here on a wrong size, since the loop indexes both lists up to 3.
  ASSERT_EQ(QualityPreset::allCases.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(QualityPreset::allCases[i], r.preset);
    EXPECT_EQ(r.preset.rawValue(), r.raw);
    EXPECT_EQ(r.preset.title(), r.title);
    EXPECT_EQ(r.preset.fps(), r.fps);
    EXPECT_EQ(r.preset.bitrateMbps(), r.bitrate);
    EXPECT_EQ(r.preset.density(), r.density);
    EXPECT_EQ(QualityPreset::fromRawValue(r.raw), r.preset);
    // Feeding a preset its own figures must return that same preset.
    EXPECT_EQ(QualityPreset::current(r.fps, r.bitrate, r.density), r.preset);
  }
  // Three entries survive only if the presets compare as different; the set also needs a working
  // hash.
  const std::unordered_set<QualityPreset> distinct(QualityPreset::allCases.begin(), QualityPreset::allCases.end());
  EXPECT_EQ(distinct.size(), 3u);
}

TEST(QualityPreset, RawValuesAreExactLowerCaseTexts) {
  for (const char* raw : {"Best", "BALANCED", "fast ", "", "medium"}) {
    EXPECT_FALSE(QualityPreset::fromRawValue(raw)) << '"' << raw << '"';
  }
}

TEST(QualityPreset, RecognisesSettingsCloseToAPreset) {
  struct Case {
    int fps;
    double bitrate;
    double density;
    std::optional<QualityPreset> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Frame rate must match exactly. Bitrate may be off by less than 0.5, so 49.6 is still best but
  // 49.5 is not; density may be off by less than 0.01, so 0.995 passes and 0.99 does not. NaN
  // matches no preset.
  const Case cases[] = {
      {60, 49.6, 1.0, QualityPreset::best},
      {60, 50.4, 1.009, QualityPreset::best},
      {60, 49.5, 1.0, std::nullopt},
      {30, 50, 1.0, std::nullopt},
      {120, 30, 1.0, std::nullopt},
      {60, 30, 0.99, std::nullopt},
      {60, 29.7, 0.995, QualityPreset::balanced},
      {60, 12, 0.805, QualityPreset::fast},
      {60, 12, 1.0, std::nullopt},
      {60, 12, 0.79, std::nullopt},
      {60, nan, 1.0, std::nullopt},
      {60, 50, nan, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QualityPreset::current(c.fps, c.bitrate, c.density), c.expected)
        << c.fps << " fps, " << c.bitrate << " Mbit/s, scale " << c.density;
  }
}

}  // namespace
}  // namespace qs

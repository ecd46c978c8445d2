/*
 * Answers preset queries from one constant table, so a preset's text, title and stream settings
 * sit in a single row. The two lookups walk allCases and compare against those rows, giving
 * nothing when no row matches.
 */
#include "kit/wire/quality_preset.h"

#include <cmath>

namespace qs {

namespace {

struct Row {
  std::string_view raw;
  std::string_view title;
  int fps;
  double bitrateMbps;
  double density;
};

constexpr std::string_view kBestTitle = "Best quality";
constexpr std::string_view kBalancedTitle = "Balanced";
constexpr std::string_view kFastTitle = "Fast";

// Indexed by QualityPreset::Case.
constexpr Row kRows[] = {
    {"best", kBestTitle, 60, 50, 1.0},
    {"balanced", kBalancedTitle, 60, 30, 1.0},
    {"fast", kFastTitle, 60, 12, 0.8},
};

// How far settings may stray from a preset and still be recognised as it.
constexpr double kBitrateTolerance = 0.5;
constexpr double kDensityTolerance = 0.01;

// Works because the enumerators count from 0 in the order of kRows; reordering only one of them
// would swap presets without an error.
const Row& row(QualityPreset p) { return kRows[p.value()]; }

}  // namespace

const std::array<QualityPreset, 3> QualityPreset::allCases = {best, balanced, fast};

std::optional<QualityPreset> QualityPreset::fromRawValue(std::string_view raw) {
  for (QualityPreset p : allCases) {
    if (row(p).raw == raw) return p;
  }
  return std::nullopt;
}

std::optional<QualityPreset> QualityPreset::current(int fps, double bitrateMbps, double density) {
  for (QualityPreset p : allCases) {
    const Row& r = row(p);
    // The frame rate must match exactly, the other two only within tolerance: 60, 30.4 and 1.0 is
    // balanced, while a bitrate of 30.5 matches nothing because the comparison is strict.
    if (fps != r.fps) continue;
    if (std::abs(r.bitrateMbps - bitrateMbps) < kBitrateTolerance &&
        std::abs(r.density - density) < kDensityTolerance) {
      return p;
    }
  }
  return std::nullopt;
}

std::string_view QualityPreset::rawValue() const { return row(*this).raw; }
std::string_view QualityPreset::title() const { return row(*this).title; }
int QualityPreset::fps() const { return row(*this).fps; }
double QualityPreset::bitrateMbps() const { return row(*this).bitrateMbps; }
double QualityPreset::density() const { return row(*this).density; }

}  // namespace qs

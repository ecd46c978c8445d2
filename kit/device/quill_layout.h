#pragma once
// Whether a tall or folding device shows the computer's picture above its controls, and where each
// goes, from the view's size, safe-area insets, fold posture and hinge. Each test is evaluated as
// written (H >= 1.05 * W, top > 0.2 * H, ...), so the boundary cases fall where they are stated.
// Pure functions; any thread.

#include <array>
#include <optional>
#include <string_view>

#include "kit/device/view_geometry.h"

namespace qs::QuillLayout {

enum class Posture { unknown, closed, partiallyOpen, fullyOpen };

std::string_view rawValue(Posture posture);
std::optional<Posture> postureFromRaw(std::string_view raw);

struct Insets {
  double top = 0;
  double leading = 0;
  double bottom = 0;
  double trailing = 0;
  friend bool operator==(const Insets&, const Insets&) = default;
};

struct Plan {
  ViewRect video;
  std::optional<ViewRect> controls;  // absent when the screen is not split

  bool isSplit() const { return controls.has_value(); }
  friend bool operator==(const Plan&, const Plan&) = default;
};

inline constexpr double hingeBandLow = 0.2;
inline constexpr double hingeBandHigh = 0.8;
inline constexpr double tallAspect = 1.05;
inline constexpr double defaultSplit = 0.42;
inline constexpr double minVideoHeight = 80;
inline constexpr double minControlsHeight = 120;

Plan plan(std::optional<ViewRect> hinge, Posture posture, bool keepSingleWhenFullyOpen, ViewSize size,
          Insets insets, double spacing);

}  // namespace qs::QuillLayout

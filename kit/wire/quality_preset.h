#pragma once
// The three stream-quality presets the device offers, and the recognition of a preset from stream
// settings. The host never uses them; it only sees the stream request they lead to.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace qs {

class QualityPreset {
 public:
  enum Case : std::uint8_t { best, balanced, fast };

  constexpr QualityPreset(Case c) : case_(c) {}  // implicit: a preset is its case

  // "best", "balanced" or "fast"; absent for any other text (raw values are lower case).
  static std::optional<QualityPreset> fromRawValue(std::string_view raw);
  // The preset that the settings match, or absent.
  static std::optional<QualityPreset> current(int fps, double bitrateMbps, double density);
  // Every preset in picker order.
  static const std::array<QualityPreset, 3> allCases;

  Case value() const { return case_; }
  std::string_view rawValue() const;
  std::string_view title() const;
  int fps() const;
  double bitrateMbps() const;
  // The scale factor for the stream the device asks for.
  double density() const;

  bool operator==(const QualityPreset&) const = default;

 private:
  Case case_;
};

}  // namespace qs

template <>
struct std::hash<qs::QualityPreset> {
  std::size_t operator()(qs::QualityPreset p) const noexcept { return std::hash<std::string_view>{}(p.rawValue()); }
};

#pragma once
// The months of access log the owner may choose to keep. Header-only so the security settings can
// validate the setting without linking the log store.

#include <algorithm>
#include <array>

namespace qs {

namespace AccessLogRetention {
inline constexpr std::array<int, 3> choices{3, 12, 24};
inline constexpr int defaultMonths = 12;
constexpr bool isChoice(long long months) {
  return std::find(choices.begin(), choices.end(), months) != choices.end();
}
}  // namespace AccessLogRetention

}  // namespace qs

#pragma once
// The capability words that device and host exchange to say which optional features they take part
// in. A side lists a word when it takes part; words a side does not know are ignored, so a list is
// only ever searched, never validated.

#include <string>
#include <string_view>
#include <vector>

namespace qs {

namespace Capability {

inline constexpr std::string_view files = "files";
inline constexpr std::string_view relayConfig = "relayConfig";
inline constexpr std::string_view displays = "displays";
inline constexpr std::string_view clipImage = "clipImage";
inline constexpr std::string_view privacyScreen = "privacyScreen";

// Exact text match; letter case counts.
bool listed(const std::vector<std::string>& words, std::string_view word);

}  // namespace Capability

}  // namespace qs

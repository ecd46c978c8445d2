#pragma once
// The notice for a protected group of preferences that failed its integrity check, and the title of
// the button that starts that group afresh. Names are compared exactly.

#include <string>
#include <string_view>

namespace qs {

inline constexpr std::string_view pairingsGroupName = "pairings";
inline constexpr std::string_view settingsGroupName = "settings";

std::string untrustedStoreText(std::string_view name);
std::string_view untrustedStoreButton(std::string_view name);

}  // namespace qs

#pragma once

#include <string_view>

namespace qs {

// What this host tells devices and the access log it runs on.
inline constexpr std::string_view hostOS = "linux";

}  // namespace qs

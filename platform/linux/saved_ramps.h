#pragma once
// The gamma ramps saved before the privacy curtain darkens the screens, as kept in the curtain's state
// file so that a host that was killed while dark can put them back at its next start. Text form:
//   "quillspan-gamma 1\n", then per CRTC "crtc <id> <size> <hex of red, green, blue: 6 × size bytes>\n".
// Reading checks everything and answers nothing for any fault; never throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

struct SavedRamp {
  static constexpr std::uint32_t maxSize = 65536;
  std::uint32_t crtc = 0;
  std::vector<std::uint16_t> red, green, blue;  // equal sizes, 1 to maxSize
  friend bool operator==(const SavedRamp&, const SavedRamp&) = default;
};

std::string writeSavedRamps(const std::vector<SavedRamp>& ramps);
std::optional<std::vector<SavedRamp>> readSavedRamps(std::string_view text);

}  // namespace qs

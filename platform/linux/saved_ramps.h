#pragma once
// The gamma ramps saved before the privacy curtain darkens the screens, as kept in the curtain's state
// file so that a host that was killed while dark can put them back at its next start. Text form:
//   "quillspan-gamma 1\n", then per CRTC "crtc <id> <size> <hex of red, green, blue: 6 × size bytes>\n".
// Reading checks everything and answers nothing for any fault; never throws.
//
// A CRTC's ramp size can change while its ramp is saved (another driver or mode takes it over): the
// saved curve is then put back resampled to the size the CRTC has at that moment.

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
// The same curve over `size` entries (1 to SavedRamp::maxSize), by linear interpolation; the ramp
// itself at its own size.
SavedRamp resampledRamp(const SavedRamp& ramp, std::size_t size);
// Every entry of every channel is zero: the screen shows black.
bool isDark(const SavedRamp& ramp);
std::optional<std::vector<SavedRamp>> readSavedRamps(std::string_view text);

}  // namespace qs

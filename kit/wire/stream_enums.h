#pragma once
// The codecs a stream may use and the ways of streaming a display. Raw values are texts matched by
// exact text; the lists give the members in their declared order.

#include <array>
#include <optional>
#include <string_view>

namespace qs {

enum class VideoCodec { hevc, h264 };

inline constexpr std::array<VideoCodec, 2> allVideoCodecs = {VideoCodec::hevc, VideoCodec::h264};

std::string_view rawValue(VideoCodec c);
std::optional<VideoCodec> videoCodecFromRaw(std::string_view raw);

// mirrorMain streams a physical display unchanged; the virtual modes stream a display made to the
// device's size, mirrored by or extending the host's desktop.
enum class DisplayMode { mirrorMain, matchedVirtual, extendedVirtual };

inline constexpr std::array<DisplayMode, 3> allDisplayModes = {
    DisplayMode::mirrorMain, DisplayMode::matchedVirtual, DisplayMode::extendedVirtual};

std::string_view rawValue(DisplayMode m);
std::optional<DisplayMode> displayModeFromRaw(std::string_view raw);

}  // namespace qs

/*
 * Maps codecs and display modes to their wire texts and back.
 */
#include "kit/wire/stream_enums.h"

namespace qs {

std::string_view rawValue(VideoCodec c) {
  switch (c) {
    case VideoCodec::hevc: return "hevc";
    case VideoCodec::h264: return "h264";
  }
  // Reached only for a value outside the enumerators.
  return {};
}

std::optional<VideoCodec> videoCodecFromRaw(std::string_view raw) {
  // Searching through rawValue keeps one spelling for both directions; a new enumerator must also
  // join allVideoCodecs to be parsed.
  for (VideoCodec c : allVideoCodecs) {
    if (rawValue(c) == raw) return c;
  }
  return std::nullopt;
}

std::string_view rawValue(DisplayMode m) {
  switch (m) {
    case DisplayMode::mirrorMain: return "mirrorMain";
    case DisplayMode::matchedVirtual: return "matchedVirtual";
    case DisplayMode::extendedVirtual: return "extendedVirtual";
  }
  return {};
}

std::optional<DisplayMode> displayModeFromRaw(std::string_view raw) {
  for (DisplayMode m : allDisplayModes) {
    if (rawValue(m) == raw) return m;
  }
  return std::nullopt;
}

}  // namespace qs

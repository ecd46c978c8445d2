/*
 * Converts the stream description to a JSON object and back, with the two enums travelling as
 * their raw texts.
 */
#include "kit/wire/stream_info.h"

#include <string>

namespace qs {

Json StreamInfo::toJson() const {
  Json j = Json::object();
  j["pixelWidth"] = pixelWidth;
  j["pixelHeight"] = pixelHeight;
  j["pointWidth"] = pointWidth;
  j["pointHeight"] = pointHeight;
  j["fps"] = fps;
  j["codec"] = std::string(rawValue(codec));
  j["displayMode"] = std::string(rawValue(displayMode));
  j["audioSampleRate"] = audioSampleRate;
  j["audioChannels"] = audioChannels;
  return j;
}

std::optional<StreamInfo> StreamInfo::fromJson(JsonObjectReader& reader) {
  auto pixelWidth = reader.int64("pixelWidth");
  auto pixelHeight = reader.int64("pixelHeight");
  auto pointWidth = reader.real("pointWidth");
  auto pointHeight = reader.real("pointHeight");
  auto fps = reader.int64("fps");
  // The converter gives nothing for an unknown text, so a codec name this side does not know makes
  // the whole description fail.
  auto codec = reader.enumerated<std::string>("codec", videoCodecFromRaw);
  auto displayMode = reader.enumerated<std::string>("displayMode", displayModeFromRaw);
  auto audioSampleRate = reader.int64("audioSampleRate");
  auto audioChannels = reader.int64("audioChannels");
  if (!pixelWidth || !pixelHeight || !pointWidth || !pointHeight || !fps || !codec ||
      !displayMode || !audioSampleRate || !audioChannels) {
    return std::nullopt;
  }
  // Values are matched to members by position, so this list must follow the declaration order;
  // swapping two neighbours of the same type, such as width and height, would still compile.
  return StreamInfo{*pixelWidth, *pixelHeight, *pointWidth, *pointHeight, *fps,
                    *codec,      *displayMode, *audioSampleRate, *audioChannels};
}

}  // namespace qs

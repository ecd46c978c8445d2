/*
 * Converts the stream request to a JSON object and back without bounding any value. Both
 * directions must use the same key texts, since every key is required when reading.
 */
#include "kit/wire/stream_request.h"

#include <string>

namespace qs {

Json StreamRequest::toJson() const {
  Json j = Json::object();
  j["viewportPixelWidth"] = viewportPixelWidth;
  j["viewportPixelHeight"] = viewportPixelHeight;
  j["hiDPI"] = hiDPI;
  j["density"] = density;
  j["fps"] = fps;
  j["bitrateMbps"] = bitrateMbps;
  j["codec"] = std::string(rawValue(codec));
  j["displayMode"] = std::string(rawValue(displayMode));
  j["audio"] = audio;
  j["tenBit"] = tenBit;
  return j;
}

std::optional<StreamRequest> StreamRequest::fromJson(JsonObjectReader& reader) {
  auto viewportPixelWidth = reader.int64("viewportPixelWidth");
  auto viewportPixelHeight = reader.int64("viewportPixelHeight");
  auto hiDPI = reader.boolean("hiDPI");
  auto density = reader.real("density");
  auto fps = reader.int64("fps");
  auto bitrateMbps = reader.real("bitrateMbps");
  auto codec = reader.enumerated<std::string>("codec", videoCodecFromRaw);
  auto displayMode = reader.enumerated<std::string>("displayMode", displayModeFromRaw);
  auto audio = reader.boolean("audio");
  auto tenBit = reader.boolean("tenBit");
  // Every key is read before this test, so the reader can record more than the first failure.
  if (!viewportPixelWidth || !viewportPixelHeight || !hiDPI || !density || !fps || !bitrateMbps ||
      !codec || !displayMode || !audio || !tenBit) {
    return std::nullopt;
  }
  // Initialised by position: hiDPI must stay third, and audio before tenBit, because two swapped
  // booleans would compile unnoticed.
  return StreamRequest{*viewportPixelWidth, *viewportPixelHeight, *hiDPI, *density, *fps,
                       *bitrateMbps, *codec, *displayMode, *audio, *tenBit};
}

}  // namespace qs

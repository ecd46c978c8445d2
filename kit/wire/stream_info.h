#pragma once
// The host's description of the stream it started, payload of the `started` message.

#include <cstdint>
#include <optional>

#include "kit/base/strict_json.h"
#include "kit/wire/stream_enums.h"

namespace qs {

struct StreamInfo {
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  double pointWidth = 0;
  double pointHeight = 0;
  std::int64_t fps = 0;
  VideoCodec codec = VideoCodec::hevc;
  DisplayMode displayMode = DisplayMode::mirrorMain;
  std::int64_t audioSampleRate = 0;
  std::int64_t audioChannels = 0;

  friend bool operator==(const StreamInfo&, const StreamInfo&) = default;

  // A non-finite point size is kept as it is; writing the result then fails (dumpJson).
  Json toJson() const;
  static std::optional<StreamInfo> fromJson(JsonObjectReader& reader);
};

}  // namespace qs

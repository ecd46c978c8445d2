#pragma once
// The device's request to stream, payload of the `start` message. The record carries the values as
// the device sent them; the host bounds them before use.

#include <cstdint>
#include <optional>

#include "kit/base/strict_json.h"
#include "kit/wire/stream_enums.h"

namespace qs {

struct StreamRequest {
  std::int64_t viewportPixelWidth = 0;
  std::int64_t viewportPixelHeight = 0;
  bool hiDPI = false;
  // Applied to the viewport's size by the stream geometry.
  double density = 1.0;
  std::int64_t fps = 0;
  double bitrateMbps = 0;
  VideoCodec codec = VideoCodec::hevc;
  DisplayMode displayMode = DisplayMode::mirrorMain;
  bool audio = false;
  bool tenBit = false;

  friend bool operator==(const StreamRequest&, const StreamRequest&) = default;

  // A non-finite double is kept as it is; writing the result then fails (dumpJson).
  Json toJson() const;
  // Every key is required; members with other names are disregarded. Failures are recorded in the
  // reader.
  static std::optional<StreamRequest> fromJson(JsonObjectReader& reader);
};

}  // namespace qs

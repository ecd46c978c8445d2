#pragma once
// The device's video decoding statistics, payload of the `stats` message. How the device counts is
// its own choice; the host reads only lossPercent.

#include <cstdint>
#include <optional>

#include "kit/base/strict_json.h"

namespace qs {

struct ClientStats {
  std::int64_t framesDecoded = 0;
  std::int64_t framesLost = 0;
  std::int64_t chunksRecovered = 0;
  double lossPercent = 0;

  friend bool operator==(const ClientStats&, const ClientStats&) = default;

  Json toJson() const;
  static std::optional<ClientStats> fromJson(JsonObjectReader& reader);
};

}  // namespace qs

/*
 * Converts the decoding statistics to a JSON object and back under the same four keys.
 */
#include "kit/wire/client_stats.h"

namespace qs {

Json ClientStats::toJson() const {
  Json j = Json::object();
  j["framesDecoded"] = framesDecoded;
  j["framesLost"] = framesLost;
  j["chunksRecovered"] = chunksRecovered;
  j["lossPercent"] = lossPercent;
  return j;
}

std::optional<ClientStats> ClientStats::fromJson(JsonObjectReader& reader) {
  auto framesDecoded = reader.int64("framesDecoded");
  auto framesLost = reader.int64("framesLost");
  auto chunksRecovered = reader.int64("chunksRecovered");
  auto lossPercent = reader.real("lossPercent");
  // No field falls back to its default: one missing or unreadable number makes the whole record
  // absent.
  if (!framesDecoded || !framesLost || !chunksRecovered || !lossPercent) return std::nullopt;
  return ClientStats{*framesDecoded, *framesLost, *chunksRecovered, *lossPercent};
}

}  // namespace qs

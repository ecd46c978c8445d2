/*
 * Converts a display record to and from a JSON object and hashes it for unordered containers.
 * toJson() and fromJson() use the same nine keys, so a key changed in one must change in the
 * other.
 */
#include "kit/wire/display_info.h"

#include <functional>

namespace qs {

Json DisplayInfo::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["pixelWidth"] = pixelWidth;
  j["pixelHeight"] = pixelHeight;
  j["x"] = x;
  j["y"] = y;
  j["width"] = width;
  j["height"] = height;
  j["main"] = main;
  return j;
}

std::optional<DisplayInfo> DisplayInfo::fromJson(JsonObjectReader& reader) {
  auto id = reader.text("id");
  auto name = reader.text("name");
  auto pixelWidth = reader.int64("pixelWidth");
  auto pixelHeight = reader.int64("pixelHeight");
  auto x = reader.int64("x");
  auto y = reader.int64("y");
  auto width = reader.int64("width");
  auto height = reader.int64("height");
  auto main = reader.boolean("main");
  // Tests presence, not value: x = 0 or main = false passes, while one absent field rejects the
  // record.
  if (!id || !name || !pixelWidth || !pixelHeight || !x || !y || !width || !height || !main) {
    return std::nullopt;
  }
  // Values go in by position, so swapping two of the six integers would still compile.
  return DisplayInfo{std::move(*id), std::move(*name), *pixelWidth, *pixelHeight, *x, *y,
                     *width, *height, *main};
}

}  // namespace qs

std::size_t std::hash<qs::DisplayInfo>::operator()(const qs::DisplayInfo& d) const noexcept {
  std::size_t h = std::hash<std::string>{}(d.id);
  // Mixes in the running hash, making order count: 800 x 600 and 600 x 800 normally differ.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(d.name));
  for (std::int64_t v : {d.pixelWidth, d.pixelHeight, d.x, d.y, d.width, d.height}) {
    mix(std::hash<std::int64_t>{}(v));
  }
  mix(std::hash<bool>{}(d.main));
  return h;
}

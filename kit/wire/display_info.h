#pragma once
// One display of the host as the host describes it to a device: the device may later pick it by id.
// Sizes are in pixels and in points; x and y place the display in the global display space.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kit/base/strict_json.h"

namespace qs {

struct DisplayInfo {
  std::string id;
  std::string name;
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool main = false;

  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;

  // All nine keys. Reading requires all nine and checks only their JSON kinds: the catalogue's rules
  // on ids, names and sizes are applied by DisplayCatalog, not here.
  Json toJson() const;
  static std::optional<DisplayInfo> fromJson(JsonObjectReader& reader);
};

}  // namespace qs

template <>
struct std::hash<qs::DisplayInfo> {
  std::size_t operator()(const qs::DisplayInfo& d) const noexcept;
};

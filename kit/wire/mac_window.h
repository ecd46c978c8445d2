#pragma once
// One entry of the host's window list. `id` is the number by which focusing and the assistant
// messages name the window.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kit/base/strict_json.h"

namespace qs {

struct MacWindow {
  std::uint32_t id = 0;
  std::string app;
  std::string title;
  std::string bundleID;

  friend bool operator==(const MacWindow&, const MacWindow&) = default;

  Json toJson() const;
  static std::optional<MacWindow> fromJson(JsonObjectReader& reader);
};

}  // namespace qs

template <>
struct std::hash<qs::MacWindow> {
  std::size_t operator()(const qs::MacWindow& w) const noexcept;
};

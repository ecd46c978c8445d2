/*
 * Turns a window entry into a JSON object and back, and hashes it over the same four fields that
 * equality compares.
 */
#include "kit/wire/mac_window.h"

#include <functional>

namespace qs {

Json MacWindow::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["app"] = app;
  j["title"] = title;
  j["bundleID"] = bundleID;
  return j;
}

std::optional<MacWindow> MacWindow::fromJson(JsonObjectReader& reader) {
  auto id = reader.uint32("id");
  auto app = reader.text("app");
  auto title = reader.text("title");
  auto bundleID = reader.text("bundleID");
  // Tested after all four reads, so a missing key does not keep the later keys from being read.
  if (!id || !app || !title || !bundleID) return std::nullopt;
  return MacWindow{*id, std::move(*app), std::move(*title), std::move(*bundleID)};
}

}  // namespace qs

std::size_t std::hash<qs::MacWindow>::operator()(const qs::MacWindow& w) const noexcept {
  std::size_t h = std::hash<std::uint32_t>{}(w.id);
  // Chained mixing makes the result depend on field order as well as content.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(w.app));
  mix(std::hash<std::string>{}(w.title));
  mix(std::hash<std::string>{}(w.bundleID));
  return h;
}

/*
 * Turns the displays found into a sorted list plus a map from each text id to its display number,
 * and looks displays up in that pair. finish builds both halves together; display lets the catalog
 * choose an entry, then takes its number from the map.
 */
#include "host/platform/host_displays.h"

#include <algorithm>
#include <set>

#include "kit/wire/display_catalog.h"

namespace qs {

HostDisplays::Listing HostDisplays::finish(std::vector<Found> found) {
  std::vector<DisplayInfo> entries;
  std::map<std::string, std::uint32_t> remembered;
  std::set<std::string> seen;
  for (Found& f : found) {
    f.info.id = DisplayCatalog::makeID(f.info.id);
    // When two ids come out equal after makeID, the first display found keeps the id.
    if (!seen.insert(f.info.id).second) continue;
    remembered[f.info.id] = f.displayID;
    entries.push_back(std::move(f.info));
  }
  // The id breaks ties, so mirrored displays at one position keep a steady order.
  std::stable_sort(entries.begin(), entries.end(), [](const DisplayInfo& a, const DisplayInfo& b) {
    if (a.main != b.main) return a.main;
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    return a.id < b.id;
  });
  auto cleaned = DisplayCatalog::normalized(entries, "");
  Listing listing;
  if (!cleaned) return listing;
  listing.list = std::move(cleaned->list);
  for (const DisplayInfo& d : listing.list) {
    if (auto it = remembered.find(d.id); it != remembered.end()) listing.ids.emplace(d.id, it->second);
  }
  return listing;
}

std::optional<std::pair<std::string, std::uint32_t>> HostDisplays::display(std::string_view id,
                                                                         const Listing& listing) {
  auto chosen = DisplayCatalog::resolve(id, listing.list);
  if (!chosen) return std::nullopt;
  auto it = listing.ids.find(chosen->id);
  if (it == listing.ids.end()) return std::nullopt;
  return std::make_pair(it->first, it->second);
}

}  // namespace qs

/*
 * Reduces a display list to entries fit to send, then settles the main mark and the selection on
 * what survived. normalized() applies isValidID(), withinBounds() and cleanName() to the entries,
 * while resolve() and accepts() compare ids without validating them. No state is kept between
 * calls.
 */
#include "kit/wire/display_catalog.h"

#include <algorithm>
#include <unordered_set>

#include "kit/base/text_cleaning.h"
#include "kit/base/unicode_category.h"
#include "kit/base/utf8.h"

namespace qs::DisplayCatalog {
namespace {

bool isIDByte(char32_t c) { return c >= 0x21 && c <= 0x7E; }

// Offsets may be negative but sides start at 1: x = -1920 passes, width = 0 fails.
bool withinBounds(const DisplayInfo& d) {
  auto sideOK = [](std::int64_t v) { return v >= 1 && v <= maxSide; };
  auto offsetOK = [](std::int64_t v) { return v >= -maxOffset && v <= maxOffset; };
  return sideOK(d.pixelWidth) && sideOK(d.pixelHeight) && sideOK(d.width) && sideOK(d.height) &&
         offsetOK(d.x) && offsetOK(d.y);
}

}  // namespace

bool isValidID(std::string_view id) {
  if (id.empty() || id.size() > maxIDBytes) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return isIDByte(static_cast<unsigned char>(c)); });
}

std::string makeID(std::string_view text) {
  std::string id;
  for (std::size_t pos = 0; pos < text.size() && id.size() < maxIDBytes;) {
    const Utf8Step step = decodeUtf8At(text, pos);
    id.push_back(isIDByte(step.codePoint) ? static_cast<char>(step.codePoint) : '_');
    // Advances by a whole scalar, so a two-byte "é" followed by "1" gives "_1", not "__1".
    pos += step.length;
  }
  if (id.empty()) return std::string(fallbackID);
  return id;
}

std::string cleanName(std::string_view name) {
  return trimCodePoints(cleanAndCut(name, maxNameLength),
                        [](char32_t c) { return c == U'\t' || isSpaceSeparator(c); });
}

std::optional<Normalized> normalized(const std::vector<DisplayInfo>& displays,
                                     std::string_view selected) {
  Normalized out;
  std::unordered_set<std::string> keptIDs;
  for (const DisplayInfo& d : displays) {
    if (out.list.size() >= maxDisplays) break;
    if (!isValidID(d.id) || !withinBounds(d)) continue;
    // Runs after the validity check, so a rejected entry doesn't reserve its id and a later valid
    // one with the same id is still kept.
    if (!keptIDs.insert(d.id).second) continue;
    DisplayInfo kept = d;
    kept.name = cleanName(d.name);
    out.list.push_back(std::move(kept));
  }
  if (out.list.empty()) return std::nullopt;

  auto firstMain = std::find_if(out.list.begin(), out.list.end(),
                                [](const DisplayInfo& d) { return d.main; });
  // Searched among kept entries only, so a dropped main display passes the mark on. Flags false,
  // true, true give index 1, and the loop below clears the third.
  const std::size_t mainIndex =
      firstMain == out.list.end() ? 0 : static_cast<std::size_t>(firstMain - out.list.begin());
  for (std::size_t i = 0; i < out.list.size(); ++i) out.list[i].main = (i == mainIndex);

  out.selected = keptIDs.count(std::string(selected)) ? std::string(selected)
                                                       : out.list[mainIndex].id;
  return out;
}

std::optional<DisplayInfo> resolve(std::string_view id, const std::vector<DisplayInfo>& displays) {
  if (displays.empty()) return std::nullopt;
  for (const DisplayInfo& d : displays) {
    if (d.id == id) return d;
  }
  // A separate pass, so that an id match late in the list beats an earlier main entry.
  for (const DisplayInfo& d : displays) {
    if (d.main) return d;
  }
  return displays.front();
}

bool accepts(std::string_view id, const std::vector<DisplayInfo>& displays) {
  if (id.empty()) return true;
  return std::any_of(displays.begin(), displays.end(),
                     [&](const DisplayInfo& d) { return d.id == id; });
}

std::string title(const DisplayInfo& display, std::size_t index) {
  // index counts from 0, so an unnamed first entry becomes "Display 1".
  if (!display.name.empty()) return display.name;
  return std::string(untitledPrefix) + std::to_string(index + 1);
}

}  // namespace qs::DisplayCatalog

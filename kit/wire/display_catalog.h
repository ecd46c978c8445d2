#pragma once
// The rules that make display ids, names and lists safe to send, store and compare. The host cleans
// its display list with normalized() before sending it, resolves a chosen id with resolve() before a
// stream starts, and accepts or refuses a device's choice with accepts(); the device side checks the
// id it remembers with isValidID(). Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/wire/display_info.h"

namespace qs {

namespace DisplayCatalog {

inline constexpr std::size_t maxDisplays = 16;
inline constexpr std::size_t maxIDBytes = 64;
// In user-perceived characters, not bytes.
inline constexpr std::size_t maxNameLength = 64;
// Bound of pixelWidth, pixelHeight, width and height (each at least 1).
inline constexpr std::int64_t maxSide = 32'768;
// Bound of the magnitude of x and y.
inline constexpr std::int64_t maxOffset = 1'000'000;

// The id for a text with nothing left to keep.
inline constexpr std::string_view fallbackID = "display";
// The title of an unnamed entry is this followed by its position counted from 1.
inline constexpr std::string_view untitledPrefix = "Display ";

// 1 to 64 bytes, every byte printable ASCII other than space (0x21 to 0x7E).
bool isValidID(std::string_view id);

// A valid id from any text: each scalar from 0x21 to 0x7E stays, every other becomes "_"; the first
// 64 are kept; nothing left gives "display".
std::string makeID(std::string_view text);

// Cleaned of control and invisible characters, cut to 64 characters, then trimmed of spaces (general
// category Zs) and tabs at both ends; trimming after the cut may leave fewer than 64.
std::string cleanName(std::string_view name);

struct Normalized {
  std::vector<DisplayInfo> list;
  std::string selected;
};

// The list as it may be sent: at most 16 entries with valid ids, sides in 1..32768, offsets of
// magnitude at most 1,000,000, unique ids (the first wins), cleaned names, exactly one marked main
// (the first that was, else the first). `selected` stays when a kept entry has it, else it becomes
// the main entry's id. Absent when no entry survives.
std::optional<Normalized> normalized(const std::vector<DisplayInfo>& displays,
                                     std::string_view selected);

// The entry with this id, else the first marked main, else the first; absent for an empty list.
std::optional<DisplayInfo> resolve(std::string_view id, const std::vector<DisplayInfo>& displays);

// True when the id is empty (no particular display) or some entry has it.
bool accepts(std::string_view id, const std::vector<DisplayInfo>& displays);

// The entry's name, or "Display " followed by index + 1 when the name is empty.
std::string title(const DisplayInfo& display, std::size_t index);

}  // namespace DisplayCatalog

}  // namespace qs

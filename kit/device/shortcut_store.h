#pragma once
// The shortcut bar's layout per kind of host in the given preferences store: the JSON text of the
// normalized layout as a bytes value under "shortcutBar.mac" or "shortcutBar.pc".
//
// Stored data is untrusted: more than 65,536 bytes, or anything the strict JSON reader refuses (a
// missing key, nesting too deep, a key code beyond 16 bits or modifiers beyond 8 bits, negative,
// fractional or of another type), gives the empty layout; what decodes is normalized. Never throws.
// Any thread.

#include <cstddef>
#include <optional>
#include <string>

#include "kit/base/bytes.h"
#include "kit/device/shortcut_bar_layout.h"
#include "kit/store/preferences_store.h"

namespace qs::ShortcutStore {

inline constexpr const char* macKey = "shortcutBar.mac";
inline constexpr const char* pcKey = "shortcutBar.pc";
inline constexpr std::size_t maxStoredBytes = 65536;

// The layout as stored, before normalizing; absent for data that does not decode.
std::optional<ShortcutBarLayout> decode(ByteView data);
// Absent when some text cannot be written as JSON.
std::optional<Bytes> encode(const ShortcutBarLayout& layout);

// The normalized layout of stored bytes; the empty one for oversized or undecodable data.
ShortcutBarLayout read(ByteView data);
// read() of the stored bytes; the empty layout when there are none.
ShortcutBarLayout load(bool pc, PreferencesStore& defaults);
// Stores the normalized layout; an empty one removes the key; one that cannot be encoded leaves the
// stored value as it was.
void save(const ShortcutBarLayout& layout, bool pc, PreferencesStore& defaults);

}  // namespace qs::ShortcutStore

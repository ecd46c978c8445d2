#pragma once
// The canonical bytes of preference values over which integrity codes are computed. Each value is
// one tag byte and its contents; counts and lengths are 32-bit big-endian (a count of 2^32 or more is
// written as 2^32 - 1); map entries follow their keys' unsigned byte order.
//
//   N  absent                     S  count, UTF-8 bytes of a text      B  one byte, 1 or 0
//   F  8 bytes, the IEEE-754 bits  I  8 bytes, signed 64-bit integer     X  count, bytes
//   A  count, each element         D  count, then per key: count, key bytes (no tag), value
//
// Every PreferenceValue has an encoding, so the functions here cannot fail: the preferences file
// holds nothing but those seven kinds (a file holding anything else is not read at all).

#include <string>
#include <string_view>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/store/preference_value.h"
#include "kit/store/preferences_store.h"

namespace qs {

namespace IntegrityCanonical {

// Appends the encoding of one value; null is the absent value.
void appendValue(const PreferenceValue* value, Bytes& out);
// Appends a 32-bit big-endian byte count and the text's bytes.
void appendString(std::string_view text, Bytes& out);
// The encoding of one value; null is the absent value.
Bytes bytes(const PreferenceValue* value);

// A 32-bit big-endian count of the keys, then for every key in the given order: the key as
// appendString writes it and the value stored under it (N when there is none).
Bytes groupBytes(const std::vector<std::string>& keys, const PreferencesStore::Values& values);
// The same over the values the store holds now.
Bytes groupBytes(const std::vector<std::string>& keys, PreferencesStore& defaults);

// Byte-wise unsigned order; a key sorts before every longer key it begins. The access log orders
// the fields of its records the same way.
bool bytesLess(std::string_view a, std::string_view b);

}  // namespace IntegrityCanonical

}  // namespace qs

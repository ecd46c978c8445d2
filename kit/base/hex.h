#pragma once
// Lower-case hexadecimal text of bytes (key ids, record hashes, fingerprints) and its strict reverse.

#include <optional>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"

namespace qs {

// Two lower-case digits per byte, no separators; empty for no bytes.
std::string hexDigits(ByteView bytes);

// The bytes of a text of hexadecimal digit pairs. Absent for an odd length or any character that is
// not 0-9, a-f or A-F (no white space, no "0x", no separators). The empty text is no bytes.
std::optional<Bytes> hexDecode(std::string_view text);

}  // namespace qs

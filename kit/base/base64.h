#pragma once
// Standard Base64 (alphabet with "+" and "/", "=" padding, no line breaks): the form bytes take in
// every JSON message. Decoding is strict so that one byte string has exactly one accepted text.

#include <optional>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"

namespace qs {

// Padded to a multiple of four characters; empty for no bytes.
std::string base64Encode(ByteView bytes);

// Absent unless the text is exactly what base64Encode produces for some bytes: a length that is a
// multiple of four, only the standard alphabet, "=" only as one or two closing characters, and zero
// bits in the part of the last character that padding leaves unused. No white space, no line breaks,
// no URL-safe "-" or "_". The empty text is no bytes.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace qs

#pragma once
// HMAC-SHA256 and the comparison to check a MAC with.

#include <optional>

#include "kit/base/bytes.h"
#include "kit/crypto/hash.h"

namespace qs {

// Absent only when libcrypto fails. Any key length is allowed, including none.
std::optional<Digest32> hmacSha256(ByteView key, ByteView message);

// True when both views hold the same bytes. The time taken depends on the lengths only, never on
// the contents; views of different lengths are unequal.
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace qs

#pragma once
// One-shot message digests. Each is absent only when libcrypto itself fails (for instance out of
// memory), never because of the input.

#include <array>
#include <cstdint>
#include <optional>

#include "kit/base/bytes.h"

namespace qs {

using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;

std::optional<Digest32> sha256(ByteView message);
std::optional<Digest64> sha512(ByteView message);
std::optional<Digest32> sha3_256(ByteView message);
std::optional<Digest64> sha3_512(ByteView message);

}  // namespace qs

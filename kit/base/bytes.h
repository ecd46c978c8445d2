#pragma once
// Byte buffers as the whole kit passes them around.

#include <cstdint>
#include <span>
#include <vector>

namespace qs {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace qs

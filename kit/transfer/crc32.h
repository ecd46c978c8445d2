#pragma once
// CRC-32 of ISO-HDLC (the checksum of zlib, gzip and PNG), as zlib computes it.

#include <cstdint>

#include "kit/base/bytes.h"

namespace qs::Crc32 {

// The empty input gives 0. Safe to call from any thread.
std::uint32_t checksum(ByteView data);

}  // namespace qs::Crc32

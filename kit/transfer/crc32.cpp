/*
 * Computes the checksum with zlib's crc32_z, whose length is a size_t.
 */
#include "kit/transfer/crc32.h"

#include <zlib.h>

namespace qs::Crc32 {

std::uint32_t checksum(ByteView data) {
  return static_cast<std::uint32_t>(crc32_z(0L, data.data(), data.size()));
}

}  // namespace qs::Crc32

#pragma once
// A request to resend missing video chunks, as a datagram plaintext: kind 0x04, frame id, count n
// (1 ... maxIndices), then n chunk indices in the device's order (7 + 2n bytes, big endian).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kit/base/byte_reader.h"
#include "kit/base/bytes.h"

namespace qs {

struct NackDatagram {
  static constexpr std::size_t maxIndices = 256;
  static constexpr std::size_t headerSize = 7;

  // The video frame whose chunks are missing.
  std::uint32_t frameID = 0;
  std::vector<std::uint16_t> indices;

  // Carries at most the first maxIndices indices, so the count always matches the body and stays
  // within what the host accepts; the rest can be asked for again later.
  Bytes encoded() const;
  // Parses from a reader positioned just after the kind byte; bytes after the last index are
  // ignored. Absent when a field is missing, n is 0 or above maxIndices, or fewer than n indices
  // follow.
  static std::optional<NackDatagram> decode(ByteReader& reader);

  friend bool operator==(const NackDatagram&, const NackDatagram&) = default;
};

}  // namespace qs

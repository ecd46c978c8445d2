#pragma once
// A scroll step as a datagram plaintext: kind 0x03, sequence, dx, dy, phase (14 bytes, big endian,
// floats as IEEE-754 single-precision bit patterns). Deltas are passed on unclamped, but only when
// finite.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kit/base/byte_reader.h"
#include "kit/base/bytes.h"
#include "kit/wire/input_enums.h"

namespace qs {

struct ScrollDatagram {
  static constexpr std::size_t encodedSize = 14;

  // Increases with each scroll datagram; the host drops one that is not newer than the last.
  std::uint32_t sequence = 0;
  float dx = 0;
  float dy = 0;
  ScrollPhase phase = ScrollPhase::none;

  Bytes encoded() const;
  // Parses from a reader positioned just after the kind byte; bytes after the last field are
  // ignored. Absent when a field is missing, a delta is an infinity or a NaN, or the phase is
  // above 5.
  static std::optional<ScrollDatagram> decode(ByteReader& reader);

  friend bool operator==(const ScrollDatagram&, const ScrollDatagram&) = default;
};

}  // namespace qs

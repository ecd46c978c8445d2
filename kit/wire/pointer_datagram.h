#pragma once
// The device's pointer position as a datagram plaintext: kind 0x02, sequence, x, y (13 bytes, big
// endian, floats as IEEE-754 single-precision bit patterns). The host trusts only what the parser
// gives back: finite positions clamped into 0 ... 1.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kit/base/byte_reader.h"
#include "kit/base/bytes.h"

namespace qs {

struct PointerDatagram {
  static constexpr std::size_t encodedSize = 13;

  // Increases with each pointer datagram; the host drops one that is not newer than the last.
  std::uint32_t sequence = 0;
  // Fractions of the streamed display's width and height, from its top left corner.
  float x = 0;
  float y = 0;

  Bytes encoded() const;
  // Parses from a reader positioned just after the kind byte; bytes after the last field are
  // ignored. Absent when a field is missing or a position is an infinity or a NaN.
  static std::optional<PointerDatagram> decode(ByteReader& reader);

  friend bool operator==(const PointerDatagram&, const PointerDatagram&) = default;
};

}  // namespace qs

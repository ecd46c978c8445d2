/*
 * Writes a resend request and parses one back, with both directions keeping the index count within
 * the same limit.
 */
#include "kit/wire/nack_datagram.h"

#include <algorithm>

#include "kit/base/byte_writer.h"
#include "kit/wire/wire.h"

namespace qs {

Bytes NackDatagram::encoded() const {
  // With 300 indices the count is 256 and the body 512 bytes.
  const std::size_t count = std::min(indices.size(), maxIndices);
  ByteWriter w(headerSize + 2 * count);
  w.u8(rawValue(DatagramType::nack));
  w.u32(frameID);
  w.u16(static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) w.u16(indices[i]);
  return std::move(w).data();
}

std::optional<NackDatagram> NackDatagram::decode(ByteReader& reader) {
  const auto frameID = reader.u32();
  const auto count = reader.u16();
  if (!frameID || !count || *count == 0 || *count > maxIndices) return std::nullopt;
  // Must precede the loop, which dereferences each read unchecked; a count of 3 needs 6 bytes.
  if (reader.remaining() < 2 * std::size_t{*count}) return std::nullopt;
  NackDatagram nack{*frameID, {}};
  nack.indices.reserve(*count);
  for (std::uint16_t i = 0; i < *count; ++i) nack.indices.push_back(*reader.u16());
  return nack;
}

}  // namespace qs

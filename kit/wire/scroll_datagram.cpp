/*
 * Writes a scroll step and parses it back, rejecting unusable values rather than correcting them.
 */
#include "kit/wire/scroll_datagram.h"

#include <cmath>

#include "kit/base/byte_writer.h"
#include "kit/wire/wire.h"

namespace qs {

Bytes ScrollDatagram::encoded() const {
  ByteWriter w(encodedSize);
  w.u8(rawValue(DatagramType::scroll));
  w.u32(sequence);
  w.f32(dx);
  w.f32(dy);
  w.u8(rawValue(phase));
  return std::move(w).data();
}

std::optional<ScrollDatagram> ScrollDatagram::decode(ByteReader& reader) {
  // The reads must keep the order in which encoded writes the fields.
  const auto sequence = reader.u32();
  const auto dx = reader.f32();
  const auto dy = reader.f32();
  const auto phaseByte = reader.u8();
  if (!sequence || !dx || !dy || !phaseByte) return std::nullopt;
  // Read as a raw byte first, since only known phase values convert.
  const auto phase = scrollPhaseFromRaw(*phaseByte);
  if (!phase || !std::isfinite(*dx) || !std::isfinite(*dy)) return std::nullopt;
  return ScrollDatagram{*sequence, *dx, *dy, *phase};
}

}  // namespace qs

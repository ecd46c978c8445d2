/*
 * Writes a pointer position as given and clamps it only when parsing.
 */
#include "kit/wire/pointer_datagram.h"

#include <cmath>

#include "kit/base/byte_writer.h"
#include "kit/wire/wire.h"

namespace qs {

namespace {

// Also turns -0 into +0, so the host never sees a negative zero position.
float clampUnit(float v) {
  if (v <= 0) return 0;
  if (v > 1) return 1;
  return v;
}

}  // namespace

Bytes PointerDatagram::encoded() const {
  ByteWriter w(encodedSize);
  w.u8(rawValue(DatagramType::pointer));
  w.u32(sequence);
  w.f32(x);
  w.f32(y);
  return std::move(w).data();
}

std::optional<PointerDatagram> PointerDatagram::decode(ByteReader& reader) {
  const auto sequence = reader.u32();
  const auto x = reader.f32();
  const auto y = reader.f32();
  if (!sequence || !x || !y) return std::nullopt;
  // Must come before the clamp: a NaN fails both comparisons in clampUnit and would pass through,
  // while an infinity would turn into an edge position of 0 or 1.
  if (!std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  return PointerDatagram{*sequence, clampUnit(*x), clampUnit(*y)};
}

}  // namespace qs

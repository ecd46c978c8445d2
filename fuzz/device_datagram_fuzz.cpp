// Parses arbitrary bytes as each device datagram and re-encodes whatever parses: the encoding must
// give back the bytes that were read (for the pointer, once its clamping has happened) and parse
// to the same value again.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "kit/base/byte_reader.h"
#include "kit/wire/nack_datagram.h"
#include "kit/wire/pointer_datagram.h"
#include "kit/wire/scroll_datagram.h"
#include "kit/wire/wire.h"

namespace {

using qs::ByteReader;
using qs::Bytes;
using qs::ByteView;

void check(bool ok) {
  if (!ok) std::abort();
}

bool isUnit(float v) { return v >= 0 && v <= 1 && !std::signbit(v); }

template <typename Datagram>
void roundTrip(qs::DatagramType kind, ByteView body, bool bytesMustMatch) {
  ByteReader reader(body);
  const std::optional<Datagram> parsed = Datagram::decode(reader);
  if (!parsed) return;
  const Bytes encoded = parsed->encoded();
  check(!encoded.empty() && encoded[0] == qs::rawValue(kind));
  const std::size_t consumed = reader.offset();
  check(encoded.size() == 1 + consumed);
  if (bytesMustMatch) check(std::equal(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(consumed), encoded.begin() + 1));

  ByteReader again(ByteView(encoded).subspan(1));
  const std::optional<Datagram> reparsed = Datagram::decode(again);
  check(reparsed.has_value() && *reparsed == *parsed && again.remaining() == 0);
  check(reparsed->encoded() == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView body(data, size);

  roundTrip<qs::PointerDatagram>(qs::DatagramType::pointer, body, false);
  {
    ByteReader reader(body);
    if (const auto p = qs::PointerDatagram::decode(reader)) {
      check(isUnit(p->x) && isUnit(p->y));
      // Positions already inside the range travel unchanged.
      const auto xBits = (std::uint32_t{data[4]} << 24) | (std::uint32_t{data[5]} << 16) | (std::uint32_t{data[6]} << 8) | data[7];
      const auto yBits = (std::uint32_t{data[8]} << 24) | (std::uint32_t{data[9]} << 16) | (std::uint32_t{data[10]} << 8) | data[11];
      if (isUnit(std::bit_cast<float>(xBits)) && isUnit(std::bit_cast<float>(yBits))) {
        check(std::equal(data, data + 12, p->encoded().begin() + 1));
      }
    }
  }
  roundTrip<qs::ScrollDatagram>(qs::DatagramType::scroll, body, true);
  roundTrip<qs::NackDatagram>(qs::DatagramType::nack, body, true);
  return 0;
}

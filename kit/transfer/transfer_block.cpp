/*
 * Converts blocks between their fields and packet bytes: make() computes the checksum, encoded()
 * and decode() must keep the same field order, and isIntact() recomputes the checksum after
 * decoding.
 */
#include "kit/transfer/transfer_block.h"

#include <utility>

#include "kit/base/byte_reader.h"
#include "kit/base/byte_writer.h"
#include "kit/transfer/crc32.h"

namespace qs {

template <std::uint8_t Kind>
TransferBlock<Kind> TransferBlock<Kind>::make(std::uint32_t id, std::uint64_t offset, Bytes data) {
  const std::uint32_t crc = Crc32::checksum(data);
  return TransferBlock{id, offset, crc, std::move(data)};
}

template <std::uint8_t Kind>
Bytes TransferBlock<Kind>::encoded() const {
  ByteWriter w(headerSize + data.size());
  w.u8(kind);
  w.u32(id);
  w.u64(offset);
  w.u32(crc);
  w.bytes(data);
  return std::move(w).data();
}

template <std::uint8_t Kind>
std::optional<TransferBlock<Kind>> TransferBlock<Kind>::decode(ByteView packet) {
  // The size test makes the dereferences below valid: 1 + 4 + 8 + 4 = 17 header bytes.
  if (packet.empty() || packet[0] != kind || packet.size() < headerSize) return std::nullopt;
  ByteReader r(packet.subspan(1));
  TransferBlock block;
  block.id = *r.u32();
  block.offset = *r.u64();
  block.crc = *r.u32();
  block.data = r.rest();
  return block;
}

template <std::uint8_t Kind>
bool TransferBlock<Kind>::isIntact() const {
  return Crc32::checksum(data) == crc;
}

// The member definitions are visible only here, so another Kind needs its own instantiation to
// link.
template struct TransferBlock<1>;
template struct TransferBlock<2>;

}  // namespace qs

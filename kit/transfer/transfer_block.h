#pragma once
// The packet layout shared by file blocks and picture blocks: kind byte, id (4), offset (8),
// CRC-32 of the data (4), all big-endian, then the data. The two kinds differ only in the kind
// byte, so one template serves both; file_block.h and clip_block.h name them.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kit/base/bytes.h"

namespace qs {

template <std::uint8_t Kind>
struct TransferBlock {
  static constexpr std::uint8_t kind = Kind;
  static constexpr std::size_t headerSize = 17;

  // The transfer the block belongs to.
  std::uint32_t id = 0;
  // Position of the first data byte within the whole payload.
  std::uint64_t offset = 0;
  // CRC-32 of `data` as the sender computed it; decoding keeps it unchecked.
  std::uint32_t crc = 0;
  Bytes data;

  // A block whose crc is computed from its data.
  static TransferBlock make(std::uint32_t id, std::uint64_t offset, Bytes data);

  // The packet, allocated once at its full size.
  Bytes encoded() const;
  // Absent when the packet is empty, of another kind or shorter than the header. Empty data is
  // valid in the format; the engines refuse it themselves.
  static std::optional<TransferBlock> decode(ByteView packet);

  bool isIntact() const;

  friend bool operator==(const TransferBlock&, const TransferBlock&) = default;
};

extern template struct TransferBlock<1>;
extern template struct TransferBlock<2>;

}  // namespace qs

#pragma once
// Cuts encoded frames into video datagrams with XOR parity. A plain value, one per session, used on
// the session's send queue one frame at a time.
//
// Video and parity datagram (plaintext, big-endian): kind (1), frame id (4), index (2: the chunk
// index, or for parity the group number), count (2: video chunks of the frame), flags (1: 1 for a
// keyframe), size (4: length of the serialised frame), capture time (8), payload (at most 1100: the
// chunk, or for parity the XOR of the group's chunks, each padded with zeros to 1100 bytes).
// Parity follows each group of 8 chunks and the last chunk, and only when a frame has more than one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/base/byte_writer.h"
#include "kit/base/bytes.h"
#include "kit/wire/encoded_frame.h"
#include "kit/wire/wire.h"

namespace qs {

struct VideoPacketizer {
  static constexpr std::size_t headerSize = 22;
  static constexpr std::size_t maxChunks = 65535;
  // The largest serialised frame that fits in 65,535 chunks.
  static constexpr std::size_t maxFrameSize = maxChunks * static_cast<std::size_t>(Wire::chunkPayload);

  // One frame's datagrams. They live in one buffer owned by the value (one allocation per frame
  // instead of one per datagram); `all` and `data` view into it, stay valid when the value is moved
  // and are rebased when it is copied.
  struct Packets {
    std::uint32_t frameID = 0;
    // Every datagram in sending order, each parity datagram right after the last chunk of its group.
    std::vector<ByteView> all;
    // The video datagrams alone; element i is chunk i (what a resend request names).
    std::vector<ByteView> data;

    Packets() = default;
    Packets(const Packets& other);
    Packets& operator=(const Packets& other);
    Packets(Packets&&) noexcept = default;
    Packets& operator=(Packets&&) noexcept = default;
    ~Packets() = default;

   private:
    friend struct VideoPacketizer;
    Bytes storage_;
  };

  // The id the next frame gets; wraps to 0 after 4,294,967,295.
  std::uint32_t nextFrameID = 0;
  bool fecEnabled = true;

  // A frame that cannot be carried (larger than maxFrameSize serialised, or with parameter sets the
  // serialised form cannot describe) yields empty lists and uses no frame id; `frameID` is then
  // meaningless, so callers test `all.empty()`.
  Packets packetize(const EncodedFrame& frame);

  static void writeHeader(ByteWriter& writer, DatagramType kind, std::uint32_t frameID,
                          std::uint16_t index, std::uint16_t count, bool isKeyframe,
                          std::uint32_t size, std::uint64_t captureMicros);

  // dst[i] ^= src[i] over src's length (which must not exceed dst's): the one parity operation both
  // the packetizer and the reassembler use.
  static void xorInto(std::span<std::uint8_t> dst, ByteView src);
};

}  // namespace qs

#pragma once
// One compressed picture as the encoder hands it over, and its serialised form: the byte string that
// the packetizer cuts into chunks. The keyframe flag and the capture time are not part of that form;
// they travel in every video datagram's header.
//
// Serialised layout: P (1 byte, the number of parameter sets), then for each set its length
// (16 bits, big-endian) and its bytes, then the NAL data up to the end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kit/base/bytes.h"

namespace qs {

struct EncodedFrame {
  // The most parameter sets, and the longest one, that the serialised form can describe.
  static constexpr std::size_t maxParameterSets = 255;
  static constexpr std::size_t maxParameterSetSize = 65535;

  bool isKeyframe = false;
  // The codec's parameter sets; only keyframes carry them.
  std::vector<Bytes> parameterSets;
  Bytes nalData;
  // Capture time on the host's monotonic microsecond clock.
  std::uint64_t captureMicros = 0;

  bool operator==(const EncodedFrame&) const = default;

  // Absent when a count or a length does not fit its field: such a frame cannot be described, and
  // cutting a set short would hand the decoder a corrupt one.
  std::optional<Bytes> serialized() const;
  // What comes before the NAL data in the serialised form (the count and the sets), so that the
  // packetizer can cut chunks without copying the NAL data into a serialised buffer first. Absent
  // exactly when serialized() is.
  std::optional<Bytes> serializedHeader() const;

  // The reverse of serialized(); absent when the bytes do not read as a serialised frame. Never
  // aborts on any input.
  static std::optional<EncodedFrame> fromSerialized(ByteView serialized, bool isKeyframe,
                                                    std::uint64_t captureMicros);
  // The same, reusing the buffer for the NAL data instead of copying it out.
  static std::optional<EncodedFrame> fromSerialized(Bytes&& serialized, bool isKeyframe,
                                                    std::uint64_t captureMicros);
};

}  // namespace qs

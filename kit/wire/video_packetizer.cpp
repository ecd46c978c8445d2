/*
 * Serialises one encoded frame into a single buffer of datagrams and hands out views into it.
 * packetize cuts the header and NAL data into chunks, writes each behind a datagram header, folds
 * it into a running parity and emits that parity at the end of each group. Offsets are noted while
 * writing and turned into views only after the buffer has moved to its final owner. Copying the
 * result needs the views shifted to the new buffer.
 */
#include "kit/wire/video_packetizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

namespace qs {

namespace {

constexpr std::size_t kChunk = static_cast<std::size_t>(Wire::chunkPayload);
constexpr std::size_t kGroup = static_cast<std::size_t>(Wire::fecGroup);

}  // namespace

// The fields add up to 1 + 4 + 2 + 2 + 1 + 4 + 8 = 22 bytes, which headerSize must equal.
void VideoPacketizer::writeHeader(ByteWriter& writer, DatagramType kind, std::uint32_t frameID,
                                  std::uint16_t index, std::uint16_t count, bool isKeyframe,
                                  std::uint32_t size, std::uint64_t captureMicros) {
  writer.u8(rawValue(kind));
  writer.u32(frameID);
  writer.u16(index);
  writer.u16(count);
  writer.u8(isKeyframe ? 1 : 0);
  writer.u32(size);
  writer.u64(captureMicros);
}

void VideoPacketizer::xorInto(std::span<std::uint8_t> dst, ByteView src) {
  // A dst longer than src keeps its tail, which is the same as XOR with zero padding. memcpy
  // allows any alignment.
  const std::size_t n = src.size();
  std::size_t i = 0;
  // Word at a time: the parity runs over every byte that goes out.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, dst.data() + i, 8);
    std::memcpy(&b, src.data() + i, 8);
    a ^= b;
    std::memcpy(dst.data() + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

VideoPacketizer::Packets::Packets(const Packets& other) { *this = other; }

VideoPacketizer::Packets& VideoPacketizer::Packets::operator=(const Packets& other) {
  if (this == &other) return *this;
  frameID = other.frameID;
  storage_ = other.storage_;
  const auto rebase = [&](const std::vector<ByteView>& views) {
    std::vector<ByteView> out;
    out.reserve(views.size());
    for (ByteView v : views) {
      // Carries over the offset, so a view 1122 bytes into the source buffer lands 1122 bytes into
      // the copy instead of pointing at memory the source owns.
      out.emplace_back(storage_.data() + (v.data() - other.storage_.data()), v.size());
    }
    return out;
  };
  all = rebase(other.all);
  data = rebase(other.data);
  return *this;
}

VideoPacketizer::Packets VideoPacketizer::packetize(const EncodedFrame& frame) {
  Packets packets;
  // The serialised frame is the header followed by the NAL data; chunks are cut from the two
  // pieces straight into the datagrams rather than from a joined copy.
  const std::optional<Bytes> head = frame.serializedHeader();
  if (!head || head->size() + frame.nalData.size() > maxFrameSize) {
    packets.frameID = nextFrameID;
    return packets;
  }
  const ByteView headBytes(*head);
  const ByteView nal(frame.nalData);
  const std::size_t size = headBytes.size() + nal.size();
  // 1100 bytes give one chunk and 1101 give two; the minimum of one keeps count above zero.
  const std::size_t count = std::max<std::size_t>(1, (size + kChunk - 1) / kChunk);
  const std::uint32_t frameID = nextFrameID++;
  packets.frameID = frameID;

  const bool withParity = fecEnabled && count > 1;
  const std::size_t groups = withParity ? (count + kGroup - 1) / kGroup : 0;
  // Reserved to the exact total, so the buffer never moves while chunks are read back from it.
  ByteWriter writer(count * headerSize + size + groups * (headerSize + kChunk));
  // Where each datagram starts in the shared buffer and whether it is a video datagram; the views
  // are made once the buffer is complete.
  std::vector<std::pair<std::size_t, bool>> starts;
  starts.reserve(count + groups);

  std::array<std::uint8_t, kChunk> parity{};
  std::size_t inGroup = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = i * kChunk;
    const std::size_t end = std::min(start + kChunk, size);

    starts.emplace_back(writer.data().size(), true);
    writeHeader(writer, DatagramType::video, frameID, static_cast<std::uint16_t>(i),
                static_cast<std::uint16_t>(count), frame.isKeyframe, static_cast<std::uint32_t>(size),
                frame.captureMicros);
    const std::size_t chunkAt = writer.data().size();
    // A chunk can straddle both pieces. With a 100-byte header and 2000 bytes of NAL data, chunk 0
    // takes 100 + 1000 bytes and chunk 1 starts at NAL offset 1000.
    if (start < headBytes.size()) {
      writer.bytes(headBytes.subspan(start, std::min(end, headBytes.size()) - start));
    }
    if (end > headBytes.size()) {
      const std::size_t from = std::max(start, headBytes.size()) - headBytes.size();
      writer.bytes(nal.subspan(from, end - headBytes.size() - from));
    }

    if (!withParity) continue;
    xorInto(parity, ByteView(writer.data()).subspan(chunkAt, end - start));
    // With 9 chunks, parity follows chunk 7 as group 0 and chunk 8 as group 1, the second covering
    // a single chunk.
    if (i == count - 1 || inGroup == kGroup - 1) {
      starts.emplace_back(writer.data().size(), false);
      writeHeader(writer, DatagramType::videoParity, frameID, static_cast<std::uint16_t>(i / kGroup),
                  static_cast<std::uint16_t>(count), frame.isKeyframe, static_cast<std::uint32_t>(size),
                  frame.captureMicros);
      writer.bytes(parity);
      // Cleared so the next group does not mix in this one.
      parity.fill(0);
      inGroup = 0;
    } else {
      ++inGroup;
    }
  }

  packets.storage_ = std::move(writer).data();
  const ByteView whole(packets.storage_);
  packets.all.reserve(starts.size());
  packets.data.reserve(count);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // A datagram ends where the next begins, the last at the buffer's end.
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1].first : whole.size();
    const ByteView datagram = whole.subspan(starts[k].first, end - starts[k].first);
    packets.all.push_back(datagram);
    if (starts[k].second) packets.data.push_back(datagram);
  }
  return packets;
}

}  // namespace qs

#include "host/session/media_sender.h"

#include <algorithm>
#include <cstring>

#include "kit/wire/wire.h"

namespace qs {

void MediaSender::sendFrame(const EncodedFrame& frame, const Link& link) {
  if (!link.connection || !link.sealer) return;
  VideoPacketizer::Packets packets = packetizer_.packetize(frame);
  if (packets.all.empty()) return;  // a frame that cannot be carried uses no id and is not counted
  ++framesSent_;
  std::int64_t bytes = 0;
  for (const ByteView datagram : packets.data) bytes += static_cast<std::int64_t>(datagram.size());
  const std::uint32_t id = packets.frameID;
  store_.push_back(Stored{id, std::move(packets), bytes});
  storedBytes_ += bytes;
  // The byte limit never empties the store below 2 frames, so a resend of the last frame stays possible.
  while (store_.size() > storedFrameLimit || (storedBytes_ > storedByteLimit && store_.size() >= 3)) {
    storedBytes_ -= store_.front().bytes;
    store_.pop_front();
  }
  bytesSent_ += sendSealed(store_.back().packets.all, link);
}

void MediaSender::resend(std::uint32_t frameID, std::span<const std::uint16_t> indices, const Link& link) {
  if (!link.connection || !link.sealer) return;
  const auto found = std::find_if(store_.rbegin(), store_.rend(), [frameID](const Stored& s) { return s.id == frameID; });
  if (found == store_.rend()) return;
  std::vector<ByteView> chosen;
  chosen.reserve(indices.size());
  for (const std::uint16_t index : indices) {
    if (index < found->packets.data.size()) chosen.push_back(found->packets.data[index]);
  }
  if (chosen.empty()) return;
  bytesSent_ += sendSealed(chosen, link);
}

void MediaSender::sendAudio(ByteView samples, const Link& link) {
  if (!link.connection || !link.sealer) return;
  std::uint8_t plaintext[audioHeaderSize + audioPieceSize];
  plaintext[0] = static_cast<std::uint8_t>(DatagramType::audio);
  for (std::size_t offset = 0; offset < samples.size(); offset += audioPieceSize) {
    const std::size_t size = std::min(audioPieceSize, samples.size() - offset);
    const std::uint32_t sequence = audioSequence_++;  // wraps; used up whatever the seal does
    plaintext[1] = static_cast<std::uint8_t>(sequence >> 24);
    plaintext[2] = static_cast<std::uint8_t>(sequence >> 16);
    plaintext[3] = static_cast<std::uint8_t>(sequence >> 8);
    plaintext[4] = static_cast<std::uint8_t>(sequence);
    // The samples stay in the capture's little-endian order.
    std::memcpy(plaintext + audioHeaderSize, samples.data() + offset, size);
    const ByteView one(plaintext, audioHeaderSize + size);
    sendSealed(std::span<const ByteView>(&one, 1), link);
  }
}

MediaSender::Stats MediaSender::takeStats() {
  Stats stats{framesSent_, static_cast<double>(bytesSent_) * 8 / 1'000'000};
  framesSent_ = 0;
  bytesSent_ = 0;
  return stats;
}

std::vector<std::uint32_t> MediaSender::storedFrames() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(store_.size());
  for (const Stored& s : store_) ids.push_back(s.id);
  return ids;
}

std::int64_t MediaSender::sendSealed(std::span<const ByteView> plaintexts, const Link& link) {
  const std::size_t prefix = link.relayToken ? Relay::datagramHeaderLength : 0;
  std::size_t total = 0;
  for (const ByteView p : plaintexts) total += prefix + p.size() + DatagramSealer::overhead;
  if (batch_.size() < total) batch_.resize(total);
  sealed_.clear();
  std::int64_t bytes = 0;
  {
    // The batch's context goes back to the sealer before the system call.
    DatagramSealer::Batch batch = link.sealer->batch(plaintexts.size());
    std::size_t at = 0;
    for (const ByteView p : plaintexts) {
      std::uint8_t* out = batch_.data() + at;
      const std::size_t sealedSize = p.size() + DatagramSealer::overhead;
      if (!batch.seal(p, std::span<std::uint8_t>(out + prefix, sealedSize))) {
        continue;  // the sealer's limit: this datagram is skipped, the others go on
      }
      if (link.relayToken) {
        std::memcpy(out, link.relayToken->data(), link.relayToken->size());
        out[link.relayToken->size()] = static_cast<std::uint8_t>(Relay::Role::host);
      }
      sealed_.emplace_back(out, prefix + sealedSize);
      bytes += static_cast<std::int64_t>(sealedSize);
      at += prefix + sealedSize;
    }
  }
  if (sealed_.empty()) return 0;
  const std::size_t left = link.connection->send(sealed_);
  unsent_ += sealed_.size() - left;
  return bytes;
}

}  // namespace qs

/*
 * Queues video frames, stored chunks, sound and single datagrams as Outgoing items, then seals and
 * sends them in order. The send methods check the link, build an item and hand it to enqueue(),
 * which counts it, trims the queue and calls pump(). pump() alternates between sending the sealed
 * pass and letting sealNext() seal the next, until the queue is empty or the socket is full. After
 * a full socket nothing leaves until resume() is called or an unusable link empties the queue. The
 * waiting counters must change together with waiting_.
 */
#include "host/session/media_sender.h"

#include <algorithm>
#include <cstring>

#include "kit/wire/wire.h"

namespace qs {

std::size_t MediaSender::Outgoing::count() const {
  if (!packets) return 1;
  return wholeFrame ? packets->all.size() : chunks.size();
}

// For a resend, `index` runs over the chosen chunks, which in turn index the data datagrams: with
// chunks {7, 3}, index 1 gives data[3].
ByteView MediaSender::Outgoing::datagram(std::size_t index) const {
  if (!packets) return single;
  return wholeFrame ? packets->all[index] : packets->data[chunks[index]];
}

void MediaSender::sendFrame(const EncodedFrame& frame, const Link& link) {
  if (!usable(link)) {
    dropWaiting();
    return;
  }
  // The store and the queue share these packets, so dropping the frame from one leaves the other's
  // views valid.
  auto packets = std::make_shared<const Packets>(packetizer_.packetize(frame));
  if (packets->all.empty()) return;  // a frame that cannot be carried uses no id and is not counted
  ++framesSent_;
  std::int64_t bytes = 0;
  // Parity is left out of the sum, so both the store's and the queue's byte limits measure data
  // datagrams only.
  for (const ByteView datagram : packets->data) bytes += static_cast<std::int64_t>(datagram.size());
  store_.push_back(Stored{packets->frameID, packets, bytes});
  storedBytes_ += bytes;
  // The byte limit never empties the store below 2 frames, so a resend of the last frame stays possible.
  while (store_.size() > storedFrameLimit || (storedBytes_ > storedByteLimit && store_.size() >= 3)) {
    storedBytes_ -= store_.front().bytes;
    store_.pop_front();
  }
  Outgoing outgoing;
  outgoing.packets = std::move(packets);
  outgoing.wholeFrame = true;
  outgoing.bytes = bytes;
  enqueue(std::move(outgoing), link);
}

void MediaSender::resend(std::uint32_t frameID, std::span<const std::uint16_t> indices, const Link& link) {
  if (!usable(link)) {
    dropWaiting();
    return;
  }
  // Searched from the newest end, so if an id is stored twice the later frame answers.
  const auto found = std::find_if(store_.rbegin(), store_.rend(), [frameID](const Stored& s) { return s.id == frameID; });
  if (found == store_.rend()) return;
  Outgoing outgoing;
  outgoing.chunks.reserve(indices.size());
  for (const std::uint16_t index : indices) {
    // datagram() indexes without a check, so an index past the frame's data must be removed here.
    if (index < found->packets->data.size()) outgoing.chunks.push_back(index);
  }
  if (outgoing.chunks.empty()) return;
  outgoing.packets = found->packets;
  enqueue(std::move(outgoing), link);
}

void MediaSender::sendAudio(ByteView samples, const Link& link) {
  if (!usable(link)) {
    dropWaiting();
    return;
  }
  for (std::size_t offset = 0; offset < samples.size(); offset += audioPieceSize) {
    // 2,500 bytes leave as pieces of 1,100, 1,100 and 300, using three sequence numbers.
    const std::size_t size = std::min(audioPieceSize, samples.size() - offset);
    const std::uint32_t sequence = audioSequence_++;  // wraps; used up whatever becomes of the datagram
    Outgoing outgoing;
    outgoing.single.resize(audioHeaderSize + size);
    std::uint8_t* plaintext = outgoing.single.data();
    plaintext[0] = static_cast<std::uint8_t>(DatagramType::audio);
    plaintext[1] = static_cast<std::uint8_t>(sequence >> 24);
    plaintext[2] = static_cast<std::uint8_t>(sequence >> 16);
    plaintext[3] = static_cast<std::uint8_t>(sequence >> 8);
    plaintext[4] = static_cast<std::uint8_t>(sequence);
    // The samples stay in the capture's little-endian order.
    std::memcpy(plaintext + audioHeaderSize, samples.data() + offset, size);
    enqueue(std::move(outgoing), link);
  }
}

void MediaSender::sendDatagram(ByteView plaintext, const Link& link) {
  if (!usable(link)) {
    dropWaiting();
    return;
  }
  Outgoing outgoing;
  outgoing.single.assign(plaintext.begin(), plaintext.end());
  enqueue(std::move(outgoing), link);
}

void MediaSender::resume(const Link& link) {
  // Cleared first, because pump() returns at once while it is set.
  waitingForRoom_ = false;
  if (!usable(link)) {
    dropWaiting();
    return;
  }
  pump(link);
}

MediaSender::Stats MediaSender::takeStats() {
  // 1,250,000 bytes give 10 megabits.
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

void MediaSender::enqueue(Outgoing outgoing, const Link& link) {
  if (outgoing.wholeFrame) {
    ++waitingFrames_;
    waitingFrameBytes_ += outgoing.bytes;
  } else if (waitingOthers_ >= waitingOtherLimit) {
    return;  // only while the socket stays full: a resend or a sound piece the device does without
  } else {
    ++waitingOthers_;
  }
  waiting_.push_back(std::move(outgoing));
  trimWaiting();
  pump(link);
}

void MediaSender::trimWaiting() {
  // The 17th unstarted frame pushes out the oldest one. The byte limit alone never drops the last
  // unstarted frame, so a single frame larger than the limit still goes out.
  while (waitingFrames_ > waitingFrameLimit || (waitingFrameBytes_ > waitingByteLimit && waitingFrames_ > 1)) {
    const auto oldest = std::find_if(waiting_.begin(), waiting_.end(),
                                     [](const Outgoing& o) { return o.wholeFrame && o.next == 0; });
    if (oldest == waiting_.end()) return;
    --waitingFrames_;
    waitingFrameBytes_ -= oldest->bytes;
    waiting_.erase(oldest);
    droppedFrames_.fetch_add(1, std::memory_order_relaxed);
  }
}

void MediaSender::pump(const Link& link) {
  if (waitingForRoom_) return;  // resume() goes on
  for (;;) {
    if (taken_ < sealed_.size()) {
      // After a full socket only the untaken tail is offered again, still sealed as before, so no
      // datagram is sealed twice.
      const auto outcome = link.connection->send(std::span<const ByteView>(sealed_).subspan(taken_));
      taken_ += outcome.sent;
      if (outcome.full && taken_ < sealed_.size()) {
        waitingForRoom_ = true;
        if (waitForRoom_) waitForRoom_(link.connection);
        return;
      }
      // Adds something only after an error other than a full buffer: with 10 sealed and 4 taken, 6
      // are counted here and then discarded by the clear below.
      unsent_ += sealed_.size() - taken_;
    }
    // The views point into batch_, so they must be gone before sealNext() resizes or overwrites
    // it.
    sealed_.clear();
    taken_ = 0;
    if (waiting_.empty()) return;
    // May leave sealed_ empty if every datagram was refused; the next turn then simply moves on to
    // what waits behind.
    sealNext(link);
  }
}

void MediaSender::sealNext(const Link& link) {
  Outgoing& head = waiting_.front();
  // A large frame comes through here once per pass, but `next` is 0 only on the first, so it
  // leaves the waiting counters once.
  if (head.wholeFrame && head.next == 0) {
    // The frame has started: from now on it leaves whole.
    --waitingFrames_;
    waitingFrameBytes_ -= head.bytes;
  }
  const std::size_t first = head.next;
  const std::size_t count = std::min(head.count() - first, DatagramBatchSender::maxBatch);
  const std::size_t prefix = link.relayToken ? Relay::datagramHeaderLength : 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += prefix + head.datagram(first + i).size() + DatagramSealer::overhead;
  // Grown before the first view is taken: a resize inside the sealing loop could move the buffer
  // away from views already in sealed_.
  if (batch_.size() < total) batch_.resize(total);
  {
    // The pass's context goes back to the sealer before the system call.
    DatagramSealer::Batch batch = link.sealer->batch(count);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const ByteView plaintext = head.datagram(first + i);
      std::uint8_t* out = batch_.data() + at;
      const std::size_t sealedSize = plaintext.size() + DatagramSealer::overhead;
      if (!batch.seal(plaintext, std::span<std::uint8_t>(out + prefix, sealedSize))) {
        continue;  // the sealer's limit: this datagram is skipped, the others go on
      }
      if (link.relayToken) {
        std::memcpy(out, link.relayToken->data(), link.relayToken->size());
        out[link.relayToken->size()] = static_cast<std::uint8_t>(Relay::Role::host);
      }
      sealed_.emplace_back(out, prefix + sealedSize);
      // Counts parity and resends but not the relay prefix, and counts at sealing, before the
      // socket has taken anything.
      if (head.video()) bytesSent_ += static_cast<std::int64_t>(sealedSize);
      // A refused datagram never gets here, so the next one is written over its place and the
      // batch has no gaps.
      at += prefix + sealedSize;
    }
  }
  // Refused datagrams count as done too; otherwise the item would never finish and would block the
  // queue.
  head.next += count;
  if (head.next < head.count()) return;
  if (!head.wholeFrame) --waitingOthers_;
  waiting_.pop_front();
}

// The resend store and the audio sequence are left alone, so stored frames can still be resent
// once a usable link is given.
void MediaSender::dropWaiting() {
  waitingForRoom_ = false;  // nothing is left to wait for
  waiting_.clear();
  waitingFrames_ = 0;
  waitingFrameBytes_ = 0;
  waitingOthers_ = 0;
  sealed_.clear();
  taken_ = 0;
}

}  // namespace qs

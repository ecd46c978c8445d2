/*
 * Rebuilds frames from video and parity datagrams that may arrive late, twice, out of order or not
 * at all. ingest files each datagram under its frame in partials_, recovers a chunk from parity
 * where it can, and moves a complete frame to ready_; poll then expires stale frames and hands out
 * ready ones in order, or waits for a keyframe after a loss. nacks asks for missing chunks on its
 * own schedule, and its per-frame counts feed both expiry and the loss figure. Callers pass `now`
 * in microseconds; it must not run backwards, as ages are unsigned differences.
 */
#include "kit/wire/video_reassembler.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "kit/base/byte_reader.h"
#include "kit/base/sequence.h"
#include "kit/wire/video_packetizer.h"
#include "kit/wire/wire.h"

namespace qs {

namespace {

constexpr std::size_t kChunk = static_cast<std::size_t>(Wire::chunkPayload);
constexpr std::size_t kGroup = static_cast<std::size_t>(Wire::fecGroup);

constexpr std::size_t kMaxPartials = 48;
constexpr std::size_t kMaxReady = 64;
// A ready backlog this long ends the wait for a missing frame early.
constexpr std::size_t kGapReadyLimit = 12;
constexpr std::uint64_t kGiveUpAfterNacksMicros = 60'000;
constexpr std::uint64_t kGiveUpMicros = 1'000'000;
constexpr std::uint64_t kKeyframeRequestIntervalMicros = 100'000;
constexpr std::uint32_t kMaxSpan = 9'999;
constexpr std::size_t kCountedFramesRemembered = 4'096;
// Room made for a frame's chunks when its first one arrives: a usual frame then needs a single
// buffer, while a datagram that merely announces a huge frame does not reserve all of it.
constexpr std::size_t kFirstReserve = 2 * 1024 * 1024;

struct Header {
  DatagramType kind;
  std::uint32_t frameID;
  std::uint16_t index;
  std::uint16_t count;
  bool isKeyframe;
  std::uint32_t size;
  std::uint64_t captureMicros;
  ByteView payload;
};

// The header as the packetizer writes it, checked for consistency; absent for anything else.
std::optional<Header> readHeader(ByteView datagram) {
  ByteReader reader(datagram);
  const auto rawKind = reader.u8();
  if (!rawKind) return std::nullopt;
  const auto kind = datagramTypeFromRaw(*rawKind);
  if (kind != DatagramType::video && kind != DatagramType::videoParity) return std::nullopt;
  const auto frameID = reader.u32();
  const auto index = reader.u16();
  const auto count = reader.u16();
  const auto flags = reader.u8();
  const auto size = reader.u32();
  const auto captureMicros = reader.u64();
  if (!frameID || !index || !count || !flags || !size || !captureMicros || *count == 0) return std::nullopt;
  const ByteView payload = datagram.subspan(reader.offset());

  const std::uint64_t chunksForSize = (std::uint64_t{*size} + kChunk - 1) / kChunk;
  // 2500 bytes must announce 3 chunks, an empty frame 1. Holding frames to this lets chunkLength
  // subtract without wrapping.
  const bool countFits = *size == 0 ? *count == 1 : *count == chunksForSize;
  if (!countFits || payload.size() > kChunk) return std::nullopt;
  return Header{*kind, *frameID, *index, *count, *flags == 1, *size, *captureMicros, payload};
}

// The newest id of a set of ids under the wrapping order.
template <typename Map, typename Pred>
std::optional<std::uint32_t> newestWhere(const Map& map, Pred pred) {
  std::optional<std::uint32_t> newest;
  for (const auto& [id, value] : map) {
    if (!pred(value)) continue;
    if (!newest || isNewer(id, *newest)) newest = id;
  }
  return newest;
}

}  // namespace

// ---- Partial ---------------------------------------------------------------------------------

std::size_t VideoReassembler::Partial::chunkLength(std::size_t i) const {
  return i + 1 == count() ? frameSize - (count() - 1) * kChunk : kChunk;
}

ByteView VideoReassembler::Partial::chunk(std::size_t i) const {
  return ByteView(stored).subspan(slots[i], chunkLength(i));
}

void VideoReassembler::Partial::store(std::size_t i, ByteView payload) {
  if (stored.capacity() == 0) stored.reserve(std::min(frameSize, kFirstReserve));
  // Chunks are appended as they arrive and the slot keeps the offset. Callers must check filled
  // first, or a second store would count the chunk twice.
  slots[i] = static_cast<std::uint32_t>(stored.size());
  stored.insert(stored.end(), payload.begin(), payload.end());
  ++received;
}

// ---- Receiving -------------------------------------------------------------------------------

std::vector<VideoReassembler::Output> VideoReassembler::ingest(ByteView datagram, std::uint64_t now) {
  const std::optional<Header> header = readHeader(datagram);
  if (!header) return {};
  const std::uint32_t id = header->frameID;
  if (lastDelivered_ && !isNewer(id, *lastDelivered_)) return {};
  // Late datagrams must not revive a frame that expire gave up on; a keyframe is let through
  // because decoding can restart from it.
  if (abandonedUpTo_ && !isNewer(id, *abandonedUpTo_) && !header->isKeyframe) return {};
  if (ready_.count(id) != 0) return {};

  auto it = partials_.find(id);
  bool started = false;
  bool firstPass = false;
  if (it == partials_.end()) {
    if (partials_.size() >= kMaxPartials) {
      // The datagram is dropped, but poll still runs so that timeouts keep working at the limit.
      if (!header->isKeyframe) return poll(now);
      const auto victim = [&]() -> std::optional<std::uint32_t> {
        std::optional<std::uint32_t> oldest;
        for (const auto& [pid, p] : partials_) {
          if (p.isKeyframe) continue;
          // Finds the oldest id under the wrapping order, passing over keyframes, since a keyframe
          // can restart the stream.
          if (!oldest || isNewer(*oldest, pid)) oldest = pid;
        }
        return oldest;
      }();
      if (!victim) return poll(now);
      partials_.erase(*victim);
    }
    countFrame(id, header->count);
    Partial fresh;
    fresh.slots.assign(header->count, Partial::kEmpty);
    fresh.isKeyframe = header->isKeyframe;
    fresh.frameSize = header->size;
    fresh.captureMicros = header->captureMicros;
    fresh.firstSeen = now;
    fresh.lastActivity = now;
    it = partials_.emplace(id, std::move(fresh)).first;
    started = true;
    firstPass = true;
  } else {
    if (it->second.count() != header->count || it->second.frameSize != header->size) return {};
    // Once a resend was requested, a chunk may be the repeat, so it no longer counts as received
    // on the first pass.
    firstPass = it->second.nackCount == 0;
  }
  Partial& partial = it->second;

  std::uint16_t group = 0;
  if (header->kind == DatagramType::video) {
    const std::size_t index = header->index;
    const bool fits = index < partial.count() && !partial.filled(index) &&
                      header->payload.size() == partial.chunkLength(index);
    if (!fits) {
      // Removes the entry this datagram just created, so a bad first datagram leaves no empty
      // frame behind.
      if (started) partials_.erase(it);
      return {};
    }
    partial.store(index, header->payload);
    ++chunksReceived_;
    if (firstPass) ++firstPassChunks_;
    group = static_cast<std::uint16_t>(index / kGroup);
  } else {
    const std::size_t firstOfGroup = std::size_t{header->index} * kGroup;
    // recover reads a full chunk of parity, so shorter payloads are refused. With 17 chunks, group
    // 2 starts at 16 and is accepted, group 3 at 24 is not.
    if (header->payload.size() != kChunk || firstOfGroup >= partial.count()) {
      if (started) partials_.erase(it);
      return {};
    }
    partial.parity[header->index] = Bytes(header->payload.begin(), header->payload.end());
    group = header->index;
  }

  partial.lastActivity = now;
  // Only the group this datagram touched can have changed, so only it needs another look.
  recover(partial, group);
  if (partial.received == partial.count()) {
    // Moved out first, because erasing the entry ends the life of what `partial` refers to.
    Partial done = std::move(partial);
    partials_.erase(it);
    complete(id, std::move(done));
  }
  return poll(now);
}

void VideoReassembler::countFrame(std::uint32_t frameID, std::uint16_t count) {
  // Keeps a frame from being counted again when its partial was evicted and started anew, as long
  // as its id is among the 4096 remembered.
  if (windowCounted_.count(frameID) != 0) return;
  windowCounted_.insert(frameID);
  windowCountedOrder_.push_back(frameID);
  if (windowCountedOrder_.size() > kCountedFramesRemembered) {
    windowCounted_.erase(windowCountedOrder_.front());
    windowCountedOrder_.pop_front();
  }
  chunksExpected_ += count;
  windowFrames_ += 1;
  if (!windowBase_) windowBase_ = frameID;
  if (!highestSeen_ || isNewer(frameID, *highestSeen_)) highestSeen_ = frameID;
}

void VideoReassembler::recover(Partial& partial, std::uint16_t group) {
  // XOR of the parity with the seven present chunks of a full group leaves the eighth. That works
  // for one gap only, so with two or more the parity stays stored until further chunks arrive;
  // with none it is dropped.
  const auto parity = partial.parity.find(group);
  if (parity == partial.parity.end()) return;
  const std::size_t first = std::size_t{group} * kGroup;
  const std::size_t end = std::min(first + kGroup, partial.count());
  std::size_t empty = 0;
  std::size_t missing = 0;
  for (std::size_t i = first; i < end; ++i) {
    if (!partial.filled(i)) {
      ++empty;
      missing = i;
    }
  }
  if (empty >= 2) return;
  if (empty == 1) {
    std::array<std::uint8_t, kChunk> rebuilt;
    std::memcpy(rebuilt.data(), parity->second.data(), kChunk);
    for (std::size_t i = first; i < end; ++i) {
      if (partial.filled(i)) VideoPacketizer::xorInto(rebuilt, partial.chunk(i));
    }
    // The rebuilt block is full length; cutting it to the chunk's own length removes the zero
    // padding of a short last chunk.
    partial.store(missing, ByteView(rebuilt).first(partial.chunkLength(missing)));
    ++chunksRecovered_;
  }
  partial.parity.erase(parity);
}

void VideoReassembler::complete(std::uint32_t frameID, Partial&& partial) {
  bool inOrder = true;
  // Offsets 0, 1100, 2200 and so on mean the chunks were stored in order, so the buffer already is
  // the frame and can be moved; otherwise they are joined by index.
  for (std::size_t i = 0; i < partial.count() && inOrder; ++i) inOrder = partial.slots[i] == i * kChunk;
  Bytes joined;
  if (inOrder) {
    joined = std::move(partial.stored);
  } else {
    joined.reserve(partial.frameSize);
    for (std::size_t i = 0; i < partial.count(); ++i) {
      const ByteView c = partial.chunk(i);
      joined.insert(joined.end(), c.begin(), c.end());
    }
  }
  if (joined.size() != partial.frameSize) return;
  auto frame = EncodedFrame::fromSerialized(std::move(joined), partial.isKeyframe, partial.captureMicros);
  if (frame) ready_.emplace(frameID, std::move(*frame));
}

// ---- Delivering ------------------------------------------------------------------------------

void VideoReassembler::deliver(std::uint32_t frameID, EncodedFrame&& frame, std::vector<Output>& outputs) {
  // Callers must take the frame out of ready_ first, since the cleanup below erases its own id
  // along with the older ones.
  lastDelivered_ = frameID;
  gapSince_.reset();
  lastKeyframeRequest_.reset();
  ++framesDelivered_;
  outputs.push_back(Output::makeFrame(std::move(frame)));
  std::erase_if(ready_, [&](const auto& entry) { return !isNewer(entry.first, frameID); });
  std::erase_if(partials_, [&](const auto& entry) { return !isNewer(entry.first, frameID); });
}

std::optional<std::uint32_t> VideoReassembler::newestReadyKeyframe() const {
  return newestWhere(ready_, [](const EncodedFrame& f) { return f.isKeyframe; });
}

bool VideoReassembler::expire(std::uint64_t now) {
  bool lost = false;
  for (auto it = partials_.begin(); it != partials_.end();) {
    const Partial& p = it->second;
    // Two ways to give up: all resend requests used and no accepted datagram for over 60 ms, or
    // over 1 s since the first datagram whatever the activity.
    const bool exhausted = p.nackCount >= maxNacksPerFrame && now - p.lastActivity > kGiveUpAfterNacksMicros;
    if (!exhausted && now - p.firstSeen <= kGiveUpMicros) {
      ++it;
      continue;
    }
    // While a keyframe is awaited, losing another ordinary frame changes nothing, so only a lost
    // keyframe counts.
    if (!waitingForKeyframe_ || p.isKeyframe) lost = true;
    if (!abandonedUpTo_ || isNewer(it->first, *abandonedUpTo_)) abandonedUpTo_ = it->first;
    it = partials_.erase(it);
  }
  if (ready_.size() > kMaxReady) ready_.clear();
  return lost;
}

std::vector<VideoReassembler::Output> VideoReassembler::poll(std::uint64_t now) {
  std::vector<Output> outputs;
  if (expire(now)) {
    // A loss sends the loop below into its keyframe phase; clearing the request time lets a new
    // request go out at once.
    ++framesLost_;
    waitingForKeyframe_ = true;
    lastKeyframeRequest_.reset();
    gapSince_.reset();
  }

  for (;;) {
    // Keyframe phase: nothing but a keyframe may come next.
    if (waitingForKeyframe_ || !lastDelivered_) {
      if (const auto key = newestReadyKeyframe()) {
        auto node = ready_.extract(*key);
        deliver(*key, std::move(node.mapped()), outputs);
        waitingForKeyframe_ = false;
      } else {
        // No keyframe is ready, so frames are kept only if they are keyframes or follow k, the
        // newest one still arriving. With ordinary frames 10 and 13 around keyframe 12, 10 goes
        // and 13 stays; with no k, everything goes.
        const auto k = newestWhere(partials_, [](const Partial& p) { return p.isKeyframe; });
        const std::size_t before = partials_.size() + ready_.size();
        std::erase_if(partials_, [&](const auto& entry) {
          return !entry.second.isKeyframe && !(k && isNewer(entry.first, *k));
        });
        std::erase_if(ready_, [&](const auto& entry) { return !(k && isNewer(entry.first, *k)); });
        const bool shrank = partials_.size() + ready_.size() != before;
        const bool mayAsk = !lastKeyframeRequest_ || now - *lastKeyframeRequest_ >= kKeyframeRequestIntervalMicros;
        // A request is pointless while a keyframe is arriving. Before the first loss nothing is
        // asked until something had to be dropped, and repeats stay 100 ms apart unless a new loss
        // clears the time.
        if (!k && (shrank || waitingForKeyframe_) && mayAsk) {
          lastKeyframeRequest_ = now;
          outputs.push_back(Output::makeNeedKeyframe());
        }
        return outputs;
      }
    }

    // In-order phase.
    for (;;) {
      if (ready_.empty()) {
        gapSince_.reset();
        return outputs;
      }
      // lastDelivered_ is set here, since the keyframe phase returns or delivers. Unsigned
      // addition carries 4294967295 on to 0.
      const std::uint32_t next = *lastDelivered_ + 1;
      if (auto node = ready_.extract(next)) {
        deliver(next, std::move(node.mapped()), outputs);
        continue;
      }
      if (const auto key = newestReadyKeyframe()) {
        ++framesLost_;
        auto node = ready_.extract(*key);
        deliver(*key, std::move(node.mapped()), outputs);
        continue;
      }
      // The hold starts when the gap is first noticed and gives resends time to arrive; it ends
      // after holdMicros or with 12 frames queued behind the gap.
      if (!gapSince_) gapSince_ = now;
      if (now - *gapSince_ < holdMicros && ready_.size() < kGapReadyLimit) return outputs;
      gapSince_.reset();
      ++framesLost_;
      // An incomplete keyframe is spared, because finishing it would end the wait that starts
      // below.
      if (const auto missing = partials_.find(next); missing != partials_.end() && !missing->second.isKeyframe) {
        partials_.erase(missing);
      }
      waitingForKeyframe_ = true;
      lastKeyframeRequest_.reset();
      // Leaves only the inner loop; the outer one goes straight to the keyframe phase, which
      // prunes and may ask.
      break;
    }
  }
}

// ---- Resend requests -------------------------------------------------------------------------

bool VideoReassembler::keyframeOnItsWayBefore(std::uint32_t frameID) const {
  for (const auto& [id, p] : partials_) {
    if (p.isKeyframe && isNewer(frameID, id)) return true;
  }
  for (const auto& [id, f] : ready_) {
    if (f.isKeyframe && isNewer(frameID, id)) return true;
  }
  return false;
}

std::vector<NackDatagram> VideoReassembler::nacks(std::uint64_t now) {
  std::vector<std::uint32_t> order;
  order.reserve(partials_.size());
  for (const auto& entry : partials_) order.push_back(entry.first);
  if (order.empty()) return {};
  // order is not empty here, so a newest id exists. With ids 4294967295, 0 and 1 the distances are
  // 2, 1 and 0, so the sort holds across the wrap.
  const std::uint32_t newest = *newestWhere(partials_, [](const Partial&) { return true; });
  // Distance back from the newest: the oldest frame is furthest.
  std::sort(order.begin(), order.end(),
            [newest](std::uint32_t a, std::uint32_t b) { return newest - a > newest - b; });

  const bool keyframeFirst = waitingForKeyframe_ || !lastDelivered_;
  std::vector<NackDatagram> out;
  for (const std::uint32_t id : order) {
    Partial& p = partials_.at(id);
    // Without an earlier keyframe on its way such a frame could not be decoded, so resending it
    // would waste bandwidth.
    if (keyframeFirst && !p.isKeyframe && !keyframeOnItsWayBefore(id)) continue;
    if (p.nackCount >= maxNacksPerFrame) continue;
    // The delay leaves room for datagrams that are merely late; below, a lastNack of 0 stands for
    // no request yet and skips the interval test.
    if (now - p.lastActivity < nackDelayMicros) continue;
    if (p.lastNack != 0 && now - p.lastNack < nackIntervalMicros) continue;
    NackDatagram nack{id, {}};
    // A frame missing more than 256 chunks asks for the lowest ones now and the rest in a later
    // round.
    for (std::size_t i = 0; i < p.count() && nack.indices.size() < NackDatagram::maxIndices; ++i) {
      if (!p.filled(i)) nack.indices.push_back(static_cast<std::uint16_t>(i));
    }
    if (nack.indices.empty()) continue;
    p.lastNack = now;
    ++p.nackCount;
    ++nacksSent_;
    out.push_back(std::move(nack));
  }
  return out;
}

// ---- Statistics ------------------------------------------------------------------------------

double VideoReassembler::lossPercent() const {
  if (chunksExpected_ <= 0 || windowFrames_ <= 0) return 0;
  double expected = static_cast<double>(chunksExpected_);
  // Only a window whose newest frame is at or after its base has a span; a late frame from before
  // the base must not make the span wrap round to its limit.
  if (windowBase_ && highestSeen_ && (*highestSeen_ == *windowBase_ || isNewer(*highestSeen_, *windowBase_))) {
    // Base 10 and newest 14 cover 5 frames. With 4 of them seen and 40 chunks expected, the unseen
    // one adds 10; 45 first-pass chunks then give 10 percent loss.
    const std::uint32_t span = std::min(*highestSeen_ - *windowBase_, kMaxSpan);
    const std::int64_t unseen = std::max<std::int64_t>(0, std::int64_t{span} + 1 - windowFrames_);
    // Frames that never showed a single datagram are taken to be of average size.
    expected += static_cast<double>(unseen) * static_cast<double>(chunksExpected_) /
                static_cast<double>(windowFrames_);
  }
  // Chunks rebuilt from parity or arriving after a resend request are not in firstPassChunks_, so
  // this is the loss before repair.
  const double loss = (1.0 - static_cast<double>(firstPassChunks_) / expected) * 100.0;
  return std::clamp(loss, 0.0, 100.0);
}

void VideoReassembler::resetCounters() {
  chunksReceived_ = 0;
  chunksExpected_ = 0;
  firstPassChunks_ = 0;
  windowFrames_ = 0;
  // The new window starts just after the newest frame seen, so frames lost at its very start still
  // count; highestSeen_ is kept for that.
  windowBase_ = highestSeen_ ? std::optional<std::uint32_t>(*highestSeen_ + 1) : std::nullopt;
  windowCounted_.clear();
  windowCountedOrder_.clear();
}

}  // namespace qs

#pragma once
// The device-side counterpart of the video packetizer. It collects the chunks of each frame from
// opened video and parity datagrams, rebuilds one lost chunk per group of 8 from the group's parity,
// decides which chunks to ask for again, hands out complete frames strictly in frame-id order, waits
// briefly for a missing frame, skips to a keyframe when a frame is lost, and says when the stream
// cannot go on without a new keyframe. It keeps the counters and loss estimate of the device's
// statistics.
//
// Every operation takes `now`, microseconds of the device's monotonic clock. Frame ids wrap and are
// compared with isNewer(). No lock: one thread or queue drives one reassembler.
//
// Datagrams come from the peer: malformed, stale, duplicate or surplus ones are dropped silently and
// nothing aborts. What it holds is bounded: at most 48 frames being collected (each holding the
// chunks and parity that arrived, in a buffer of at most 2 MiB reserved up front and grown only by
// data), more than 64 complete frames waiting are discarded, partial frames are given up after at
// most a second, and at most 4,096 frame ids are remembered per statistics window.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/wire/encoded_frame.h"
#include "kit/wire/nack_datagram.h"

namespace qs {

class VideoReassembler {
 public:
  struct Output {
    enum class Kind : std::uint8_t {
      // The next frame to decode.
      frame,
      // The stream cannot go on without a new keyframe; the device asks the host for one.
      needKeyframe,
    };
    Kind kind = Kind::needKeyframe;
    // Present exactly for Kind::frame.
    std::optional<EncodedFrame> frame;

    static Output makeFrame(EncodedFrame f) { return {Kind::frame, std::move(f)}; }
    static Output makeNeedKeyframe() { return {Kind::needKeyframe, std::nullopt}; }
    bool operator==(const Output&) const = default;
  };

  // Takes one datagram plaintext (kind byte first) and returns the outputs that are due, in order.
  std::vector<Output> ingest(ByteView datagram, std::uint64_t now);
  // The outputs that are due without a new datagram; the device also calls it from its timer.
  std::vector<Output> poll(std::uint64_t now);
  // The resend requests due now, oldest frame first.
  std::vector<NackDatagram> nacks(std::uint64_t now);

  // Estimated share of the window's chunks that did not arrive on their first pass, 0 ... 100.
  double lossPercent() const;
  // Starts a new statistics window; framesDelivered, framesLost, chunksRecovered and nacksSent run on.
  void resetCounters();

  // How long a gap (next frame missing while later ones are ready) is waited out.
  std::uint64_t holdMicros = 40'000;
  // Quiet time after a frame's latest datagram before its missing chunks are requested.
  std::uint64_t nackDelayMicros = 3'000;
  // Least time between two requests for the same frame.
  std::uint64_t nackIntervalMicros = 12'000;
  int maxNacksPerFrame = 5;

  std::int64_t framesDelivered() const { return framesDelivered_; }
  // Loss events: frames given up, skipped over or expired.
  std::int64_t framesLost() const { return framesLost_; }
  std::int64_t chunksRecovered() const { return chunksRecovered_; }
  // Video chunks stored in the current window.
  std::int64_t chunksReceived() const { return chunksReceived_; }
  // Chunks announced by the frames seen in the current window.
  std::int64_t chunksExpected() const { return chunksExpected_; }
  std::int64_t nacksSent() const { return nacksSent_; }

 private:
  // One frame being collected. Chunks are kept in arrival order in one buffer; a slot records where
  // its chunk starts there (its length follows from its index), so a frame announced with many
  // chunks costs only a small table until data actually arrives.
  struct Partial {
    static constexpr std::uint32_t kEmpty = 0xFFFF'FFFF;

    std::vector<std::uint32_t> slots;
    Bytes stored;
    // Parity payloads by group, kept only while the group still misses a chunk.
    std::map<std::uint16_t, Bytes> parity;
    std::size_t received = 0;
    bool isKeyframe = false;
    std::size_t frameSize = 0;
    std::uint64_t captureMicros = 0;
    std::uint64_t firstSeen = 0;
    std::uint64_t lastActivity = 0;
    // 0 = never requested.
    std::uint64_t lastNack = 0;
    int nackCount = 0;

    std::size_t count() const { return slots.size(); }
    bool filled(std::size_t i) const { return slots[i] != kEmpty; }
    std::size_t chunkLength(std::size_t i) const;
    ByteView chunk(std::size_t i) const;
    void store(std::size_t i, ByteView payload);
  };

  void countFrame(std::uint32_t frameID, std::uint16_t count);
  void recover(Partial& partial, std::uint16_t group);
  void complete(std::uint32_t frameID, Partial&& partial);
  bool expire(std::uint64_t now);
  void deliver(std::uint32_t frameID, EncodedFrame&& frame, std::vector<Output>& outputs);
  std::optional<std::uint32_t> newestReadyKeyframe() const;
  bool keyframeOnItsWayBefore(std::uint32_t frameID) const;

  std::map<std::uint32_t, Partial> partials_;
  std::map<std::uint32_t, EncodedFrame> ready_;
  std::optional<std::uint32_t> lastDelivered_;
  bool waitingForKeyframe_ = false;
  std::optional<std::uint64_t> gapSince_;
  std::optional<std::uint64_t> lastKeyframeRequest_;

  std::int64_t framesDelivered_ = 0;
  std::int64_t framesLost_ = 0;
  std::int64_t chunksRecovered_ = 0;
  std::int64_t chunksReceived_ = 0;
  std::int64_t chunksExpected_ = 0;
  std::int64_t nacksSent_ = 0;
  std::int64_t firstPassChunks_ = 0;
  std::int64_t windowFrames_ = 0;
  std::optional<std::uint32_t> windowBase_;
  std::optional<std::uint32_t> highestSeen_;
  std::optional<std::uint32_t> abandonedUpTo_;

  // Frames already counted in this window, so that a frame whose partial was pruned and then comes
  // back is not counted again; the oldest are forgotten beyond a fixed number.
  std::unordered_set<std::uint32_t> windowCounted_;
  std::deque<std::uint32_t> windowCountedOrder_;
};

}  // namespace qs

#include "kit/wire/video_reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <queue>
#include <random>
#include <string>

#include "kit/base/byte_reader.h"
#include "kit/base/sequence.h"
#include "kit/wire/video_packetizer.h"

namespace qs {
namespace {

using Output = VideoReassembler::Output;
constexpr std::size_t kChunk = 1100;
// Virtual microseconds; far from 0 so that "0 = never" markers are never hit by accident.
constexpr std::uint64_t kT0 = 7'000'000'000;
// Frames carry their id in the capture time, so outputs can be named by it.
constexpr std::uint64_t kCaptureBase = 1'000'000;

// A frame whose serialised form is `chunks` chunks long (the last one `tail` bytes, 0 = full), with
// content that differs from frame to frame.
EncodedFrame makeFrame(std::uint32_t id, bool keyframe, std::size_t chunks = 1, std::size_t tail = 0) {
  const std::size_t size = (chunks - 1) * kChunk + (tail == 0 ? kChunk : tail);
  EncodedFrame frame;
  frame.isKeyframe = keyframe;
  frame.captureMicros = kCaptureBase + id;
  std::size_t used = 1;
  if (keyframe && size > 40) {
    frame.parameterSets = {Bytes{0x40, 0x01, static_cast<std::uint8_t>(id)}, Bytes(17, 0x42)};
    used += 2 + 3 + 2 + 17;
  }
  frame.nalData.resize(size - used);
  std::uint32_t x = id * 2654435761u + 1;
  for (auto& b : frame.nalData) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return frame;
}

VideoPacketizer::Packets packetsFor(std::uint32_t id, const EncodedFrame& frame, bool fec = true) {
  VideoPacketizer packetizer;
  packetizer.nextFrameID = id;
  packetizer.fecEnabled = fec;
  return packetizer.packetize(frame);
}

// "frame 3" or "needKeyframe", frames named by the id carried in their capture time.
std::vector<std::string> names(const std::vector<Output>& outputs) {
  std::vector<std::string> out;
  for (const Output& o : outputs) {
    if (o.kind == Output::Kind::needKeyframe) {
      out.push_back("needKeyframe");
    } else {
      out.push_back("frame " + std::to_string(o.frame->captureMicros - kCaptureBase));
    }
  }
  return out;
}

using Names = std::vector<std::string>;

class VideoReassemblerTest : public ::testing::Test {
 protected:
  // Sends every datagram of the frame (except the skipped ones) at `now`; returns the outputs.
  Names send(std::uint32_t id, const EncodedFrame& frame, std::vector<std::size_t> skipAll = {}) {
    const auto packets = packetsFor(id, frame);
    std::vector<Output> outputs;
    for (std::size_t i = 0; i < packets.all.size(); ++i) {
      if (std::find(skipAll.begin(), skipAll.end(), i) != skipAll.end()) continue;
      for (auto& o : r.ingest(packets.all[i], now)) outputs.push_back(std::move(o));
    }
    record(outputs);
    return names(outputs);
  }
  Names sendFrame(std::uint32_t id, bool keyframe, std::size_t chunks = 1) {
    return send(id, makeFrame(id, keyframe, chunks));
  }
  Names ingest(ByteView datagram) {
    auto outputs = r.ingest(datagram, now);
    record(outputs);
    return names(outputs);
  }
  Names poll() {
    auto outputs = r.poll(now);
    record(outputs);
    return names(outputs);
  }
  void record(const std::vector<Output>& outputs) {
    for (const Output& o : outputs) {
      if (o.kind == Output::Kind::frame) delivered.push_back(*o.frame);
    }
  }
  // Starts the stream with keyframe 0 delivered.
  void startWithKeyframe(std::uint32_t id = 0) { ASSERT_EQ(sendFrame(id, true), Names{"frame " + std::to_string(id)}); }

  VideoReassembler r;
  std::uint64_t now = kT0;
  std::vector<EncodedFrame> delivered;
};

// ---- Delivery order, gaps and keyframes ------------------------------------------------------

TEST_F(VideoReassemblerTest, CompleteFramesInOrderAreDeliveredAsSent) {
  const EncodedFrame frames[] = {makeFrame(0, true, 3, 17), makeFrame(1, false, 1, 5), makeFrame(2, false, 2)};
  EXPECT_EQ(send(0, frames[0]), Names{"frame 0"});
  EXPECT_EQ(send(1, frames[1]), Names{"frame 1"});
  EXPECT_EQ(send(2, frames[2]), Names{"frame 2"});
  ASSERT_EQ(delivered.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(delivered[i], frames[i]) << i;
  EXPECT_EQ(r.framesDelivered(), 3);
  EXPECT_EQ(r.framesLost(), 0);
}

TEST_F(VideoReassemblerTest, NothingBeforeTheFirstKeyframeWhichIsAskedForAtMostEvery100ms) {
  EXPECT_EQ(sendFrame(0, false), Names{"needKeyframe"});
  now += 99'999;
  EXPECT_EQ(sendFrame(1, false), Names{});
  now += 1;
  EXPECT_EQ(sendFrame(2, false), Names{"needKeyframe"});
  now += 5'000;
  EXPECT_EQ(sendFrame(3, true), Names{"frame 3"});
  EXPECT_EQ(sendFrame(4, false), Names{"frame 4"});
  EXPECT_EQ(r.framesDelivered(), 2);
}

TEST_F(VideoReassemblerTest, ALaterFrameWaitsForTheMissingOne) {
  startWithKeyframe(3);
  EXPECT_EQ(sendFrame(5, false), Names{});
  now += 39'999;
  EXPECT_EQ(poll(), Names{});
  EXPECT_EQ(sendFrame(4, false), (Names{"frame 4", "frame 5"}));
  EXPECT_EQ(r.framesLost(), 0);
}

TEST_F(VideoReassemblerTest, AMissingFrameIsGivenUpAfterTheHoldTimeAndAKeyframeIsAskedFor) {
  startWithKeyframe(3);
  EXPECT_EQ(sendFrame(5, false), Names{});
  now += 39'999;
  EXPECT_EQ(poll(), Names{});
  now += 1;
  EXPECT_EQ(poll(), Names{"needKeyframe"});
  EXPECT_EQ(r.framesLost(), 1);
  // Frame 5 was discarded with the gap: frame 6 cannot follow, a keyframe can.
  EXPECT_EQ(sendFrame(6, false), Names{});
  EXPECT_EQ(sendFrame(7, true), Names{"frame 7"});
  EXPECT_EQ(r.framesDelivered(), 2);
}

TEST_F(VideoReassemblerTest, TwelveReadyFramesEndTheWaitEarly) {
  startWithKeyframe(3);
  for (std::uint32_t id = 5; id < 16; ++id) EXPECT_EQ(sendFrame(id, false), Names{}) << id;
  EXPECT_EQ(sendFrame(16, false), Names{"needKeyframe"});
  EXPECT_EQ(r.framesLost(), 1);
}

TEST_F(VideoReassemblerTest, AKeyframeAfterAGapIsDeliveredAtOnce) {
  startWithKeyframe(3);
  EXPECT_EQ(sendFrame(5, true), Names{"frame 5"});
  EXPECT_EQ(r.framesLost(), 1);
  // Frame 4 is stale now.
  EXPECT_EQ(sendFrame(4, false), Names{});
  EXPECT_EQ(sendFrame(6, false), Names{"frame 6"});
}

TEST_F(VideoReassemblerTest, FrameIdsWrapAround) {
  startWithKeyframe(0xFFFFFFFE);
  EXPECT_EQ(sendFrame(0xFFFFFFFF, false), Names{"frame 4294967295"});
  EXPECT_EQ(sendFrame(0, false, 3), Names{"frame 0"});
  EXPECT_EQ(sendFrame(1, false), Names{"frame 1"});
  EXPECT_EQ(sendFrame(0xFFFFFFFF, false), Names{});
  EXPECT_EQ(r.framesLost(), 0);
}

// ---- Parity and resend requests --------------------------------------------------------------

TEST_F(VideoReassemblerTest, OneMissingChunkPerGroupIsRebuiltFromParity) {
  startWithKeyframe();
  struct Case {
    const char* name;
    std::size_t chunks, tail;
    std::vector<std::size_t> skipAll;  // positions in sending order
    int recovered;
  };
  // Sending order for 8 chunks: v0..v7 p0; for 10: v0..v7 p0 v8 v9 p1.
  const Case cases[] = {
      {"chunk 3 of 8", 8, 0, {3}, 1},
      {"the short last chunk", 10, 7, {10}, 1},
      {"one in each group", 10, 7, {0, 9}, 2},
      {"the only other chunk of a two-chunk frame", 2, 1, {0}, 1},
  };
  std::uint32_t id = 1;
  for (const Case& c : cases) {
    const auto before = r.chunksRecovered();
    const EncodedFrame frame = makeFrame(id, false, c.chunks, c.tail);
    EXPECT_EQ(send(id, frame, c.skipAll), Names{"frame " + std::to_string(id)}) << c.name;
    EXPECT_EQ(delivered.back(), frame) << c.name;
    EXPECT_EQ(r.chunksRecovered() - before, c.recovered) << c.name;
    ++id;
  }
  EXPECT_TRUE(r.nacks(now + 1'000'000).empty());
}

TEST_F(VideoReassemblerTest, TwoMissingChunksOfAGroupAreRequestedOnceQuiet) {
  startWithKeyframe();
  const EncodedFrame frame = makeFrame(1, false, 8);
  const auto packets = packetsFor(1, frame);
  EXPECT_EQ(send(1, frame, {2, 5}), Names{});
  EXPECT_EQ(r.chunksRecovered(), 0);
  now += 2'999;
  EXPECT_TRUE(r.nacks(now).empty());
  now += 1;
  EXPECT_EQ(r.nacks(now), (std::vector<NackDatagram>{{1, {2, 5}}}));
  EXPECT_EQ(r.nacksSent(), 1);
  // The resent chunk 2 lets parity rebuild chunk 5.
  EXPECT_EQ(ingest(packets.data[2]), Names{"frame 1"});
  EXPECT_EQ(delivered.back(), frame);
  EXPECT_EQ(r.chunksRecovered(), 1);
}

TEST_F(VideoReassemblerTest, RequestsAreSpacedAndCappedThenTheFrameIsGivenUp) {
  startWithKeyframe();
  const auto packets = packetsFor(1, makeFrame(1, false, 4));
  EXPECT_EQ(ingest(packets.all[0]), Names{});
  std::vector<std::uint64_t> requestTimes;
  for (std::uint64_t t = 0; t <= 200'000; t += 500) {
    if (!r.nacks(now + t).empty()) requestTimes.push_back(t);
  }
  EXPECT_EQ(requestTimes, (std::vector<std::uint64_t>{3'000, 15'000, 27'000, 39'000, 51'000}));
  EXPECT_EQ(r.nacksSent(), 5);
  // Quiet for more than 60 ms after the last request round: the frame is given up.
  now += 60'000;
  EXPECT_EQ(poll(), Names{});
  now += 1;
  EXPECT_EQ(poll(), Names{"needKeyframe"});
  EXPECT_EQ(r.framesLost(), 1);
  // A late chunk of the given-up frame no longer starts it again.
  const auto expectedBefore = r.chunksExpected();
  EXPECT_EQ(ingest(packets.all[1]), Names{});
  EXPECT_EQ(r.chunksExpected(), expectedBefore);
}

TEST_F(VideoReassemblerTest, RequestsListAtMost256ChunksOldestFrameFirst) {
  startWithKeyframe();
  const auto big = packetsFor(2, makeFrame(2, false, 300));
  const auto small = packetsFor(1, makeFrame(1, false, 3));
  EXPECT_EQ(ingest(big.data[299]), Names{});
  EXPECT_EQ(ingest(small.data[1]), Names{});
  now += 3'000;
  const auto nacks = r.nacks(now);
  ASSERT_EQ(nacks.size(), 2u);
  EXPECT_EQ(nacks[0], (NackDatagram{1, {0, 2}}));
  EXPECT_EQ(nacks[1].frameID, 2u);
  ASSERT_EQ(nacks[1].indices.size(), 256u);
  EXPECT_EQ(nacks[1].indices.front(), 0);
  EXPECT_EQ(nacks[1].indices.back(), 255);
}

TEST_F(VideoReassemblerTest, WhileWaitingForAKeyframeOnlyFramesBehindOneAreRequested) {
  const auto key = packetsFor(5, makeFrame(5, true, 3));
  const auto before = packetsFor(4, makeFrame(4, false, 3));
  const auto after = packetsFor(6, makeFrame(6, false, 3));
  ingest(key.data[0]);
  ingest(before.data[0]);
  ingest(after.data[0]);
  now += 3'000;
  std::vector<std::uint32_t> requested;
  for (const auto& nack : r.nacks(now)) requested.push_back(nack.frameID);
  EXPECT_EQ(requested, (std::vector<std::uint32_t>{5, 6}));
}

// ---- Peer input that must be dropped ---------------------------------------------------------

Bytes header(std::uint8_t kind, std::uint32_t id, std::uint16_t index, std::uint16_t count, std::uint8_t flags,
             std::uint32_t size, std::size_t payload) {
  ByteWriter w;
  w.u8(kind);
  w.u32(id);
  w.u16(index);
  w.u16(count);
  w.u8(flags);
  w.u32(size);
  w.u64(kCaptureBase + id);
  w.bytes(Bytes(payload, 0x33));
  return std::move(w).data();
}

TEST_F(VideoReassemblerTest, MalformedOrSurplusDatagramsAreDropped) {
  startWithKeyframe();
  const auto good = packetsFor(1, makeFrame(1, false, 2, 10));
  Bytes longTail(good.data[1].begin(), good.data[1].end());
  longTail.push_back(0);
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"empty", {}},
      {"pointer kind", {0x02, 0, 0, 0, 1}},
      {"audio kind with a video header", header(0x12, 1, 0, 1, 0, 10, 10)},
      {"header one byte short", Bytes(good.data[0].begin(), good.data[0].begin() + 21)},
      {"count 0", header(0x10, 1, 0, 0, 0, 0, 0)},
      {"count not matching size", header(0x10, 1, 0, 3, 0, 1110, 1100)},
      {"size 0 with two chunks", header(0x10, 1, 0, 2, 0, 0, 0)},
      {"payload over 1100", header(0x10, 1, 0, 1, 0, 1100, 1101)},
      {"last chunk a byte longer than size implies", longTail},
      // These announce 3 chunks: had any of them been kept, the real 2-chunk frame would not fit.
      {"full chunk short by a byte", header(0x10, 1, 0, 3, 0, 2210, 1099)},
      {"index beyond count", header(0x10, 1, 3, 3, 0, 2210, 1100)},
      {"parity payload short", header(0x11, 1, 0, 3, 0, 2210, 1099)},
      {"parity for a group beyond count", header(0x11, 1, 1, 3, 0, 2210, 1100)},
  };
  for (const Case& c : cases) {
    const auto received = r.chunksReceived();
    EXPECT_EQ(ingest(c.datagram), Names{}) << c.name;
    EXPECT_EQ(r.chunksReceived(), received) << c.name;
  }
  // None of them left anything behind: the real frame still completes from its own datagrams.
  EXPECT_EQ(ingest(good.all[0]), Names{});
  EXPECT_EQ(ingest(good.all[0]), Names{}) << "duplicate";
  EXPECT_EQ(r.chunksReceived(), 2);
  EXPECT_EQ(ingest(good.all[1]), Names{"frame 1"});
  EXPECT_EQ(ingest(good.all[1]), Names{}) << "after delivery";
}

TEST_F(VideoReassemblerTest, DatagramsThatDisagreeWithTheirFrameAreDropped) {
  startWithKeyframe();
  const auto good = packetsFor(1, makeFrame(1, false, 2, 10));
  EXPECT_EQ(ingest(good.data[0]), Names{});
  EXPECT_EQ(ingest(header(0x10, 1, 1, 3, 0, 2210, 10)), Names{}) << "other count";
  EXPECT_EQ(ingest(header(0x10, 1, 1, 2, 0, 1111, 11)), Names{}) << "other size";
  EXPECT_EQ(r.chunksReceived(), 2);
  EXPECT_EQ(ingest(good.data[1]), Names{"frame 1"});
  EXPECT_EQ(delivered.back(), makeFrame(1, false, 2, 10));
}

TEST_F(VideoReassemblerTest, AFrameThatDoesNotReadBackIsDiscarded) {
  startWithKeyframe();
  // One chunk announcing a parameter set longer than the frame.
  Bytes bad = header(0x10, 1, 0, 1, 0, 4, 0);
  for (std::uint8_t b : {0x01, 0x00, 0x09, 0xAA}) bad.push_back(b);
  EXPECT_EQ(ingest(bad), Names{});
  EXPECT_EQ(sendFrame(2, false), Names{});
  now += 40'000;
  EXPECT_EQ(poll(), Names{"needKeyframe"});
}

TEST_F(VideoReassemblerTest, AtMost48FramesAreCollectedAndAKeyframeMakesRoom) {
  startWithKeyframe();
  for (std::uint32_t id = 1; id <= 48; ++id) ingest(packetsFor(id, makeFrame(id, false, 2)).data[0]);
  const auto expected = r.chunksExpected();
  EXPECT_EQ(ingest(packetsFor(49, makeFrame(49, false, 2)).data[0]), Names{});
  EXPECT_EQ(r.chunksExpected(), expected) << "a 49th frame is not collected";
  const auto key = packetsFor(50, makeFrame(50, true, 2));
  EXPECT_EQ(ingest(key.data[0]), Names{});
  EXPECT_GT(r.chunksExpected(), expected);
  // Frame 1, the oldest, made room: its second chunk alone does not complete it.
  EXPECT_EQ(ingest(packetsFor(1, makeFrame(1, false, 2)).data[1]), Names{});
  EXPECT_EQ(ingest(key.data[1]), Names{"frame 50"});
  EXPECT_EQ(r.framesLost(), 1);
}

TEST_F(VideoReassemblerTest, ACollectedFrameIsGivenUpAfterOneSecond) {
  const auto key = packetsFor(0, makeFrame(0, true, 3));
  EXPECT_EQ(ingest(key.data[0]), Names{});
  now += 1'000'000;
  EXPECT_EQ(poll(), Names{});
  now += 1;
  EXPECT_EQ(poll(), Names{"needKeyframe"});
  EXPECT_EQ(r.framesLost(), 1);
  // A keyframe that was given up may still start again.
  EXPECT_EQ(ingest(key.data[1]), Names{});
  EXPECT_EQ(ingest(key.data[2]), Names{});
  EXPECT_EQ(ingest(key.data[0]), Names{"frame 0"});
}

TEST_F(VideoReassemblerTest, MoreThan64WaitingFramesAreDiscarded) {
  startWithKeyframe();
  // Keyframe 1 is incomplete, so every later frame waits behind it.
  const auto key = packetsFor(1, makeFrame(1, true, 2));
  ingest(key.data[0]);
  for (std::uint32_t id = 2; id <= 66; ++id) EXPECT_EQ(sendFrame(id, false), Names{}) << id;
  EXPECT_EQ(ingest(key.data[1]), Names{"frame 1"}) << "the 65 waiting frames are gone";
}

// ---- Loss estimate ---------------------------------------------------------------------------

TEST_F(VideoReassemblerTest, LossCountsChunksThatNeededASecondPassAndFramesNeverSeen) {
  startWithKeyframe();
  EXPECT_EQ(r.lossPercent(), 0.0);
  r.resetCounters();
  // Frames 1 (3 chunks), 2 (3 chunks) and 4 (4 chunks) arrive whole; frame 3 never shows. The
  // unseen frame is taken as average size: 10 + 1 x 10 / 3 expected, 10 first-pass.
  sendFrame(1, false, 3);
  sendFrame(2, false, 3);
  sendFrame(4, false, 4);
  EXPECT_EQ(r.chunksExpected(), 10);
  EXPECT_NEAR(r.lossPercent(), 25.0, 1e-9);
}

TEST_F(VideoReassemblerTest, ResentChunksDoNotCountAsFirstPass) {
  startWithKeyframe();
  r.resetCounters();
  const EncodedFrame frame = makeFrame(1, false, 4);
  const auto packets = packetsFor(1, frame);
  ingest(packets.data[0]);
  ingest(packets.data[1]);
  now += 3'000;
  ASSERT_EQ(r.nacks(now).size(), 1u);
  EXPECT_EQ(ingest(packets.data[2]), Names{});
  EXPECT_EQ(ingest(packets.data[3]), Names{"frame 1"});
  EXPECT_EQ(r.chunksReceived(), 4);
  EXPECT_NEAR(r.lossPercent(), 50.0, 1e-9);
  r.resetCounters();
  EXPECT_EQ(r.lossPercent(), 0.0);
  EXPECT_EQ(r.chunksReceived(), 0);
  EXPECT_EQ(r.nacksSent(), 1) << "runs on across windows";
}

TEST_F(VideoReassemblerTest, AFramePrunedWhileWaitingForAKeyframeIsCountedOnce) {
  // Nothing delivered yet: each datagram of this frame starts it afresh and is pruned at once.
  const auto packets = packetsFor(7, makeFrame(7, false, 10));
  for (ByteView d : packets.data) ingest(d);
  EXPECT_EQ(r.chunksExpected(), 10);
  EXPECT_EQ(r.chunksReceived(), 10);
  EXPECT_EQ(r.lossPercent(), 0.0);
  r.resetCounters();
  ingest(packets.data[0]);
  EXPECT_EQ(r.chunksExpected(), 10) << "a new window counts it again, once";
}

TEST_F(VideoReassemblerTest, ALateFrameAfterANewWindowDoesNotInflateTheLoss) {
  startWithKeyframe();
  ingest(packetsFor(2, makeFrame(2, false, 2)).data[0]);
  r.resetCounters();
  // Frame 1 shows up only now, older than the new window's first frame.
  EXPECT_EQ(sendFrame(1, false, 2), Names{"frame 1"});
  EXPECT_EQ(r.lossPercent(), 0.0);
  EXPECT_EQ(sendFrame(3, false, 2), Names{});
  EXPECT_EQ(r.lossPercent(), 0.0);
}

// ---- Through a channel -----------------------------------------------------------------------

// Carries datagrams with a delay that varies (so they overtake each other), and may drop or
// duplicate them. Deterministic for a seed.
class Channel {
 public:
  struct Settings {
    double loss = 0;
    double duplicate = 0;
    std::uint64_t latency = 2'000;
    std::uint64_t jitter = 0;
  };
  Channel(Settings s, unsigned seed) : settings_(s), rng_(seed) {}

  void send(ByteView datagram, std::uint64_t now) {
    if (blackoutUntil_ > now || chance(settings_.loss)) return;
    schedule(datagram, now);
    if (chance(settings_.duplicate)) schedule(datagram, now);
  }
  std::vector<Bytes> due(std::uint64_t now) {
    std::vector<Bytes> out;
    while (!queue_.empty() && queue_.top().at <= now) {
      out.push_back(queue_.top().datagram);
      queue_.pop();
    }
    return out;
  }
  void blackout(std::uint64_t until) { blackoutUntil_ = until; }

 private:
  struct InFlight {
    std::uint64_t at;
    std::uint64_t order;
    Bytes datagram;
    bool operator>(const InFlight& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  void schedule(ByteView datagram, std::uint64_t now) {
    const std::uint64_t delay =
        settings_.latency + (settings_.jitter ? std::uniform_int_distribution<std::uint64_t>(0, settings_.jitter)(rng_) : 0);
    queue_.push({now + delay, order_++, Bytes(datagram.begin(), datagram.end())});
  }

  Settings settings_;
  std::mt19937 rng_;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> queue_;
  std::uint64_t order_ = 0;
  std::uint64_t blackoutUntil_ = 0;
};

struct StreamResult {
  std::map<std::uint32_t, EncodedFrame> sent;
  std::vector<std::pair<std::uint32_t, EncodedFrame>> delivered;
  struct KeyframeRequest {
    std::uint64_t at;
    std::size_t delivered;  // frames delivered by then
    std::int64_t lost;      // loss events by then
  };
  std::vector<KeyframeRequest> keyframeRequests;
  std::size_t resendRequests = 0;
};

// A host sending `frames` frames at 60 per second (a keyframe first and whenever the device asks)
// and answering resend requests, and a device that feeds its reassembler, polls it every
// millisecond and sends its requests back over a channel of its own.
struct StreamPlan {
  std::uint32_t firstID = 0;
  int frames = 120;
  std::size_t minDeltaChunks = 1;
  std::uint64_t blackoutAt = 0;
  std::uint64_t blackoutFor = 0;
};

StreamResult stream(VideoReassembler& r, Channel& down, Channel& up, const StreamPlan& plan) {
  StreamResult result;
  VideoPacketizer packetizer;
  packetizer.nextFrameID = plan.firstID;
  std::map<std::uint32_t, VideoPacketizer::Packets> resendStore;
  bool keyframeWanted = true;
  std::mt19937 sizes(plan.firstID);
  const int frames = plan.frames;
  constexpr std::uint64_t kFrameInterval = 16'667;
  const std::uint64_t end = kT0 + frames * kFrameInterval + 1'500'000;
  std::uint64_t nextFrameAt = kT0;
  int sentFrames = 0;

  for (std::uint64_t now = kT0; now <= end; now += 1'000) {
    if (plan.blackoutFor && now == kT0 + plan.blackoutAt) down.blackout(now + plan.blackoutFor);
    if (sentFrames < frames && now >= nextFrameAt) {
      const std::uint32_t id = packetizer.nextFrameID;
      const bool key = keyframeWanted;
      keyframeWanted = false;
      const std::size_t chunks = key ? 12 + sizes() % 10 : plan.minDeltaChunks + sizes() % 4;
      EncodedFrame frame = makeFrame(id, key, chunks, 1 + sizes() % 1100);
      auto packets = packetizer.packetize(frame);
      for (ByteView d : packets.all) down.send(d, now);
      resendStore[id] = std::move(packets);
      if (resendStore.size() > 128) resendStore.erase(resendStore.begin());
      result.sent.emplace(id, std::move(frame));
      ++sentFrames;
      nextFrameAt += kFrameInterval;
    }
    // The host side of the up channel.
    for (const Bytes& d : up.due(now)) {
      ByteReader reader(d);
      if (reader.u8() != rawValue(DatagramType::nack)) continue;
      const auto nack = NackDatagram::decode(reader);
      if (!nack) continue;
      const auto stored = resendStore.find(nack->frameID);
      if (stored == resendStore.end()) continue;
      for (std::uint16_t i : nack->indices) {
        if (i < stored->second.data.size()) down.send(stored->second.data[i], now);
      }
    }
    // The device side.
    std::vector<Output> outputs;
    for (const Bytes& d : down.due(now)) {
      for (auto& o : r.ingest(d, now)) outputs.push_back(std::move(o));
    }
    for (auto& o : r.poll(now)) outputs.push_back(std::move(o));
    for (Output& o : outputs) {
      if (o.kind == Output::Kind::needKeyframe) {
        result.keyframeRequests.push_back({now, result.delivered.size(), r.framesLost()});
        keyframeWanted = true;
      } else {
        const std::uint32_t id = static_cast<std::uint32_t>(o.frame->captureMicros - kCaptureBase);
        result.delivered.emplace_back(id, std::move(*o.frame));
      }
    }
    for (const auto& nack : r.nacks(now)) {
      up.send(nack.encoded(), now);
      ++result.resendRequests;
    }
  }
  return result;
}

// Every delivered frame is the one sent under its id, ids only move forward, the first frame and
// every frame after a skipped id is a keyframe, and a keyframe request is repeated no sooner than
// 100 ms unless a frame was delivered or another one lost in between.
void expectSoundDelivery(const StreamResult& s, const VideoReassembler& r) {
  ASSERT_FALSE(s.delivered.empty());
  EXPECT_TRUE(s.delivered.front().second.isKeyframe);
  for (std::size_t i = 0; i < s.delivered.size(); ++i) {
    const auto& [id, frame] = s.delivered[i];
    ASSERT_EQ(s.sent.count(id), 1u) << id;
    EXPECT_EQ(frame, s.sent.at(id)) << id;
    if (i == 0) continue;
    const std::uint32_t previous = s.delivered[i - 1].first;
    EXPECT_TRUE(isNewer(id, previous)) << previous << " then " << id;
    if (id != previous + 1) {
      EXPECT_TRUE(frame.isKeyframe) << "frame " << id << " follows a gap";
    }
  }
  for (std::size_t i = 1; i < s.keyframeRequests.size(); ++i) {
    const auto& request = s.keyframeRequests[i];
    const auto& previous = s.keyframeRequests[i - 1];
    if (request.delivered == previous.delivered && request.lost == previous.lost) {
      EXPECT_GE(request.at - previous.at, 100'000u) << "request " << i;
    }
  }
  EXPECT_EQ(r.framesDelivered(), static_cast<std::int64_t>(s.delivered.size()));
}

TEST(VideoReassemblerStream, CleanChannelDeliversEveryFrame) {
  VideoReassembler r;
  Channel down({}, 1), up({}, 2);
  const auto s = stream(r, down, up, {.firstID = 0xFFFFFFF0, .frames = 120});
  expectSoundDelivery(s, r);
  EXPECT_EQ(s.delivered.size(), 120u);
  EXPECT_TRUE(s.keyframeRequests.empty());
  EXPECT_EQ(s.resendRequests, 0u);
  EXPECT_EQ(r.framesLost(), 0);
  EXPECT_EQ(r.chunksRecovered(), 0);
  EXPECT_EQ(r.lossPercent(), 0.0);
}

TEST(VideoReassemblerStream, ReorderingAndDuplicatesChangeNothing) {
  VideoReassembler r;
  // Datagrams overtake each other by up to 30 ms, so whole frames arrive out of order; the
  // reassembler waits longer than that before it asks for anything.
  r.nackDelayMicros = 35'000;
  Channel down({0, 0.2, 1'000, 30'000}, 3), up({}, 4);
  const auto s = stream(r, down, up, {.firstID = 100, .frames = 120});
  expectSoundDelivery(s, r);
  EXPECT_EQ(s.delivered.size(), 120u);
  EXPECT_EQ(s.resendRequests, 0u);
  EXPECT_EQ(r.framesLost(), 0);
  // A parity datagram that overtakes a chunk rebuilds it, and the chunk itself then comes as a
  // duplicate: every chunk was either received or rebuilt, and only rebuilt ones count as lost.
  EXPECT_EQ(r.chunksReceived() + r.chunksRecovered(), r.chunksExpected());
  EXPECT_NEAR(r.lossPercent(), 100.0 * r.chunksRecovered() / r.chunksExpected(), 1e-9);
}

TEST(VideoReassemblerStream, FivePercentLossIsRepairedByParityAndResends) {
  for (unsigned seed : {5u, 6u, 7u}) {
    VideoReassembler r;
    Channel down({0.05, 0.01, 2'000, 0}, seed), up({0.05, 0, 2'000, 0}, seed + 100);
    const auto s = stream(r, down, up, {.frames = 300, .minDeltaChunks = 2});
    expectSoundDelivery(s, r);
    EXPECT_GT(r.chunksRecovered(), 0) << seed;
    EXPECT_GT(s.resendRequests, 0u) << seed;
    // Every frame has at least two chunks and a parity datagram, so the device always learns of it
    // and can ask for what parity cannot rebuild: nothing is lost.
    EXPECT_EQ(s.delivered.size(), 300u) << seed;
    EXPECT_EQ(r.framesLost(), 0) << seed;
    EXPECT_TRUE(s.keyframeRequests.empty()) << seed;
    EXPECT_GT(r.lossPercent(), 2.0) << seed;
    EXPECT_LT(r.lossPercent(), 9.0) << seed;
  }
}

TEST(VideoReassemblerStream, AfterABlackoutTheDeviceAsksForAKeyframeAndResumes) {
  VideoReassembler r;
  Channel down({0, 0, 2'000, 0}, 8), up({}, 9);
  const auto s = stream(r, down, up, {.frames = 200, .blackoutAt = 1'000'000, .blackoutFor = 300'000});
  expectSoundDelivery(s, r);
  ASSERT_FALSE(s.keyframeRequests.empty());
  EXPECT_GE(s.keyframeRequests.front().at, kT0 + 1'000'000);
  EXPECT_LE(s.keyframeRequests.front().at, kT0 + 1'400'000);
  EXPECT_GE(r.framesLost(), 1);
  // Delivery resumed with a keyframe and ran to the last frame sent.
  EXPECT_EQ(s.delivered.back().first, 199u);
  EXPECT_GE(s.delivered.size(), 200u - 25u);
}

}  // namespace
}  // namespace qs

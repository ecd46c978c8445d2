// Datagram intake over real loopback sockets: a direct flow handed over as the server does, hellos
// before and during a stream, pointer and scroll input with and without the control right, resend
// requests, datagrams that do not open, video and acknowledgements sharing one socket (run under
// TSan), large frames in segmented messages (or plain datagrams where the socket refuses those)
// reassembled with their losses repaired, and the relayed connection: its beacon, a foreign token,
// and intake that goes on after a receive error.
#include <gtest/gtest.h>

#include <random>

#include "kit/base/asio_executor.h"
#include "kit/relay/relay_route.h"
#include "kit/wire/nack_datagram.h"
#include "kit/wire/pointer_datagram.h"
#include "kit/wire/scroll_datagram.h"
#include "kit/wire/video_packetizer.h"
#include "kit/wire/video_reassembler.h"
#include "tests/host/session/stream_harness.h"
#include "tests/support/fake_video_encoder.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using test::StreamSession;
using test::kindOnly;

const Bytes hello = kindOnly(DatagramType::hello);

EncodedFrame frameOfSize(std::size_t size, bool keyframe = false) {
  EncodedFrame frame;
  frame.isKeyframe = keyframe;
  if (keyframe) frame.parameterSets = {Bytes{0x67, 0x42}, Bytes{0x68, 0xCE}};
  frame.nalData.assign(size, 0x33);
  return frame;
}

// Runs the host's queues until the device has a datagram of `kind` from the host (true) or the limit
// passed; datagrams of other kinds on the way are dropped.
bool receiveKind(StreamSession& s, DatagramType kind, std::chrono::milliseconds limit = 3000ms) {
  return s.harness().pumpUntil([&] {
    while (auto plain = s.datagrams().receive(1ms)) {
      if (!plain->empty() && (*plain)[0] == static_cast<std::uint8_t>(kind)) return true;
    }
    return false;
  }, limit);
}

TEST(StreamIntake, HelloIsAnsweredAndAsksForAKeyframeOnlyDuringAStream) {
  StreamSession s;
  ASSERT_EQ(s.session().flowOpener(), s.session().datagramOpener()) << "a direct, authenticated session takes flows";
  auto flow = s.adoptFlow(hello);
  s.harness().queue().runReady();
  EXPECT_TRUE(receiveKind(s, DatagramType::helloAck)) << "answered before any stream";

  auto encoder = std::make_shared<FakeVideoEncoder>([](EncodedFrame) {});
  HostSessionStreamTesting::setEncoder(s.session(), encoder);
  s.datagrams().send(flow->endpoint(), hello);
  ASSERT_TRUE(s.harness().pumpUntil([&] { return encoder->keyframeRequests == 1; }));
  EXPECT_TRUE(receiveKind(s, DatagramType::helloAck));
}

TEST(StreamIntake, PointerAndScrollNeedTheControlRight) {
  struct Row {
    const char* name;
    bool control;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"with the right", true, {"move 7 0.25,0.75", "scroll 8 phase=2 0,-30"}},
      {"without it", false, {}},
  };
  for (const Row& row : rows) {
    StreamSession::Options options;
    options.rights = DevicePermissions::standard();
    options.rights.control = row.control;
    StreamSession s(options);
    auto flow = s.adoptFlow(hello);
    s.harness().advance(3s);
    ASSERT_TRUE(receiveKind(s, DatagramType::helloAck));
    s.injector().clear();
    s.datagrams().send(flow->endpoint(), PointerDatagram{7, 0.25f, 0.75f}.encoded());
    s.datagrams().send(flow->endpoint(), ScrollDatagram{8, 0, -30, ScrollPhase::changed}.encoded());
    Bytes badPhase = ScrollDatagram{9, 0, 5, ScrollPhase::changed}.encoded();
    badPhase.back() = 9;  // beyond the known phases
    s.datagrams().send(flow->endpoint(), badPhase);
    s.datagrams().send(flow->endpoint(), hello);
    ASSERT_TRUE(receiveKind(s, DatagramType::helloAck)) << row.name;
    s.harness().queue().runReady();
    EXPECT_EQ(s.injector().calls(), row.calls) << row.name;
    EXPECT_EQ(HostSessionStreamTesting::lastRemotePointer(s.session()).has_value(), row.control) << row.name;
    if (!row.control) {
      const auto error = s.waitFor<ControlMessage::Error>();
      ASSERT_TRUE(error.has_value()) << row.name;
      EXPECT_EQ(error->value.rfind("Not allowed on this computer: ", 0), 0u) << error->value;
    }
  }
}

// A flow, and frame 0 of 5 chunks sent on it; the datagrams the device received.
int sentOneFrame(StreamSession& s, std::shared_ptr<test::LoopbackFlow>& flow) {
  flow = s.adoptFlow(hello);
  s.harness().queue().runReady();
  EXPECT_TRUE(receiveKind(s, DatagramType::helloAck));
  HostSessionStreamTesting::sendVideoFrame(s.session(), frameOfSize(5'000, true));
  s.harness().queue().runReady();
  int received = 0;
  while (s.datagrams().receive(300ms)) ++received;
  return received;
}

TEST(StreamIntake, ResendRequestsSendTheAskedChunks) {
  StreamSession s;
  std::shared_ptr<test::LoopbackFlow> flow;
  EXPECT_EQ(sentOneFrame(s, flow), 6) << "5 chunks and 1 parity";

  // Twice asked is sent once; an index the frame does not have is passed over.
  s.datagrams().send(flow->endpoint(), NackDatagram{0, {4, 1, 4, 9, 1, 4}}.encoded());
  s.harness().pumpUntil([] { return false; }, 200ms);
  std::vector<std::uint16_t> indices;
  while (auto plain = s.datagrams().receive(300ms)) {
    ASSERT_EQ((*plain)[0], static_cast<std::uint8_t>(DatagramType::video));
    indices.push_back(static_cast<std::uint16_t>(((*plain)[5] << 8) | (*plain)[6]));
  }
  EXPECT_EQ(indices, (std::vector<std::uint16_t>{4, 1}));
}

// A device asking again and again: one resend at a time on the send queue, the newest request
// waiting behind it in place of those that waited, and what waits dropped when the session ends.
TEST(StreamIntake, ResendRequestsAreSentOneAtATimeTheNewestWaiting) {
  for (const bool endedMeanwhile : {false, true}) {
    SCOPED_TRACE(endedMeanwhile ? "ended meanwhile" : "going on");
    StreamSession s;
    std::shared_ptr<test::LoopbackFlow> flow;
    ASSERT_EQ(sentOneFrame(s, flow), 6);

    s.harness().queue().post([session = s.harness().session(), endedMeanwhile] {
      for (const std::uint16_t chunk : {0, 1, 2, 3}) {
        HostSessionStreamTesting::handleDatagram(*session, NackDatagram{0, {chunk}}.encoded());
      }
      if (endedMeanwhile) session->end(std::nullopt, std::nullopt, SessionEndCause::device);
    });
    s.harness().pumpUntil([] { return false; }, 200ms);
    std::vector<std::uint16_t> indices;
    while (auto plain = s.datagrams().receive(300ms)) {
      if ((*plain)[0] == static_cast<std::uint8_t>(DatagramType::video)) {
        indices.push_back(static_cast<std::uint16_t>(((*plain)[5] << 8) | (*plain)[6]));
      }
    }
    // Ended meanwhile: the one under way goes, the one waiting is dropped with the end.
    EXPECT_EQ(indices, (endedMeanwhile ? std::vector<std::uint16_t>{0} : std::vector<std::uint16_t>{0, 3}));
  }
}

// Frames of many chunks from the session's send queue: their full chunks and parity leave in
// segmented messages, cut by the kernel, or as plain datagrams from a socket that refuses segmenting
// (the refusal is remembered). The device loses two datagrams in every ten on the first pass, more
// than parity repairs, so the resend requests (whose chunks leave segmented too) repair the rest;
// every frame reassembles to the bytes that were sent.
TEST(StreamIntake, SegmentedVideoArrivesWithLossRepaired) {
  std::vector<EncodedFrame> frames;
  std::mt19937 random(7);
  for (int i = 0; i < 4; ++i) {
    EncodedFrame frame = frameOfSize(i == 0 ? 200'000 : 40'000 + static_cast<std::size_t>(i) * 37, i == 0);
    for (auto& byte : frame.nalData) byte = static_cast<std::uint8_t>(random());
    frame.captureMicros = 1'000 + static_cast<std::uint64_t>(i);
    frames.push_back(std::move(frame));
  }
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "the socket refuses segmented messages" : "segmented messages");
    StreamSession s;
    auto flow = s.adoptFlow(hello, refuse);
    s.harness().queue().runReady();
    ASSERT_TRUE(receiveKind(s, DatagramType::helloAck));

    VideoReassembler reassembler;
    VideoPacketizer counter;  // numbers the frames as the session's packetizer does
    std::vector<EncodedFrame> delivered;
    const auto take = [&](std::vector<VideoReassembler::Output> outputs) {
      for (auto& o : outputs) {
        if (o.frame) delivered.push_back(std::move(*o.frame));
      }
    };
    // Runs the host until `count` datagrams reached the device; every tenth's third and fourth of
    // the first pass are lost.
    int received = 0;
    const auto receive = [&](std::size_t count, bool lossy, std::uint64_t now) {
      std::size_t got = 0;
      EXPECT_TRUE(s.harness().pumpUntil([&] {
        while (auto plain = s.datagrams().receive(1ms)) {
          ++got;
          if (lossy && (++received % 10 == 3 || received % 10 == 4)) continue;
          take(reassembler.ingest(*plain, now));
        }
        return got == count;
      }, 10s)) << got << " of " << count;
    };
    std::uint64_t now = 0;
    for (const EncodedFrame& frame : frames) {
      HostSessionStreamTesting::sendVideoFrame(s.session(), frame);
      receive(counter.packetize(frame).all.size(), true, now);
      for (int round = 0; round < 6; ++round) {
        now += 20'000;
        const auto nacks = reassembler.nacks(now);
        if (nacks.empty()) break;
        std::size_t asked = 0;
        for (const NackDatagram& nack : nacks) {
          s.datagrams().send(flow->endpoint(), nack.encoded());
          asked += nack.indices.size();
        }
        receive(asked, false, now);
      }
      take(reassembler.poll(now));
      now += 16'667;
    }

    ASSERT_EQ(delivered.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(delivered[i].nalData, frames[i].nalData) << i;
      EXPECT_EQ(delivered[i].isKeyframe, frames[i].isKeyframe) << i;
    }
    EXPECT_GT(reassembler.nacksSent(), 0) << "the losses needed resends";
    EXPECT_EQ(flow->sender().segmenting(), !refuse);
    if (refuse) {
      EXPECT_EQ(flow->sender().segmentedMessages(), 0u);
    } else {
      EXPECT_GT(flow->sender().segmentedMessages(), 0u);
    }
  }
}

TEST(StreamIntake, DatagramsThatDoNotOpenAreSkipped) {
  StreamSession s;
  auto flow = s.adoptFlow(kindOnly(DatagramType::video));  // the host's own kind: ignored
  s.harness().queue().runReady();
  EXPECT_FALSE(s.datagrams().receive(200ms).has_value());
  Bytes forged = s.datagrams().seal(hello);
  forged[12] ^= 1;
  const Bytes replayed = s.datagrams().seal(hello);
  s.datagrams().socket().sendTo(flow->endpoint(), forged);
  s.datagrams().socket().sendTo(flow->endpoint(), Bytes{1, 2, 3});
  s.datagrams().socket().sendTo(flow->endpoint(), replayed);
  s.datagrams().socket().sendTo(flow->endpoint(), replayed);
  s.harness().pumpUntil([] { return false; }, 300ms);
  int acks = 0;
  while (auto plain = s.datagrams().receive(300ms)) acks += (*plain)[0] == 0x13;
  EXPECT_EQ(acks, 1) << "only the first copy of the genuine hello";
}

TEST(StreamIntake, ANewFlowReplacesTheOldOne) {
  StreamSession s;
  auto first = s.adoptFlow(hello);
  auto second = s.adoptFlow(hello);
  s.harness().queue().runReady();
  EXPECT_TRUE(first->cancelled());
  EXPECT_FALSE(second->cancelled());
  s.session().end(std::nullopt, std::nullopt, SessionEndCause::hostQuit);
  s.harness().queue().runReady();
  EXPECT_TRUE(second->cancelled()) << "the end cancels the connection";
  EXPECT_EQ(s.session().flowOpener(), nullptr);
  auto late = test::LoopbackFlow::create(s.harness().queue(), s.datagrams().socket().endpoint());
  s.session().adoptFlow(late, hello);
  EXPECT_TRUE(late->cancelled()) << "an ended session takes no flow";
}

// Video from the session's own send queue and hello acknowledgements from the host queue leave on
// one socket at the same time.
TEST(StreamIntake, VideoAndAcknowledgementsShareTheFlowsSocket) {
  ExecutorPool pool(2);
  StreamSession::Options options;
  options.adjustServices = [&pool](HostSession::Services& services) {
    services.makeSendQueue = [&pool] { return std::shared_ptr<Executor>(pool.makeExecutor()); };
  };
  StreamSession s(options);
  auto flow = s.adoptFlow(hello);
  s.harness().queue().runReady();
  ASSERT_TRUE(receiveKind(s, DatagramType::helloAck));
  constexpr int frames = 30;
  constexpr int hellos = 30;
  for (int i = 0; i < frames; ++i) HostSessionStreamTesting::sendVideoFrame(s.session(), frameOfSize(3'000));
  for (int i = 0; i < hellos; ++i) s.datagrams().send(flow->endpoint(), hello);
  int video = 0;
  int acks = 0;
  s.harness().pumpUntil([&] {
    while (auto plain = s.datagrams().receive(1ms)) ((*plain)[0] == 0x13 ? acks : video)++;
    return video == frames * 4 && acks == hellos;
  });
  EXPECT_EQ(video, frames * 4);
  EXPECT_EQ(acks, hellos);
}

// ---- the relayed datagram connection

struct Relayed {
  Relayed() : s(options()) {}
  static StreamSession::Options options() {
    StreamSession::Options o;
    o.relayed = true;
    return o;
  }
  void connect() {
    HostSessionStreamTesting::relayUDPConnect(s.session(), relay->port());
    s.harness().queue().runReady();
  }
  void sendFromDevice(const asio::ip::udp::endpoint& to, ByteView plaintext, const Relay::Route& as) {
    relay->sendTo(to, Relay::wrapDatagram(s.datagrams().seal(plaintext), as, 1));
  }

  StreamSession s;
  std::unique_ptr<test::UdpEnd> relay = std::make_unique<test::UdpEnd>();
  Relay::Route route = [] {
    Relay::Route r;
    r.token.fill(0xA5);  // the harness's route
    return r;
  }();
};

TEST(RelayedIntake, BeaconStopsAtFortyOrAtTheDevicesFirstDatagram) {
  for (int answerAfter : {0, 3}) {
    Relayed r;
    r.connect();
    ASSERT_TRUE(HostSessionStreamTesting::hasDatagramConnection(r.s.session()));
    int acks = 0;
    asio::ip::udp::endpoint host;
    for (int tick = 0; tick < 45; ++tick) {
      while (auto datagram = r.relay->receive(50ms, &host)) {
        auto sealed = Relay::unwrapDatagram(*datagram, r.route);
        ASSERT_TRUE(sealed.has_value());
        ++acks;
        if (acks == answerAfter) r.sendFromDevice(host, kindOnly(DatagramType::pointer), r.route);
      }
      r.s.harness().pumpUntil([] { return false; }, 20ms);
      r.s.harness().advance(250ms);
    }
    EXPECT_EQ(acks, answerAfter == 0 ? 40 : answerAfter) << answerAfter;
  }
}

TEST(RelayedIntake, ForeignTokensAreSkippedAndIntakeGoesOnAfterAReceiveError) {
  ScopedDiagnosticRecorder log;
  Relayed r;
  r.connect();
  asio::ip::udp::endpoint host;
  ASSERT_TRUE(r.relay->receive(1000ms, &host).has_value()) << "the first acknowledgement";

  Relay::Route other = r.route;
  other.token.fill(0x11);
  auto encoder = std::make_shared<FakeVideoEncoder>([](EncodedFrame) {});
  HostSessionStreamTesting::setEncoder(r.s.session(), encoder);
  r.sendFromDevice(host, hello, other);
  r.s.harness().pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(encoder->keyframeRequests, 0) << "another session's token";

  // The relay goes away: the next acknowledgement draws an ICMP port unreachable, which the connected
  // socket reports at its next receive.
  const std::uint16_t port = r.relay->port();
  r.relay.reset();
  r.s.harness().advance(250ms);
  ASSERT_TRUE(r.s.harness().pumpUntil([&] { return log.contains(": datagram receive failed: "); }));
  r.relay = std::make_unique<test::UdpEnd>(port);
  r.sendFromDevice(host, hello, r.route);
  ASSERT_TRUE(r.s.harness().pumpUntil([&] { return encoder->keyframeRequests == 1; })) << "still receiving";
  std::optional<Bytes> ack;
  while ((ack = r.relay->receive(500ms))) {
    if (auto sealed = Relay::unwrapDatagram(*ack, r.route)) break;
  }
  EXPECT_TRUE(ack.has_value()) << "the hello is answered";
}

}  // namespace
}  // namespace qs

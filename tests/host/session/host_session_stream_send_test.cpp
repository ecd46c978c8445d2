// The media send path: the resend store's bounds, resends by chunk index, sound cut into numbered
// pieces, a sealer at its limit, the relay's prefix written in place, the statistics; a full socket
// that holds datagrams back (nothing lost, the order kept) and sustained overload that drops whole
// frames; the one datagram sender on a UDP socket that several queues share (run under TSan), a full
// buffer reported and waited out; and the session's whole send path against a slow reader and with
// a hello answered while a frame is on its way.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "host/session/datagram_batch_sender.h"
#include "host/session/media_sender.h"
#include "host/session/writable_wait.h"
#include "kit/base/asio_executor.h"
#include "kit/channel/datagram_opener.h"
#include "kit/wire/video_reassembler.h"
#include "kit/wire/wire.h"
#include "tests/host/session/stream_harness.h"

namespace qs {
namespace {

const Bytes sessionKey(32, 0x42);

using test::RecordingFlow;
using namespace std::chrono_literals;

EncodedFrame frameOfSize(std::size_t size, bool keyframe = false, std::uint8_t fill = 0x5A) {
  EncodedFrame frame;
  frame.isKeyframe = keyframe;
  if (keyframe) frame.parameterSets = {Bytes{0x67, 0x42}, Bytes{0x68, 0xCE}};
  frame.nalData.assign(size, fill);
  frame.captureMicros = 77;
  return frame;
}

struct Rig {
  Rig() {
    sender.setWaitForRoom([this](const std::shared_ptr<DirectFlow>& connection) {
      ++asked;
      connection->whenWritable([this] { ++woken; });
    });
  }

  std::shared_ptr<RecordingFlow> flow = std::make_shared<RecordingFlow>();
  std::shared_ptr<DatagramSealer> sealer = std::make_shared<DatagramSealer>(sessionKey);
  // The device's: its 64-entry replay window sees the datagrams in the order they left.
  DatagramOpener opener{sessionKey};
  MediaSender sender;
  int asked = 0;  // waits for room the sender asked for
  int woken = 0;  // of them, the ones answered
  MediaSender::Link link() const { return {flow, sealer, std::nullopt}; }

  std::vector<Bytes> opened() {
    std::vector<Bytes> out;
    for (const Bytes& d : flow->takeSent()) {
      auto plain = opener.open(d);
      EXPECT_TRUE(plain.has_value());
      if (plain) out.push_back(*plain);
    }
    return out;
  }
  // Gives the socket room for `datagrams` more at a time, resuming the sender whenever it is told,
  // until it waits no more.
  void drain(std::size_t datagrams = RecordingFlow::unlimited) {
    for (int round = 0; round < 100'000 && sender.waitingForRoom(); ++round) {
      const int before = woken;
      flow->makeRoom(datagrams);
      ASSERT_EQ(woken, before + 1) << "a waiting sender is told of room";
      sender.resume(link());
    }
    EXPECT_FALSE(sender.waitingForRoom());
  }
};

std::uint16_t chunkIndex(const Bytes& plaintext) { return static_cast<std::uint16_t>((plaintext[5] << 8) | plaintext[6]); }
std::uint32_t frameID(const Bytes& plaintext) {
  return (std::uint32_t{plaintext[1]} << 24) | (std::uint32_t{plaintext[2]} << 16) | (std::uint32_t{plaintext[3]} << 8) |
         plaintext[4];
}

TEST(MediaSender, FramesLeaveInOneOrderedBatchAndReassemble) {
  Rig rig;
  const EncodedFrame frame = frameOfSize(20'000, true);
  rig.sender.sendFrame(frame, rig.link());
  EXPECT_EQ(rig.flow->calls(), 1) << "one frame is one batch";
  const auto plaintexts = rig.opened();
  // 19 chunks and 3 parity datagrams, parity right after its group.
  ASSERT_EQ(plaintexts.size(), 22u);
  EXPECT_EQ(plaintexts[8][0], static_cast<std::uint8_t>(DatagramType::videoParity));
  VideoReassembler reassembler;
  std::optional<EncodedFrame> out;
  for (const Bytes& p : plaintexts) {
    for (auto& o : reassembler.ingest(p, 1'000)) {
      if (o.frame) out = o.frame;
    }
  }
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->nalData, frame.nalData);
  EXPECT_TRUE(out->isKeyframe);
}

TEST(MediaSender, ResendStoreBounds) {
  struct Row {
    const char* name;
    int frames;
    std::size_t size;
    std::vector<std::uint32_t> kept;
  };
  std::vector<std::uint32_t> lastNinety;
  for (std::uint32_t id = 1; id <= 90; ++id) lastNinety.push_back(id);
  const Row rows[] = {
      {"91 small frames keep the last 90", 91, 1'000, lastNinety},
      {"three of 5 MB keep two", 3, 5'000'000, {1, 2}},
      {"two of 7 MB stay above the byte limit", 2, 7'000'000, {0, 1}},
  };
  for (const Row& row : rows) {
    Rig rig;
    for (int i = 0; i < row.frames; ++i) rig.sender.sendFrame(frameOfSize(row.size), rig.link());
    EXPECT_EQ(rig.sender.storedFrames(), row.kept) << row.name;
    EXPECT_GT(rig.sender.storedBytes(), static_cast<std::int64_t>(row.kept.size() * row.size)) << row.name;
    EXPECT_LT(rig.sender.storedBytes(), static_cast<std::int64_t>(row.kept.size() * row.size * 103 / 100)) << row.name;
    rig.flow->takeSent();
    // The oldest frame is gone: nothing is sent for it.
    if (row.kept.front() > 0) {
      const std::uint16_t zero = 0;
      rig.sender.resend(0, std::span(&zero, 1), rig.link());
      EXPECT_EQ(rig.flow->sentCount(), 0u) << row.name;
    }
  }
}

TEST(MediaSender, ResendSendsAskedChunksInOrder) {
  struct Row {
    const char* name;
    std::vector<std::uint16_t> indices;
    std::vector<std::uint16_t> sent;
  };
  const Row rows[] = {
      {"index given twice and one beyond", {0, 0, 40}, {0, 0}},
      {"order kept", {3, 1, 2}, {3, 1, 2}},
      {"last chunk", {4}, {4}},
      {"only beyond", {5, 65535}, {}},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.sender.sendFrame(frameOfSize(5'000), rig.link());  // 5 chunks
    rig.sender.sendFrame(frameOfSize(300), rig.link());
    rig.opened();
    rig.sender.resend(0, row.indices, rig.link());
    const auto plaintexts = rig.opened();
    std::vector<std::uint16_t> got;
    for (const Bytes& p : plaintexts) {
      EXPECT_EQ(p[0], static_cast<std::uint8_t>(DatagramType::video)) << "resends carry no parity";
      EXPECT_EQ(frameID(p), 0u);
      got.push_back(chunkIndex(p));
    }
    EXPECT_EQ(got, row.sent) << row.name;
  }
  Rig rig;
  const std::uint16_t zero = 0;
  rig.sender.resend(7, std::span(&zero, 1), rig.link());
  EXPECT_EQ(rig.flow->sentCount(), 0u) << "a frame never sent";
}

TEST(MediaSender, SoundIsCutIntoNumberedPieces) {
  Rig rig;
  Bytes samples(2'500);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
  rig.sender.sendAudio(samples, rig.link());
  EXPECT_EQ(rig.flow->calls(), 3) << "each piece on its own";
  const auto plaintexts = rig.opened();
  ASSERT_EQ(plaintexts.size(), 3u);
  const std::size_t sizes[] = {1100, 1100, 300};
  std::size_t offset = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const Bytes& p = plaintexts[i];
    ASSERT_EQ(p.size(), 5 + sizes[i]);
    EXPECT_EQ(p[0], static_cast<std::uint8_t>(DatagramType::audio));
    EXPECT_EQ(frameID(p), i) << "big-endian sequence numbers from 0";
    // The samples as captured (little-endian), unchanged.
    EXPECT_TRUE(std::equal(p.begin() + 5, p.end(), samples.begin() + static_cast<long>(offset)));
    offset += sizes[i];
  }
  EXPECT_EQ(rig.sender.nextAudioSequence(), 3u);
}

TEST(MediaSender, NothingWithoutConnectionOrSealer) {
  Rig rig;
  for (const MediaSender::Link& link :
       {MediaSender::Link{nullptr, rig.sealer, std::nullopt}, MediaSender::Link{rig.flow, nullptr, std::nullopt}}) {
    rig.sender.sendFrame(frameOfSize(3'000), link);
    rig.sender.sendAudio(Bytes(100, 1), link);
  }
  EXPECT_EQ(rig.flow->sentCount(), 0u);
  EXPECT_TRUE(rig.sender.storedFrames().empty());
  EXPECT_EQ(rig.sender.nextAudioSequence(), 0u);
  const auto stats = rig.sender.takeStats();
  EXPECT_EQ(stats.frames, 0);
  EXPECT_EQ(stats.megabits, 0.0);
}

TEST(MediaSender, SealerAtItsLimitSkipsDatagramsButFramesCount) {
  const RekeyPolicy policy(590, 4, 2);
  const Bytes salt(32, 0x07);
  Rig rig;
  rig.sealer = std::make_shared<DatagramSealer>(sessionKey, salt, policy);
  DatagramOpener opener(sessionKey, salt, policy);
  rig.sender.sendFrame(frameOfSize(3'000), rig.link());  // 3 chunks and 1 parity: the limit
  EXPECT_EQ(rig.flow->sentCount(), 4u);
  rig.sender.sendFrame(frameOfSize(3'000), rig.link());
  rig.sender.sendAudio(Bytes(1'500, 3), rig.link());
  EXPECT_EQ(rig.flow->sentCount(), 4u) << "nothing more could be sealed";
  EXPECT_EQ(rig.sender.storedFrames(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(rig.sender.nextAudioSequence(), 2u) << "numbers are used up also when not sealed";
  EXPECT_EQ(rig.sender.takeStats().frames, 2);
  for (const Bytes& d : rig.flow->takeSent()) EXPECT_TRUE(opener.open(d).has_value());
}

TEST(MediaSender, RelayedDatagramsCarryThePrefix) {
  Rig rig;
  Relay::Route route;
  route.token.fill(0xA5);
  MediaSender::Link link = rig.link();
  link.relayToken = route.token;
  rig.sender.sendFrame(frameOfSize(2'000), link);
  rig.sender.sendAudio(Bytes(10, 9), link);
  const auto sent = rig.flow->takeSent();
  ASSERT_EQ(sent.size(), 4u);  // 2 chunks, 1 parity, 1 sound
  for (const Bytes& d : sent) {
    EXPECT_EQ(d[16], 0) << "the host's kind byte";
    auto sealed = Relay::unwrapDatagram(d, route);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(rig.opener.open(*sealed).has_value());
  }
}

TEST(MediaSender, StatisticsCountFramesAndSealedBytes) {
  Rig rig;
  rig.sender.sendFrame(frameOfSize(2'000), rig.link());
  rig.sender.sendFrame(frameOfSize(500), rig.link());
  std::size_t bytes = 0;
  for (const Bytes& d : rig.flow->takeSent()) bytes += d.size();
  rig.sender.sendAudio(Bytes(400, 1), rig.link());  // sound is not counted
  rig.flow->takeSent();
  const std::uint16_t index = 0;
  rig.sender.resend(1, std::span(&index, 1), rig.link());
  bytes += rig.flow->takeSent().back().size();
  // The socket failed after one datagram of a pass: the figures are what was sealed and handed on.
  rig.flow->setPerCall(1);
  rig.sender.sendFrame(frameOfSize(2'000), rig.link());
  // 2,001 serialised bytes: chunks of 1,100 and 901 bytes and a parity of 1,100, each with its header
  // and the seal's 24 bytes.
  bytes += (22 + 1100 + 24) + (22 + 901 + 24) + (22 + 1100 + 24);
  const auto stats = rig.sender.takeStats();
  EXPECT_EQ(stats.frames, 3);
  EXPECT_DOUBLE_EQ(stats.megabits, static_cast<double>(bytes) * 8 / 1e6);
  EXPECT_EQ(rig.sender.unsentDatagrams(), 2u);
  EXPECT_EQ(rig.sender.takeStats().frames, 0) << "the counters start again";
}

// ---- a full socket

// Every datagram the sender made, in the order it should leave: what `datagrams` lists, each sealed
// as it leaves, so that one device opener with its 64-entry window opens them all in arrival order.
void expectLeftInOrder(Rig& rig, const std::vector<Bytes>& expected, const char* name) {
  const auto plaintexts = rig.opened();
  ASSERT_EQ(plaintexts.size(), expected.size()) << name;
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(plaintexts[i], expected[i]) << name << ", datagram " << i;
}

std::vector<Bytes> plaintextsOf(VideoPacketizer& packetizer, const EncodedFrame& frame) {
  std::vector<Bytes> out;
  for (const ByteView datagram : packetizer.packetize(frame).all) out.emplace_back(datagram.begin(), datagram.end());
  return out;
}

Bytes audioPlaintext(std::uint32_t sequence, ByteView samples) {
  Bytes p{static_cast<std::uint8_t>(DatagramType::audio), static_cast<std::uint8_t>(sequence >> 24),
          static_cast<std::uint8_t>(sequence >> 16), static_cast<std::uint8_t>(sequence >> 8),
          static_cast<std::uint8_t>(sequence)};
  p.insert(p.end(), samples.begin(), samples.end());
  return p;
}

TEST(MediaSender, AFullSocketHoldsTheRestBackUntilThereIsRoom) {
  struct Row {
    const char* name;
    std::size_t space;  // datagrams the socket takes before it is first full
    std::size_t step;   // room it makes each time after
  };
  const Row rows[] = {
      {"room for part of the frame, then for all", 10, RecordingFlow::unlimited},
      {"no room at first", 0, RecordingFlow::unlimited},
      {"room a few datagrams at a time", 3, 7},
      {"room one datagram at a time", 1, 1},
  };
  const EncodedFrame first = frameOfSize(30'000, true);  // 28 chunks and 4 parity datagrams
  const EncodedFrame second = frameOfSize(4'000);
  const Bytes samples(1'200, 0x11);
  const Bytes ack = test::kindOnly(DatagramType::helloAck);
  for (const Row& row : rows) {
    Rig rig;
    rig.flow->setSpace(row.space);
    rig.sender.sendFrame(first, rig.link());
    ASSERT_TRUE(rig.sender.waitingForRoom()) << row.name;
    EXPECT_EQ(rig.asked, 1) << row.name;
    // Everything after the frame waits behind it, in its order.
    rig.sender.sendAudio(samples, rig.link());
    rig.sender.sendDatagram(ack, rig.link());
    const std::uint16_t chunks[] = {2, 0};
    rig.sender.resend(0, chunks, rig.link());
    rig.sender.sendFrame(second, rig.link());
    EXPECT_EQ(rig.asked, 1) << row.name << ": one wait while the socket stays full";
    rig.drain(row.step);
    EXPECT_EQ(rig.asked, rig.woken) << row.name;

    VideoPacketizer packetizer;
    std::vector<Bytes> expected = plaintextsOf(packetizer, first);
    const std::vector<Bytes> firstPlaintexts = expected;
    expected.push_back(audioPlaintext(0, ByteView(samples).first(1'100)));
    expected.push_back(audioPlaintext(1, ByteView(samples).subspan(1'100)));
    expected.push_back(ack);
    expected.push_back(firstPlaintexts[2]);
    expected.push_back(firstPlaintexts[0]);
    for (Bytes& p : plaintextsOf(packetizer, second)) expected.push_back(std::move(p));
    expectLeftInOrder(rig, expected, row.name);
    EXPECT_EQ(rig.sender.droppedFrames(), 0u) << row.name;
    EXPECT_EQ(rig.sender.unsentDatagrams(), 0u) << row.name;
  }
}

// The frame ids of the video datagrams that left, each once, in the order they first came.
std::vector<std::uint32_t> framesThatLeft(Rig& rig) {
  std::vector<std::uint32_t> ids;
  for (const Bytes& p : rig.opened()) {
    if (p[0] != static_cast<std::uint8_t>(DatagramType::video) && p[0] != static_cast<std::uint8_t>(DatagramType::videoParity)) continue;
    if (ids.empty() || ids.back() != frameID(p)) ids.push_back(frameID(p));
  }
  return ids;
}

TEST(MediaSender, SustainedOverloadDropsWholeFramesOldestFirst) {
  struct Row {
    const char* name;
    std::vector<std::size_t> sizes;  // frame sizes; the first starts to leave, the rest wait
    std::vector<std::uint32_t> left;
  };
  std::vector<std::size_t> seventeen(17, 3'000);
  std::vector<std::size_t> twentyOne(21, 3'000);
  std::vector<std::uint32_t> all17, some21{0};
  for (std::uint32_t id = 0; id < 17; ++id) all17.push_back(id);
  for (std::uint32_t id = 5; id < 21; ++id) some21.push_back(id);
  const Row rows[] = {
      {"sixteen waiting: none dropped", seventeen, all17},
      {"twenty waiting: the four oldest dropped", twentyOne, some21},
      {"beyond the byte limit: the oldest until the rest fit", {3'000, 5'000'000, 5'000'000, 5'000'000, 5'000'000}, {0, 3, 4}},
      {"one frame alone beyond the byte limit waits", {3'000, 13'000'000}, {0, 1}},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.flow->setSpace(2);  // the first frame has started to leave when the others come
    for (const std::size_t size : row.sizes) rig.sender.sendFrame(frameOfSize(size), rig.link());
    EXPECT_EQ(rig.sender.droppedFrames(), row.sizes.size() - row.left.size()) << row.name;
    rig.drain();
    // The frame that had started left whole; every frame that left, left whole.
    EXPECT_EQ(framesThatLeft(rig), row.left) << row.name;
    EXPECT_EQ(rig.sender.takeStats().frames, static_cast<std::int64_t>(row.sizes.size())) << row.name << ": all were packetized";
  }
}

TEST(MediaSender, WhatWaitsWithoutAConnectionIsDropped) {
  Rig rig;
  rig.flow->setSpace(3);
  rig.sender.sendFrame(frameOfSize(20'000), rig.link());
  rig.sender.sendAudio(Bytes(100, 1), rig.link());
  ASSERT_TRUE(rig.sender.waitingForRoom());
  rig.flow->takeSent();
  // The session ended while the socket was full.
  rig.sender.resume(MediaSender::Link{nullptr, rig.sealer, std::nullopt});
  EXPECT_FALSE(rig.sender.waitingForRoom());
  rig.flow->makeRoom(RecordingFlow::unlimited);
  rig.sender.resume(rig.link());
  EXPECT_EQ(rig.flow->sentCount(), 0u) << "nothing of what waited";
  // A new connection carries the next frame, whole.
  rig.flow = std::make_shared<RecordingFlow>();
  rig.sender.sendFrame(frameOfSize(2'000), rig.link());
  const auto plaintexts = rig.opened();
  ASSERT_EQ(plaintexts.size(), 3u);
  EXPECT_EQ(frameID(plaintexts[0]), 1u);
}

TEST(MediaSender, OtherDatagramsWaitUpToABound) {
  Rig rig;
  rig.flow->setSpace(0);
  rig.sender.sendFrame(frameOfSize(2'000), rig.link());
  const Bytes ack = test::kindOnly(DatagramType::helloAck);
  for (std::size_t i = 0; i < MediaSender::waitingOtherLimit + 10; ++i) rig.sender.sendDatagram(ack, rig.link());
  rig.drain();
  const auto plaintexts = rig.opened();
  EXPECT_EQ(plaintexts.size(), 3 + MediaSender::waitingOtherLimit) << "the frame and as many others as may wait";
}

// ---- the sender on the descriptor

struct UdpPair {
  UdpPair() {
    receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 8 << 20;
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ::setsockopt(sender, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~UdpPair() {
    ::close(receiver);
    ::close(sender);
  }
  std::optional<Bytes> receive() {
    pollfd p{receiver, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return std::nullopt;
    Bytes buffer(65536);
    const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  int receiver = -1;
  int sender = -1;
  sockaddr_in address{};
};

// Datagrams numbered in their first bytes, in runs of one size longer than a segmented message and
// shorter, between datagrams of other sizes: more than one system call takes.
std::vector<Bytes> numberedDatagrams() {
  std::vector<Bytes> out;
  for (std::uint32_t i = 0; i < 1'300; ++i) {
    const std::size_t size = i % 150 < 130 ? 1'146 : 40 + i % 20;
    Bytes d(size, static_cast<std::uint8_t>(i * 7));
    d[0] = static_cast<std::uint8_t>(i >> 8);
    d[1] = static_cast<std::uint8_t>(i);
    out.push_back(std::move(d));
  }
  return out;
}

TEST(DatagramBatchSender, SendsInOrderBeyondOneCall) {
  struct Case {
    const char* name;
    bool connected;
    bool refuseSegmenting;  // no UDP checksums: the kernel refuses segmented messages with EINVAL
  };
  const Case cases[] = {
      {"unconnected, segmented", false, false},
      {"connected, segmented", true, false},
      {"unconnected, refused", false, true},
      {"connected, refused", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPair pair;
    if (c.connected) {
      ASSERT_EQ(::connect(pair.sender, reinterpret_cast<sockaddr*>(&pair.address), sizeof pair.address), 0);
    }
    const int noCheck = c.refuseSegmenting ? 1 : 0;
    ASSERT_EQ(::setsockopt(pair.sender, SOL_SOCKET, SO_NO_CHECK, &noCheck, sizeof noCheck), 0);
    DatagramBatchSender sender(pair.sender);
    EXPECT_TRUE(sender.segmenting()) << "the kernel knows UDP_SEGMENT";
    const std::vector<Bytes> datagrams = numberedDatagrams();
    std::vector<ByteView> views(datagrams.begin(), datagrams.end());
    const sockaddr* to = c.connected ? nullptr : reinterpret_cast<const sockaddr*>(&pair.address);
    const auto outcome = sender.send(to, sizeof pair.address, views);
    EXPECT_EQ(outcome.sent, datagrams.size());
    EXPECT_FALSE(outcome.full);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      auto got = pair.receive();
      ASSERT_TRUE(got.has_value()) << i;
      ASSERT_EQ(*got, datagrams[i]) << i;
    }
    EXPECT_EQ(sender.segmenting(), !c.refuseSegmenting) << "a refusal is remembered";
    if (c.refuseSegmenting) {
      EXPECT_EQ(sender.segmentedMessages(), 0u);
    } else {
      EXPECT_GT(sender.segmentedMessages(), 0u);
    }
  }
}

TEST(DatagramBatchSender, ErrorsLoseTheBatchWithoutThrowing) {
  UdpPair pair;
  const Bytes tooBig(70'000, 1);  // beyond a UDP datagram
  const Bytes fine(10, 2);
  const ByteView views[] = {fine, tooBig, fine};
  const auto* to = reinterpret_cast<const sockaddr*>(&pair.address);
  DatagramBatchSender sender(pair.sender);
  const auto outcome = sender.send(to, sizeof pair.address, views);
  EXPECT_EQ(outcome.sent, 1u) << "stops at the failure";
  EXPECT_FALSE(outcome.full) << "an error is no full buffer";
  EXPECT_TRUE(sender.segmenting()) << "a plain datagram's error is no refusal of segmenting";
  DatagramBatchSender closed(-1);
  EXPECT_FALSE(closed.segmenting());
  EXPECT_EQ(closed.send(to, sizeof pair.address, views).sent, 0u);
  EXPECT_EQ(sender.send(to, sizeof pair.address, {}).sent, 0u);
}

// One UDP socket, shared as the server's datagram listener is by every session's send queue: Asio
// receives on one strand while video leaves from a send queue and single datagrams from the receiving
// strand, each through the descriptor. TSan sees no race.
class SharedSocketFlow final : public DirectFlow {
 public:
  SharedSocketFlow(std::shared_ptr<asio::ip::udp::socket> socket, asio::ip::udp::endpoint remote)
      : socket_(std::move(socket)), sender_(socket_->native_handle()),
        writable_(WritableWait::create(socket_->get_executor(), socket_->native_handle())), remote_(remote) {}
  void receive(Receiver) override {}
  DatagramBatchSender::Outcome send(std::span<const ByteView> datagrams) override {
    return sender_.send(remote_.data(), static_cast<socklen_t>(remote_.size()), datagrams);
  }
  void whenWritable(std::function<void()> ready) override { writable_->notify(std::move(ready)); }
  void cancel() override {}
  asio::ip::udp::endpoint remote() const override { return remote_; }

 private:
  std::shared_ptr<asio::ip::udp::socket> socket_;
  DatagramBatchSender sender_;
  std::shared_ptr<WritableWait> writable_;
  asio::ip::udp::endpoint remote_;
};

TEST(DatagramBatchSender, SharedSocketAcrossQueues) {
  ExecutorPool pool(3);
  auto hostQueue = pool.makeExecutor();
  auto sendQueue = pool.makeExecutor();
  auto listener = std::make_shared<asio::ip::udp::socket>(
      hostQueue->strand(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  UdpPair device;  // its receiver plays the device
  const asio::ip::udp::endpoint deviceEnd(asio::ip::address_v4::loopback(), ntohs(device.address.sin_port));
  auto flow = std::make_shared<SharedSocketFlow>(listener, deviceEnd);
  auto sealer = std::make_shared<DatagramSealer>(sessionKey);

  // The listener keeps receiving on its strand (the device sends hellos to it).
  std::atomic<int> hellos{0};
  auto buffer = std::make_shared<Bytes>(2048);
  std::function<void()> receiveNext;
  receiveNext = [&] {
    listener->async_receive(asio::buffer(*buffer), [&](std::error_code ec, std::size_t) {
      if (ec) return;
      ++hellos;
      receiveNext();
    });
  };
  hostQueue->post([&] { receiveNext(); });

  constexpr int frames = 40;
  constexpr int acks = 200;
  MediaSender media;
  media.setWaitForRoom([&](const std::shared_ptr<DirectFlow>& connection) {
    connection->whenWritable([&] {
      sendQueue->post([&] { media.resume(MediaSender::Link{flow, sealer, std::nullopt}); });
    });
  });
  std::atomic<int> done{0};
  for (int i = 0; i < frames; ++i) {
    sendQueue->post([&, i] {
      media.sendFrame(frameOfSize(4'000 + static_cast<std::size_t>(i)), MediaSender::Link{flow, sealer, std::nullopt});
      ++done;
    });
  }
  const std::uint8_t ack = static_cast<std::uint8_t>(DatagramType::helloAck);
  for (int i = 0; i < acks; ++i) {
    hostQueue->post([&] {
      auto sealed = sealer->seal(ByteView(&ack, 1));
      const ByteView view = *sealed;
      flow->send(std::span(&view, 1));
      ++done;
    });
  }
  const asio::ip::udp::endpoint listenerEnd = listener->local_endpoint();
  const sockaddr* listenerAddress = reinterpret_cast<const sockaddr*>(listenerEnd.data());
  const Bytes hello{static_cast<std::uint8_t>(DatagramType::hello)};
  for (int i = 0; i < 50; ++i) {
    ::sendto(device.receiver, hello.data(), hello.size(), 0, listenerAddress, sizeof(sockaddr_in));
  }

  int videos = 0;
  int ackCount = 0;
  while (videos + ackCount < frames * 5 + acks) {
    auto got = device.receive();
    if (!got) {
      ADD_FAILURE() << videos << " video, " << ackCount << " acknowledgements";
      break;
    }
    // Each datagram is checked with a fresh opener: the two queues seal and send in turns, so the
    // arrival order may stray from the sealing order further than a device's replay window allows.
    auto plain = DatagramOpener(sessionKey).open(*got);
    if (!plain) {
      ADD_FAILURE() << "a datagram that does not open";
      continue;
    }
    if ((*plain)[0] == ack) {
      ++ackCount;
    } else {
      ++videos;
    }
  }
  EXPECT_EQ(ackCount, acks);
  // The queues' tasks use this scope's objects: they must all have run before it ends.
  for (int i = 0; i < 1000 && done.load() < frames + acks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done.load(), frames + acks);
  for (int i = 0; i < 100 && hellos.load() < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hellos.load(), 50);
  hostQueue->post([listener] { listener->close(); });
  hostQueue->close();
  sendQueue->close();
}

// ---- a full buffer and the wait for room

// A datagram socket pair whose reader the test drives: the kernel charges the writer's buffer with
// each datagram until it is read, so a slow reader fills the writer's buffer as a link slower than
// the frames fills a UDP socket's.
struct SocketPair {
  explicit SocketPair(int sendBuffer = 32 * 1024) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    writer = fds[0];
    reader = fds[1];
    EXPECT_EQ(::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
  }
  ~SocketPair() {
    ::close(writer);
    ::close(reader);
  }
  std::optional<Bytes> read(std::chrono::milliseconds limit) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    Bytes buffer(65536);
    const ssize_t n = ::recv(reader, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  std::size_t readAll() {
    std::size_t count = 0;
    while (read(0ms)) ++count;
    return count;
  }
  int writer = -1;
  int reader = -1;
};

// Sends until the socket's buffer is full; how many left.
std::size_t fill(DatagramBatchSender& sender) {
  const Bytes datagram(1'146, 0x3C);
  const std::vector<ByteView> views(4'096, datagram);
  const auto outcome = sender.send(nullptr, 0, views);
  EXPECT_TRUE(outcome.full) << "4,096 datagrams fill the buffer";
  EXPECT_GT(outcome.sent, 0u);
  EXPECT_LT(outcome.sent, views.size());
  return outcome.sent;
}

TEST(WritableWait, TellsOnceTheSocketHasRoom) {
  enum class Then { nothing, read, close };
  struct Row {
    const char* name;
    bool full;
    Then then;
  };
  const Row rows[] = {
      {"room already: told without reading", false, Then::nothing},
      {"full: told once the reader makes room", true, Then::read},
      {"full and closed: told by the close", true, Then::close},
  };
  for (const Row& row : rows) {
    SocketPair pair;
    DatagramBatchSender sender(pair.writer);
    asio::io_context io;
    auto wait = WritableWait::create(io.get_executor(), pair.writer);
    const std::size_t written = row.full ? fill(sender) : 0;
    std::atomic<int> told{0};
    wait->notify([&] { ++told; });
    if (row.full) {
      io.run_for(100ms);
      EXPECT_EQ(told.load(), 0) << row.name << ": nothing read, no room";
    }
    if (row.then == Then::read) {
      EXPECT_EQ(pair.readAll(), written) << row.name;
    }
    if (row.then == Then::close) {
      wait->close();
      EXPECT_EQ(told.load(), 1) << row.name << ": at once";
    }
    for (int i = 0; i < 200 && told.load() == 0; ++i) io.run_one_for(10ms);
    EXPECT_EQ(told.load(), 1) << row.name;
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(told.load(), 1) << row.name << ": once";
    if (row.then == Then::close) {
      wait->notify([&] { ++told; });
      EXPECT_EQ(told.load(), 2) << row.name << ": a wait after the close is told at once";
    }
  }
}

// ---- the session's send path

// A direct flow over a socket pair: the real sender and the real wait for room on the sending end.
class PairFlow final : public DirectFlow {
 public:
  PairFlow(asio::io_context& io, int descriptor)
      : sender_(descriptor), writable_(WritableWait::create(io.get_executor(), descriptor)) {}
  void receive(Receiver) override {}
  DatagramBatchSender::Outcome send(std::span<const ByteView> datagrams) override {
    return sender_.send(nullptr, 0, datagrams);
  }
  void whenWritable(std::function<void()> ready) override {
    ++waits;
    writable_->notify(std::move(ready));
  }
  void cancel() override { writable_->close(); }
  asio::ip::udp::endpoint remote() const override { return {}; }

  std::atomic<int> waits{0};

 private:
  DatagramBatchSender sender_;
  std::shared_ptr<WritableWait> writable_;
};

test::StreamSession::Options withSendQueueOn(ExecutorPool& pool) {
  test::StreamSession::Options options;
  options.adjustServices = [&pool](HostSession::Services& services) {
    services.makeSendQueue = [&pool] { return std::shared_ptr<Executor>(pool.makeExecutor()); };
  };
  return options;
}

std::vector<EncodedFrame> randomFrames(std::size_t keyframeSize, int deltas, std::size_t deltaSize) {
  std::vector<EncodedFrame> frames;
  std::mt19937 random(11);
  for (int i = 0; i <= deltas; ++i) {
    EncodedFrame frame = frameOfSize(i == 0 ? keyframeSize : deltaSize + static_cast<std::size_t>(i) * 13, i == 0);
    for (auto& byte : frame.nalData) byte = static_cast<std::uint8_t>(random());
    frame.captureMicros = 1'000 + static_cast<std::uint64_t>(i);
    frames.push_back(std::move(frame));
  }
  return frames;
}

TEST(StreamSend, ASlowReaderGetsEveryDatagramInOrder) {
  ExecutorPool pool(2);
  test::StreamSession s(withSendQueueOn(pool));
  SocketPair pair;
  auto flow = std::make_shared<PairFlow>(pool.context(), pair.writer);
  s.session().adoptFlow(flow, test::kindOnly(DatagramType::hello));
  const std::vector<EncodedFrame> frames = randomFrames(200'000, 12, 20'000);
  std::size_t expected = 1;  // the hello's acknowledgement
  VideoPacketizer counter;
  for (const EncodedFrame& frame : frames) {
    expected += counter.packetize(frame).all.size();
    HostSessionStreamTesting::sendVideoFrame(s.session(), frame);
  }

  // The device reads slowly and opens each datagram as it comes, with its 64-entry replay window.
  DatagramOpener& device = *s.deviceDatagramOpener();
  VideoReassembler reassembler;
  std::vector<EncodedFrame> delivered;
  std::size_t received = 0;
  std::size_t opened = 0;
  while (received < expected) {
    auto datagram = pair.read(5s);
    if (!datagram) break;
    if (++received % 8 == 0) std::this_thread::sleep_for(1ms);
    auto plain = device.open(*datagram);
    if (!plain) continue;
    ++opened;
    for (auto& o : reassembler.ingest(*plain, 1'000)) {
      if (o.frame) delivered.push_back(std::move(*o.frame));
    }
  }
  EXPECT_EQ(received, expected);
  EXPECT_EQ(opened, expected) << "every datagram opens where it arrives";
  EXPECT_GT(flow->waits.load(), 0) << "the socket was full on the way";
  ASSERT_EQ(delivered.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(delivered[i].nalData, frames[i].nalData) << i;
  EXPECT_FALSE(pair.read(100ms).has_value()) << "nothing more";
}

TEST(StreamSend, AHelloAnsweredWhileAFrameIsOnItsWayLeavesAfterIt) {
  ExecutorPool pool(1);
  test::StreamSession s(withSendQueueOn(pool));
  auto flow = std::make_shared<RecordingFlow>();
  s.session().adoptFlow(flow, test::kindOnly(DatagramType::pointer));  // answered by nothing
  flow->holdNextBatch();
  const EncodedFrame frame = frameOfSize(300'000, true);
  VideoPacketizer counter;
  const std::size_t frameDatagrams = counter.packetize(frame).all.size();
  HostSessionStreamTesting::sendVideoFrame(s.session(), frame);
  ASSERT_TRUE(flow->waitUntilHeld()) << "the frame is on its way";
  const Bytes hello = s.datagrams().seal(test::kindOnly(DatagramType::hello));
  s.harness().queue().post([&] { flow->deliver(hello); });
  s.harness().queue().runReady();
  flow->release();
  ASSERT_TRUE(flow->waitForSent(frameDatagrams + 1));

  DatagramOpener& device = *s.deviceDatagramOpener();
  const auto sent = flow->takeSent();
  std::vector<Bytes> opened;
  for (const Bytes& d : sent) {
    if (auto plain = device.open(d)) opened.push_back(std::move(*plain));
  }
  EXPECT_EQ(opened.size(), sent.size()) << "every datagram opens at the device";
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back(), test::kindOnly(DatagramType::helloAck)) << "the answer left after the frame";
}

}  // namespace
}  // namespace qs

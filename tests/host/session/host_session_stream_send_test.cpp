// The media send path: the resend store's bounds, resends by chunk index, sound cut into numbered
// pieces, a sealer at its limit, the relay's prefix written in place, the statistics, and the one
// datagram sender on a UDP socket that several queues share (run under TSan).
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
#include <thread>

#include "host/session/datagram_batch_sender.h"
#include "host/session/media_sender.h"
#include "kit/base/asio_executor.h"
#include "kit/channel/datagram_opener.h"
#include "kit/wire/video_reassembler.h"
#include "kit/wire/wire.h"

namespace qs {
namespace {

const Bytes sessionKey(32, 0x42);

// A flow that keeps what it was given; `room` limits how many of one call are taken.
class RecordingFlow final : public DirectFlow {
 public:
  void receive(Receiver) override {}
  std::size_t send(std::span<const ByteView> datagrams) override {
    std::lock_guard guard(lock);
    const std::size_t taken = std::min(room, datagrams.size());
    for (std::size_t i = 0; i < taken; ++i) sent.emplace_back(datagrams[i].begin(), datagrams[i].end());
    ++calls;
    return taken;
  }
  void cancel() override {}
  asio::ip::udp::endpoint remote() const override { return {}; }

  std::mutex lock;
  std::vector<Bytes> sent;
  int calls = 0;
  std::size_t room = SIZE_MAX;
};

EncodedFrame frameOfSize(std::size_t size, bool keyframe = false, std::uint8_t fill = 0x5A) {
  EncodedFrame frame;
  frame.isKeyframe = keyframe;
  if (keyframe) frame.parameterSets = {Bytes{0x67, 0x42}, Bytes{0x68, 0xCE}};
  frame.nalData.assign(size, fill);
  frame.captureMicros = 77;
  return frame;
}

struct Rig {
  std::shared_ptr<RecordingFlow> flow = std::make_shared<RecordingFlow>();
  std::shared_ptr<DatagramSealer> sealer = std::make_shared<DatagramSealer>(sessionKey);
  DatagramOpener opener{sessionKey};
  MediaSender sender;
  MediaSender::Link link() const { return {flow, sealer, std::nullopt}; }

  std::vector<Bytes> opened() {
    std::vector<Bytes> out;
    for (const Bytes& d : flow->sent) {
      auto plain = opener.open(d);
      EXPECT_TRUE(plain.has_value());
      if (plain) out.push_back(*plain);
    }
    flow->sent.clear();
    return out;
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
  EXPECT_EQ(rig.flow->calls, 1) << "one frame is one batch";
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
    rig.flow->sent.clear();
    // The oldest frame is gone: nothing is sent for it.
    if (row.kept.front() > 0) {
      const std::uint16_t zero = 0;
      rig.sender.resend(0, std::span(&zero, 1), rig.link());
      EXPECT_TRUE(rig.flow->sent.empty()) << row.name;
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
  EXPECT_TRUE(rig.flow->sent.empty()) << "a frame never sent";
}

TEST(MediaSender, SoundIsCutIntoNumberedPieces) {
  Rig rig;
  Bytes samples(2'500);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
  rig.sender.sendAudio(samples, rig.link());
  EXPECT_EQ(rig.flow->calls, 3) << "each piece on its own";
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
  EXPECT_TRUE(rig.flow->sent.empty());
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
  EXPECT_EQ(rig.flow->sent.size(), 4u);
  rig.sender.sendFrame(frameOfSize(3'000), rig.link());
  rig.sender.sendAudio(Bytes(1'500, 3), rig.link());
  EXPECT_EQ(rig.flow->sent.size(), 4u) << "nothing more could be sealed";
  EXPECT_EQ(rig.sender.storedFrames(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(rig.sender.nextAudioSequence(), 2u) << "numbers are used up also when not sealed";
  EXPECT_EQ(rig.sender.takeStats().frames, 2);
  for (const Bytes& d : rig.flow->sent) EXPECT_TRUE(opener.open(d).has_value());
}

TEST(MediaSender, RelayedDatagramsCarryThePrefix) {
  Rig rig;
  Relay::Route route;
  route.token.fill(0xA5);
  MediaSender::Link link = rig.link();
  link.relayToken = route.token;
  rig.sender.sendFrame(frameOfSize(2'000), link);
  rig.sender.sendAudio(Bytes(10, 9), link);
  ASSERT_EQ(rig.flow->sent.size(), 4u);  // 2 chunks, 1 parity, 1 sound
  for (const Bytes& d : rig.flow->sent) {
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
  for (const Bytes& d : rig.flow->sent) bytes += d.size();
  rig.sender.sendAudio(Bytes(400, 1), rig.link());  // sound is not counted
  const std::uint16_t index = 0;
  rig.sender.resend(1, std::span(&index, 1), rig.link());
  bytes += rig.flow->sent.back().size();
  // The socket took only part of a batch: the figures are what was sealed and handed on.
  rig.flow->room = 1;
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
    EXPECT_EQ(sender.send(to, sizeof pair.address, views), datagrams.size());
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
  EXPECT_EQ(sender.send(to, sizeof pair.address, views), 1u) << "stops at the failure";
  EXPECT_TRUE(sender.segmenting()) << "a plain datagram's error is no refusal of segmenting";
  DatagramBatchSender closed(-1);
  EXPECT_FALSE(closed.segmenting());
  EXPECT_EQ(closed.send(to, sizeof pair.address, views), 0u);
  EXPECT_EQ(sender.send(to, sizeof pair.address, {}), 0u);
}

// One UDP socket: Asio receives on one strand while video leaves from a send queue and hello
// acknowledgements from the host queue, each through the descriptor. TSan sees no race.
class SharedSocketFlow final : public DirectFlow {
 public:
  SharedSocketFlow(std::shared_ptr<asio::ip::udp::socket> socket, asio::ip::udp::endpoint remote)
      : socket_(std::move(socket)), sender_(socket_->native_handle()), remote_(remote) {}
  void receive(Receiver) override {}
  std::size_t send(std::span<const ByteView> datagrams) override {
    return sender_.send(remote_.data(), static_cast<socklen_t>(remote_.size()), datagrams);
  }
  void cancel() override {}
  asio::ip::udp::endpoint remote() const override { return remote_; }

 private:
  std::shared_ptr<asio::ip::udp::socket> socket_;
  DatagramBatchSender sender_;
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

}  // namespace
}  // namespace qs
